// The program's side of the socket's requests: the window, the settings, the events to
// the main window, the batch add and the folder dialog of the running ondrix-desktop.
#pragma once

#include <memory>

#include "apps/desktop/ipc/ipc.hpp"
#include "apps/desktop/browser/clipboard_state.hpp"
#include "apps/desktop/main/start.hpp"

namespace ondrix::main {

// Served on the runtime's threads; window work is posted to the main thread, and the
// progress window of a single add opens from a task on `executor`.
std::shared_ptr<ipc::Delegate> make_socket_delegate(CliTarget target, asio::any_io_executor executor);

// The clipboard watch task for the program's life, over the shell's clipboard.
asio::awaitable<void> watch_clipboard(CliTarget target, std::shared_ptr<ClipboardWatch> state);

}  // namespace ondrix::main
