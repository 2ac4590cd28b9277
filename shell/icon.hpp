// The program's own icon, drawn as SVG and built into the program: the default icon of
// its windows.
//
// Threads: the main thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ondrix::shell {

// Every window without an icon of its own, existing and later ones, shows this image.
Result<void, std::string> set_default_window_icon(std::string_view svg);

}  // namespace ondrix::shell
