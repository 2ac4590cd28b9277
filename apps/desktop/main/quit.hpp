// The one stop-wait-save of the program, run before it ends or replaces itself, and the
// orderly quit.
//
// shutdown_downloads tells every download to stop, counts the running ones every 100 ms
// (at most 30 waits, so about 3 s), then saves downloads.json whatever the count: a job
// that never reacts costs the quit 3 s, never the list. Several runs may overlap (a
// quit during an update); each stops, waits and saves on its own, and the Manager's
// saves never interleave.
//
// Threads: both are coroutines for the runtime; no lock is held across a wait, and the
// save, which waits for the disk, runs on the blocking pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/main/windows.hpp"
#include "runtime/asio.hpp"

namespace ondrix::main {

// What the stop-wait-save works on; shutdown_target() gives the Manager's own.
struct ShutdownTarget {
  std::function<void()> stop_all;
  std::function<std::size_t()> running_count;
  std::function<void()> save;
};
ShutdownTarget shutdown_target(std::shared_ptr<manager::Manager> manager);

asio::awaitable<void> shutdown_downloads(ShutdownTarget target);
asio::awaitable<void> shutdown_downloads(std::shared_ptr<manager::Manager> manager);

// Hides the main window at once, runs the stop-wait-save, then ends the window loop with
// exit code 0. The manager's
// ticker is closed after the save, so nothing writes the list again.
asio::awaitable<void> quit(std::shared_ptr<manager::Manager> manager, std::shared_ptr<Windows> windows);

}  // namespace ondrix::main
