// The asynchronous runtime: one io_context run by a pool of threads, and a separate
// pool for blocking work (file I/O, the MP4 merge, system look-ups).
//
// Threads: every coroutine spawned on executor() may resume on any runtime thread, so
// shared state needs a lock or a strand. executor() hands out a new strand on each call:
// a task spawned on it runs one step at a time, which Asio's awaitable operators (`||`,
// `&&`) need on a multi-thread io_context (their branches and the cancellation they emit
// would otherwise race). Spawn each task on its own executor() or through a JoinSet;
// tasks that share one strand run one after the other. spawn_blocking() runs a callable
// on the blocking pool and resumes the awaiting coroutine on its own executor; it cannot
// be cancelled (the callable always runs to its end before the coroutine resumes).
// Shutdown: stop() asks the io_context to stop and joins every thread; the destructor
// calls it. Work still queued is dropped, so owners cancel their tasks first.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"

namespace ondrix::runtime {

class Runtime {
 public:
  // threads == 0: one per two hardware threads (at least 2).
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // A new strand of the io_context (see above).
  asio::any_io_executor executor() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `f` on the blocking pool; the result (or the exception) comes back to the
  // awaiting coroutine on its own executor.
  template <class F>
  auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>>;

  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

// A new strand on the context behind `ex` (not nested in `ex` when `ex` is itself a strand,
// so tasks given fresh strands still run in parallel).
inline asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(s->get_inner_executor());
  if (auto* e = ex.target<IoExecutor>()) return asio::make_strand(*e);
  return asio::make_strand(ex);
}

// Same as Runtime::spawn_blocking for code that holds only the pool.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  // Where a value comes back, the pool's thread stores it here.
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&, h = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

template <class F>
auto Runtime::spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(blocking_, std::move(f));
}

}  // namespace ondrix::runtime
