// The program's desktop id and its icon (apps/desktop/icons/ondrix-desktop.svg), built
// into the program.
#pragma once

#include <string_view>

namespace ondrix::main {

// The reverse-DNS desktop id (the build's ONDRIX_DESKTOP_ID): the window class, and the
// icon's name in the hicolor theme.
std::string_view desktop_id();

// The SVG text of the icon.
std::string_view program_icon_svg();

}  // namespace ondrix::main
