// What the desktop shell's handlers need of the windows, as one small interface: the
// program fills it over the window shell (carrying each request to the main thread),
// tests record the calls.
//
// Threads: every call may come from any thread and returns at once; failures of the
// window shell are dropped (a missing window makes a call do nothing). Events to the
// pages go through the program's one emitter (events.hpp), not through here.
#pragma once


namespace ondrix::main {

class Windows {
 public:
  virtual ~Windows() = default;
  // Shows, restores and focuses window `main`.
  virtual void show_main() = 0;
  virtual void hide_main() = 0;
  // Ends the window loop with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace ondrix::main
