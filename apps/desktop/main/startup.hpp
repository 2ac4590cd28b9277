// The assembly of ondrix-desktop: the hand-over to a running instance, the window shell
// with the embedded context, the start-up step over the shell (start.hpp), the
// window-close rule and the orderly quit on the tray's quit, a close of the main window
// with closeToTray off, or SIGTERM/SIGINT.
//
// Threads: run_program() runs on the main thread and owns the window shell's loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/requests/cli.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/main/window_handle.hpp"
#include "base/json.hpp"

namespace ondrix::shell {
class App;
}

namespace ondrix::main {

// The program: hand-over to a running instance, else the first instance until it quits.
// Returns the process's exit code.
int run_program(int argc, const char* const* argv);

// A system error in a fatal start-up line: the system's text for errno value `code`,
// then " (os error <code>)".
std::string os_error_text(int code);

}  // namespace ondrix::main
