// The program's side of the socket's requests: the window, the settings, the events to
// the main window, the batch add and the folder dialog of the running ondrix-desktop.
#pragma once

#include <memory>

#include "apps/desktop/ipc.hpp"
#include "apps/desktop/shared.hpp"
#include "apps/desktop/startup.hpp"

namespace ondrix::main {

// Served on the runtime's threads; window work is posted to the main thread.
std::shared_ptr<ipc::Delegate> make_socket_delegate(CliTarget target);

// Starts the clipboard watch task on `executor` for the program's life.
void start_clipboard_watch(asio::any_io_executor executor, CliTarget target, std::shared_ptr<ClipboardWatch> state);

}  // namespace ondrix::main
