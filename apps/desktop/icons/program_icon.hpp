// The program's icon (apps/desktop/icons/ondrix-desktop.svg), built into the program.
#pragma once

#include <string_view>

namespace ondrix::main {

inline constexpr std::string_view kProgramIconName = "ondrix-desktop";

// The SVG text of the icon.
std::string_view program_icon_svg();

}  // namespace ondrix::main
