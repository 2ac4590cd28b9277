// The close request of a window manager, for tests under a virtual display that runs none.
// Apart from the tests so that Xlib's macros stay out of them.
#pragma once

#include <string>

namespace ondrix::testing {

// Sends WM_PROTOCOLS / WM_DELETE_WINDOW, what a window manager sends when the user clicks
// a window's close button, to every top-level window of that title on $DISPLAY. False
// when there is no display or no such window.
bool request_window_close(const std::string& title);

}  // namespace ondrix::testing
