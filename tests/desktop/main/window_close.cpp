/*
 * Looks through the root window's children for an exact title match and posts each match a close
 * request. The X connection is opened and closed within the call, so no state is left behind.
 */
#include "tests/desktop/main/window_close.hpp"

#include <X11/Xlib.h>

namespace ondrix::testing {

bool request_window_close(const std::string& title) {
  Display* display = ::XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom protocols = ::XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = ::XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int sent = 0;
  // Without a window manager, top-level windows are the root's own children.
  if (::XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      // Windows without a name are common among the root's children and are skipped.
      if (::XFetchName(display, children[i], &name) == 0 || name == nullptr) continue;
      const bool match = title == name;
      ::XFree(name);
      if (!match) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      // With format 32 Xlib reads data.l as C longs, even where a long has 64 bits.
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // An empty event mask sends the event to the client that created the window.
      if (::XSendEvent(display, children[i], False, NoEventMask, &event) != 0) ++sent;
    }
    if (children != nullptr) ::XFree(children);
  }
  ::XFlush(display);
  ::XCloseDisplay(display);
  return sent > 0;
}

}  // namespace ondrix::testing
