// The assembly of ondrix-desktop: the start of a first instance (context, window shell,
// settings, download manager, per-user socket), the command-line request, the main
// window and the orderly quit.
//
// Threads: run_program() runs on the main thread and owns the window shell's loop.
// WindowHandle, handle_cli() and show_main_window() may be called from any thread:
// window work is posted to the main thread. The handle is detached before the shell is
// destroyed, after which every call through it does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/cli.hpp"
#include "apps/desktop/events.hpp"
#include "apps/desktop/manager.hpp"
#include "apps/desktop/settings.hpp"
#include "base/json.hpp"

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
  // Ends every later post (called on the main thread before the shell goes away).
  void detach();

 private:
  std::mutex mutex_;
  shell::App* app_;
};

// The manager's events, forwarded to every window's page.
class ShellEventSink : public manager::EventSink {
 public:
  explicit ShellEventSink(std::shared_ptr<WindowHandle> window) : window_(std::move(window)) {}
  void emit(std::string_view event, const std::string& payload) override;

 private:
  std::shared_ptr<WindowHandle> window_;
};

// What a command-line request needs of the running program.
struct CliTarget {
  std::shared_ptr<WindowHandle> window;
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<settings::SettingsStore> settings;
};

// Shows, restores and focuses window `main`; nothing when it does not exist.
void show_main_window(WindowHandle& window);

// Applies one command-line request: a silent add through the manager or the `capture`
// event for the page's add dialog, the queue start, and the main window brought forward.
// Refusals (a non-web address, a bad folder) are silent.
void handle_cli(const CliTarget& target, CliArgs args);

// The program: hand-over to a running instance, else the first instance until it quits.
// Returns the process's exit code.
int run_program(int argc, const char* const* argv);

}  // namespace ondrix::main
