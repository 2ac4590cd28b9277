// Sleeps and interval timers on the steady clock.
//
// sleep(d): completes after `d` on the awaiting coroutine's executor.
// Interval: ticks at start + k * period. tick() completes at the next due time (at once
// when it is already past). When the consumer falls behind by more than a period, the
// missed ticks are skipped rather than delivered in a burst: after a late tick the next
// one is due at the first grid point after now.
// Cancellation: both honour per-operation cancellation (e.g. `tick() || stop.changed()`)
// and then throw operation_aborted; a cancelled tick() keeps the schedule unchanged.
// Threads: one coroutine at a time uses an Interval.
#pragma once

#include <chrono>

#include "runtime/asio.hpp"

namespace ondrix::runtime {

using Clock = std::chrono::steady_clock;

inline asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class Interval {
 public:
  // The first tick is due one period after construction; period must be positive.
  Interval(asio::any_io_executor ex, Clock::duration period)
      : timer_(std::move(ex)), period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
        next_(Clock::now() + period_) {}

  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    advance(Clock::now());
  }

  Clock::time_point next_due() const { return next_; }
  Clock::duration period() const { return period_; }

  // Moves the schedule past `now` after a tick delivered at `now`.
  void advance(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace ondrix::runtime
