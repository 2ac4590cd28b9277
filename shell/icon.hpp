// The program's own icon, drawn as SVG and built into the program: the default icon of
// its windows, and an icon theme of one file for the tray, whose hosts look icons up by
// name in a folder rather than take pixels.
//
// Threads: set_default_window_icon belongs to the main thread; write_icon_theme to any.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ondrix::shell {

// Writes `svg` as `<root>/hicolor/scalable/apps/<name>.svg` (folders 0700, the file
// replaced whole) and returns `root`, the folder to hand the tray as its theme path.
Result<std::filesystem::path, std::string> write_icon_theme(const std::filesystem::path& root, std::string_view name,
                                                            std::string_view svg);

// Every window without an icon of its own, existing and later ones, shows this image.
Result<void, std::string> set_default_window_icon(std::string_view svg);

}  // namespace ondrix::shell
