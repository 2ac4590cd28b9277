// Progress windows from the runtime's side: the page's `open_progress` command and the
// task that the socket's single add starts. Both hand the window work to the shell's
// main thread and, for the command, wait for its answer there without blocking a
// runtime thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apps/desktop/main/window_handle.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"
#include "shell/commands.hpp"

namespace ondrix::main {

// open_progress_window on the main thread; the shell's error as text, or "the window
// shell is gone" once the loop has ended.
asio::awaitable<Result<void, std::string>> open_progress_window_async(std::shared_ptr<WindowHandle> window,
                                                                      std::uint64_t id);

// Opens (or brings forward) the progress window of `id` once; the result is dropped.
asio::awaitable<void> open_progress_window_task(std::shared_ptr<WindowHandle> window, std::uint64_t id);

// open_progress {id}: null once the window is open or brought forward, else the shell's
// error text. Needs the WindowHandle in the shared state.
void add_progress_commands(shell::CommandTable& table);

}  // namespace ondrix::main
