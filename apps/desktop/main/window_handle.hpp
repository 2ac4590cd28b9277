// A thread-safe way to the window shell for the runtime's threads.
//
// Threads: post() from any thread; call_now() on the main thread only. The handle is
// detached on the main thread before the shell is destroyed, after which every call
// through it does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace ondrix::shell {
class App;
}

namespace ondrix::main {

// A thread-safe way to the window shell for the runtime's threads.
class WindowHandle : public std::enable_shared_from_this<WindowHandle> {
 public:
  explicit WindowHandle(shell::App* app) : app_(app) {}
  // Runs `task` on the main thread with the shell; nothing once detached.
  void post(std::function<void(shell::App&)> task);
  // Runs `task` at once with the shell (main thread only); false once detached.
  bool call_now(const std::function<void(shell::App&)>& task);
  // Ends every later post (called on the main thread before the shell goes away).
  void detach();

 private:
  std::mutex mutex_;
  shell::App* app_;
};

}  // namespace ondrix::main
