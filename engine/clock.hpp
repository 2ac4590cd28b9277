// The engine's clock for its own waits: the segmented driver's 250 ms ticks and the
// segment workers' back-off. The steady clock, unless a test puts in its own to hold the
// instants of the saves and the waits without sleeping.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/asio.hpp"

namespace ondrix::download {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Completes once now() has reached `due` (at once when it has). Honours per-operation
  // cancellation (it is raced with the control channel) and then throws operation_aborted.
  virtual asio::awaitable<void> sleep_until(TimePoint due) = 0;
};

// The steady clock, shared by every download.
std::shared_ptr<Clock> steady_clock();

// runtime::Interval on a Clock: ticks at start + k * period, missed ones skipped; a tick
// cancelled by a race keeps the schedule. The clock outlives the ticker.
class Ticker {
 public:
  Ticker(Clock& clock, Clock::Duration period)
      : clock_(clock), period_(period), next_(clock.now() + period) {}

  asio::awaitable<void> tick() {
    co_await clock_.sleep_until(next_);
    const auto now = clock_.now();
    next_ += period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  Clock& clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
};

}  // namespace ondrix::download
