#include "apps/desktop/main/quit.hpp"

#include <chrono>

#include "engine/download.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::main {

ShutdownTarget shutdown_target(std::shared_ptr<manager::Manager> manager) {
  ShutdownTarget t;
  t.stop_all = [manager] { manager->stop_all(); };
  t.running_count = [manager] { return manager->running_count(); };
  t.save = [manager] { manager->save_and_wait(); };
  return t;
}

asio::awaitable<void> shutdown_downloads(ShutdownTarget target) {
  target.stop_all();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int wait = 0; wait < 30; ++wait) {
    if (target.running_count() == 0) break;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The last write of the list waits for its disk: on the blocking pool, not here.
  co_await runtime::run_blocking(download::blocking_pool(), [&] { target.save(); });
}

asio::awaitable<void> shutdown_downloads(std::shared_ptr<manager::Manager> manager) {
  co_await shutdown_downloads(shutdown_target(std::move(manager)));
}

asio::awaitable<void> quit(std::shared_ptr<manager::Manager> manager, std::shared_ptr<Windows> windows) {
  // The user asked to quit: the window goes now, not once the downloads have stopped.
  windows->hide_main();
  co_await shutdown_downloads(manager);
  manager->close();
  windows->exit(0);
}

}  // namespace ondrix::main
