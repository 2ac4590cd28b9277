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
#include "apps/desktop/window_handle.hpp"
#include "base/json.hpp"

namespace ondrix::shell {
class App;
}

namespace ondrix::main {

// What a command-line request needs of the running program.
struct CliTarget {
  std::shared_ptr<WindowHandle> window;
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<events::Emitter> events;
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
