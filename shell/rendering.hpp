// How the web views paint. WebKit composites its layers with OpenGL; where OpenGL is a
// software rasteriser (a virtual machine, a remote desktop, Xvfb), that emulation costs
// several times the frame's own work, and painting without compositing is much faster.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrix::shell {

// Whether an OpenGL renderer string ("llvmpipe (LLVM 15.0.6, 256 bits)", "AMD Radeon
// ...") names one of Mesa's software rasterisers.
bool software_renderer(std::string_view renderer);

// The renderer string of the display's OpenGL, from a throw-away context of GDK's; none
// when no context can be made. Needs an initialised GTK.
std::optional<std::string> display_renderer();

// True when the web views should paint without compositing: the display's OpenGL is
// software. Probed once per process.
bool paint_without_compositing();

}  // namespace ondrix::shell
