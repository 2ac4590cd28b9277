// A set of coroutine tasks owned by one coroutine (e.g. a download's segment workers).
//
//   runtime::JoinSet<Result<void, Error>> workers(co_await asio::this_coro::executor);
//   workers.spawn(worker(1));
//   while (auto done = co_await workers.join_next()) handle(done->get());
//   co_await workers.cancel();               // on a stop: returns only once all ended
//
// Each task runs on its own new strand of the executor's io_context, so the task and the
// cancellation that cancel() delivers to it never run at the same time, and the `||`
// operators inside a task are safe on a multi-thread runtime.
// Results: join_next() hands back finished tasks in the order they finished; get()
// returns the value or rethrows the task's exception. join_all() awaits every task and
// then rethrows the first exception, else returns the values in finish order.
// Cancellation: cancel() emits a terminal cancellation to every running task (and to any
// spawned while it runs), then awaits all of them, even when the coroutine that awaits
// cancel() is itself cancelled meanwhile; results and exceptions of the cancelled tasks
// are discarded. A task that has to clean up after being cancelled can use
// asio::this_coro::reset_cancellation_state() and keep awaiting; cancel() waits for it.
// Cancelling a coroutine in join_next()/join_all() only stops that wait; a join_next()
// that is cancelled just as its task finished may drop that result, which ready() with
// try_join() never does.
// Destruction: the destructor cannot wait; it cancels the tasks still running and lets
// them finish on their own. Owners await cancel() or join_all() first.
// Threads: spawn/join/cancel may be called from any thread, but one coroutine at a time
// should join (finished results go to whoever asks first).
#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::runtime {

// One finished task of a JoinSet.
template <class T>
class Joined {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Joined(std::exception_ptr e, std::optional<Stored> v) : error_(std::move(e)), value_(std::move(v)) {}

  bool failed() const { return static_cast<bool>(error_); }
  std::exception_ptr error() const { return error_; }
  // The task's value, or its exception rethrown.
  T get() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::exception_ptr error_;
  std::optional<Stored> value_;
};

namespace detail {
struct JoinTask {
  explicit JoinTask(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  bool done = false;                 // touched only on `strand`
};

template <class T>
struct JoinState {
  std::mutex mutex;
  std::list<std::shared_ptr<JoinTask>> running;
  std::list<Joined<T>> finished;
  bool cancelling = false;
  WaitList waiters;  // woken on every task end
};

inline void request_stop(const std::shared_ptr<JoinTask>& task) {
  asio::dispatch(task->strand, [task] {
    if (!task->done) task->signal.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace detail

template <class T = void>
class JoinSet {
 public:
  explicit JoinSet(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<detail::JoinState<T>>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() {
    std::vector<std::shared_ptr<detail::JoinTask>> tasks;
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelling = true;
      tasks.assign(state_->running.begin(), state_->running.end());
    }
    for (auto& t : tasks) detail::request_stop(t);
  }

  void spawn(asio::awaitable<T> task) {
    auto entry = std::make_shared<detail::JoinTask>(new_strand(ex_));
    bool cancel_now = false;
    typename std::list<std::shared_ptr<detail::JoinTask>>::iterator pos;
    {
      std::lock_guard lock(state_->mutex);
      pos = state_->running.insert(state_->running.end(), entry);
      cancel_now = state_->cancelling;
    }
    // The task's outcome is caught inside our own wrapper: co_spawn would otherwise need a
    // default-constructible T for its exception path.
    auto outcome = std::make_shared<Outcome>();
    auto on_done = [state = state_, entry, pos, outcome](std::exception_ptr e) {
      // Runs on the task's strand.
      entry->done = true;
      if (e && !outcome->error) outcome->error = std::move(e);
      std::vector<std::unique_ptr<detail::Waiter>> woken;
      {
        std::lock_guard lock(state->mutex);
        state->running.erase(pos);
        state->finished.emplace_back(std::move(outcome->error), std::move(outcome->value));
        woken = state->waiters.take_all();
      }
      detail::complete_all(std::move(woken));
    };
    asio::co_spawn(entry->strand, run_task(std::move(task), outcome),
                   asio::bind_cancellation_slot(entry->signal.slot(), asio::bind_executor(entry->strand, std::move(on_done))));
    if (cancel_now) detail::request_stop(entry);
  }

  // Tasks running or finished and not yet joined.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // The next finished task; std::nullopt when the set is empty.
  asio::awaitable<std::optional<Joined<T>>> join_next() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished.empty()) {
          Joined<T> out = std::move(state_->finished.front());
          state_->finished.pop_front();
          co_return std::optional<Joined<T>>(std::move(out));
        }
        if (state_->running.empty()) co_return std::nullopt;
      }
      co_await wait_for_change(asio::use_awaitable);
    }
  }

  // Completes once a finished task waits to be joined or none runs, and takes nothing:
  // raced with another event (`ready() || tick()`), a result is never lost the way a
  // join_next() that finished just as it was cancelled loses its own. try_join() takes it.
  asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished.empty() || state_->running.empty()) co_return;
      }
      co_await wait_for_change(asio::use_awaitable);
    }
  }

  // The next finished task without waiting; nullopt when none has finished.
  std::optional<Joined<T>> try_join() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.empty()) return std::nullopt;
    Joined<T> out = std::move(state_->finished.front());
    state_->finished.pop_front();
    return out;
  }

  // Awaits every task; rethrows the first exception once all have ended.
  auto join_all() -> asio::awaitable<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
    std::exception_ptr first;
    if constexpr (std::is_void_v<T>) {
      while (auto done = co_await join_next()) {
        if (done->failed() && !first) first = done->error();
      }
      if (first) std::rethrow_exception(first);
    } else {
      std::vector<T> values;
      while (auto done = co_await join_next()) {
        if (done->failed()) {
          if (!first) first = done->error();
        } else {
          values.push_back(done->get());
        }
      }
      if (first) std::rethrow_exception(first);
      co_return values;
    }
  }

  // Asks every task to stop and returns once none is running; see the note at the top.
  asio::awaitable<void> cancel() {
    std::vector<std::shared_ptr<detail::JoinTask>> tasks;
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelling = true;
      tasks.assign(state_->running.begin(), state_->running.end());
    }
    for (auto& t : tasks) detail::request_stop(t);

    // Our own caller being cancelled must not cut this wait short.
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        state_->finished.clear();
        if (state_->running.empty()) {
          state_->cancelling = false;
          break;
        }
      }
      co_await wait_for_change(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }
    co_await asio::this_coro::throw_if_cancelled(throw_before);
  }

 private:
  struct Outcome {
    std::exception_ptr error;
    std::optional<typename Joined<T>::Stored> value;
  };

  static asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<Outcome> out) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out->value.emplace();
      } else {
        out->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  }

  template <class Token>
  auto wait_for_change(Token&& token) {
    // Ready when something finished or nothing runs; re-checked by the loops above.
    return detail::async_wait(
        state_, &detail::JoinState<T>::waiters,
        [](const detail::JoinState<T>& s) { return !s.finished.empty() || s.running.empty(); },
        std::forward<Token>(token));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace ondrix::runtime
