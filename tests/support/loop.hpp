// An io_context run by two threads, like the runtime (coroutines resume on either), for
// tests that drive coroutines from a plain test body.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"

namespace ondrix::testing {

class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    // Let the loop run dry: a handler still pending here would be a leak in the code
    // under test.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `work` to its end; throws when it takes longer than `limit`.
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = asio::co_spawn(io_, optional_of(std::move(work)), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return std::move(*done.get());
  }

  // co_spawn needs a default-constructible result; Result is not.
  template <class T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ondrix::testing
