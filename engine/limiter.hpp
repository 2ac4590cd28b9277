// The process-wide speed limiter: one byte-rate token bucket shared by every download
// (segment workers, single streams, HLS workers). Callers are never refused, only
// delayed; the balance may go into debt.
//
// Threads: every member may be called from any thread. One plain mutex guards the three
// fields and is held for a few arithmetic steps only, never across a wait.
// Cancellation: acquire() sleeps on an Asio timer in steps of at most 200 ms and honours
// per-operation cancellation (race it against a stop: `acquire(n) || stop_changed`).
// A cancelled caller's debit stays in the balance and delays the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "runtime/asio.hpp"

namespace ondrix::limiter {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // The monotonic clock; replaceable so that tests can move time at will.
  using Now = std::function<Clock::time_point()>;

  // `rate` bytes per second (0 = unlimited); the bucket starts full.
  explicit Limiter(std::uint64_t rate, Now now = {});

  // Pays for a chunk of `n` bytes: debits it at once, then waits until the balance is
  // back at zero or above (or the limit is switched off). Never fails.
  asio::awaitable<void> acquire(std::uint64_t n);

  // The waiting half of acquire(): returns once the balance is paid back.
  asio::awaitable<void> wait_paid();

  // New rate in bytes per second (0 = unlimited). The balance is capped at the new
  // one-second capacity; a debt stays; the time since the last refill is dropped.
  void set_rate(std::uint64_t rate);

  std::uint64_t rate() const;
  // rate() != 0 without the lock: cheap enough for every received piece.
  bool limited() const { return limited_.load(std::memory_order_relaxed); }
  double tokens() const;

  // The two halves of acquire(), for callers and tests that drive time themselves.
  // debit(): false when unlimited (nothing was debited and nothing is owed).
  bool debit(std::uint64_t n);
  // How long to sleep before checking again (capped at 200 ms); nullopt = paid.
  std::optional<std::chrono::nanoseconds> pending_wait();

 private:
  void refill_locked();

  mutable std::mutex mutex_;
  std::uint64_t rate_;
  double tokens_;
  Clock::time_point last_;
  Now now_;
  std::atomic<bool> limited_;
};

}  // namespace ondrix::limiter
