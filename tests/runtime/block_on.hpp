// Test helper: runs a coroutine on a runtime and waits for it, with a generous deadline
// so that a hang fails the test instead of stalling the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace ondrix::runtime::testing {

inline constexpr auto kHangLimit = std::chrono::seconds(30);

template <class T>
T block_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  // Our own promise: asio's use_future wants a default-constructible T.
  std::promise<T> promise;
  auto fut = promise.get_future();
  asio::co_spawn(
      ex,
      [](asio::awaitable<T> t, std::promise<T>* p) -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), &promise),
      asio::detached);
  if (fut.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    std::abort();  // the coroutine still references the test's stack
  }
  return fut.get();
}

// Waits (without sleeping) until pred() holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = kHangLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ondrix::runtime::testing
