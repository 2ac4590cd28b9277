// A shared/exclusive gate for coroutines: many holders share it, or one holds it alone.
//
//   runtime::SharedGate gate;
//   auto hold = co_await gate.shared();     // beside other shared holders
//   auto sole = co_await gate.exclusive();  // once no one else holds the gate
//
// Writer preference: once an exclusive() waits, new shared() calls wait behind it, so
// that shared holds that keep overlapping can never postpone it for ever; it gets the
// gate the moment the last shared holder leaves. When it leaves, a waiting exclusive()
// goes next, else every waiting shared() goes at once. (Back-to-back exclusive holders
// would hold shared ones back; the gate suits a rare exclusive step, such as a swap.)
// A holder must not ask again while it holds: a shared() behind a waiting exclusive()
// would wait for itself.
//
// Holds: a Hold releases the gate when destroyed (or at release()); moves carry it.
// Threads: a SharedGate is a handle to shared state; copies share it and may be used
// from any thread; a Hold may be released on any thread. Completions resume on the
// waiting coroutine's executor, never inline on the releasing thread.
// Cancellation: shared() and exclusive() honour per-operation cancellation (e.g.
// `gate.exclusive() || sleep(d)`) and then throw operation_aborted having taken nothing;
// a cancelled exclusive() no longer holds new shared ones back.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/detail/wait_list.hpp"

namespace ondrix::runtime {

namespace detail {
struct SharedGateState {
  std::mutex mutex;
  std::size_t shared = 0;             // shared holders
  bool exclusive = false;             // held alone
  std::size_t exclusive_waiting = 0;  // exclusive() calls not yet in
  WaitList shared_waits;
  WaitList exclusive_waits;

  bool shared_may_enter() const { return !exclusive && exclusive_waiting == 0; }
  bool exclusive_may_enter() const { return !exclusive && shared == 0; }
};
}  // namespace detail

class SharedGate {
 public:
  class Hold {
   public:
    Hold(Hold&& o) noexcept : state_(std::move(o.state_)), exclusive_(o.exclusive_) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        exclusive_ = o.exclusive_;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Leaves the gate now; idempotent.
    void release() {
      auto state = std::move(state_);
      if (!state) return;
      std::vector<std::unique_ptr<detail::Waiter>> woken;
      {
        std::lock_guard lock(state->mutex);
        if (exclusive_) {
          state->exclusive = false;
          woken = state->exclusive_waiting > 0 ? state->exclusive_waits.take_all()
                                               : state->shared_waits.take_all();
        } else if (--state->shared == 0) {
          woken = state->exclusive_waits.take_all();
        }
      }
      detail::complete_all(std::move(woken));
    }
    bool exclusive() const { return exclusive_; }

   private:
    friend class SharedGate;
    Hold(std::shared_ptr<detail::SharedGateState> state, bool exclusive)
        : state_(std::move(state)), exclusive_(exclusive) {}

    std::shared_ptr<detail::SharedGateState> state_;
    bool exclusive_ = false;
  };

  SharedGate() : state_(std::make_shared<detail::SharedGateState>()) {}

  // A shared hold, once no one holds the gate alone or waits to.
  asio::awaitable<Hold> shared() {
    auto state = state_;  // the coroutine may outlive this handle
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->shared_may_enter()) {
          ++state->shared;
          co_return Hold(state, false);
        }
      }
      co_await detail::async_wait(
          state, &detail::SharedGateState::shared_waits,
          [](const detail::SharedGateState& s) { return s.shared_may_enter(); },
          asio::use_awaitable);
    }
  }

  // The gate alone, once every holder has left; new shared holders wait from now on.
  asio::awaitable<Hold> exclusive() {
    auto state = state_;
    const Waiting waiting(state);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->exclusive_may_enter()) {
          state->exclusive = true;
          co_return Hold(state, true);
        }
      }
      co_await detail::async_wait(
          state, &detail::SharedGateState::exclusive_waits,
          [](const detail::SharedGateState& s) { return s.exclusive_may_enter(); },
          asio::use_awaitable);
    }
  }

 private:
  // Counts an exclusive() as waiting for as long as its call runs; the last one to stop
  // waiting without the gate (cancelled) lets the shared ones held back go.
  class Waiting {
   public:
    explicit Waiting(std::shared_ptr<detail::SharedGateState> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->exclusive_waiting;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() {
      std::vector<std::unique_ptr<detail::Waiter>> woken;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->exclusive_waiting == 0 && !state_->exclusive)
          woken = state_->shared_waits.take_all();
      }
      detail::complete_all(std::move(woken));
    }

   private:
    std::shared_ptr<detail::SharedGateState> state_;
  };

  std::shared_ptr<detail::SharedGateState> state_;
};

}  // namespace ondrix::runtime
