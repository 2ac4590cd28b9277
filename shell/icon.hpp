// The program's own icon, drawn as SVG and built into the program: the default icon of
// its windows, and the tray's and the notifications' icon through an icon folder of the
// program's own where no installed theme has it.
//
// Threads: the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ondrix::shell {

// Every window without an icon of its own, existing and later ones, shows this image.
Result<void, std::string> set_default_window_icon(std::string_view svg);

// True when the desktop's icon themes (an installed hicolor icon) know `name`.
bool themes_have_icon(const std::string& name);

// Writes `svg` as the icon `name` of the icon folder `folder` (created 0700 when
// missing): hicolor/scalable/apps/<name>.svg for hosts that read it as a theme folder,
// and <name>.svg at its top for hosts that look there without a theme; a file already
// holding these bytes is left alone.
Result<void, std::string> write_icon_folder(const std::filesystem::path& folder,
                                            const std::string& name, std::string_view svg);

// Where hosts outside the program (a tray, a notification server) find the icon `name`.
struct IconPlace {
  std::string name;
  // An icon folder of our own that holds it (see write_icon_folder); empty when the
  // desktop's themes have it, or when no folder could take it.
  std::string theme_path;
  // What a notification names: `name` for a themed icon, else the written file's
  // file:// address.
  std::string notification_icon;
};

// The icon found in the desktop's themes when they know `name` (an installed program),
// else written from `svg` into `folder`; a folder that cannot take it leaves the bare
// name, a placeholder rather than a failure.
IconPlace place_icon(const std::string& name, std::string_view svg, const std::filesystem::path& folder);

}  // namespace ondrix::shell
