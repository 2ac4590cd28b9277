/*
 * Keeps one token balance, topped up from elapsed time only when a caller debits or asks how long
 * to wait. A debit may push it below zero; wait_paid() then sleeps and asks again until the shared
 * debt is gone.
 */
#include "engine/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace ondrix::limiter {
namespace {
// Bounds each sleep, so a waiter soon notices a changed rate.
constexpr std::chrono::nanoseconds kMaxWait{200'000'000};
}

Limiter::Limiter(std::uint64_t rate, Now now)
    : rate_(rate),
      tokens_(static_cast<double>(rate)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      limited_(rate != 0) {
  last_ = now_();
}

// The caller must hold mutex_. Idle time earns at most one second's worth of tokens.
void Limiter::refill_locked() {
  const auto now = now_();
  double elapsed = 0.0;
  if (now > last_) elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  const auto rate = static_cast<double>(rate_);
  tokens_ = std::min(tokens_ + elapsed * rate, rate);
}

bool Limiter::debit(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return false;
  refill_locked();
  tokens_ -= static_cast<double>(n);
  return true;
}

std::optional<std::chrono::nanoseconds> Limiter::pending_wait() {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return std::nullopt;
  refill_locked();
  if (tokens_ >= 0.0) return std::nullopt;
  // At rate 1000, a balance of -100 gives 100 ms; -500 gives 500 ms, cut to 200 ms.
  const double seconds = -tokens_ / static_cast<double>(rate_);
  const double ns = std::round(seconds * 1e9);
  // Compared as double, since a huge debt would overflow the integer cast.
  if (ns >= static_cast<double>(kMaxWait.count())) return kMaxWait;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

asio::awaitable<void> Limiter::acquire(std::uint64_t n) {
  if (!debit(n)) co_return;
  co_await wait_paid();
}

asio::awaitable<void> Limiter::wait_paid() {
  std::optional<asio::steady_timer> timer;
  while (auto wait = pending_wait()) {
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(*wait);
    co_await timer->async_wait(asio::use_awaitable);
  }
}

void Limiter::set_rate(std::uint64_t rate) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
  limited_.store(rate != 0, std::memory_order_relaxed);
  tokens_ = std::min(tokens_, static_cast<double>(rate));
  // Otherwise the next refill would credit earlier time at the new rate.
  last_ = now_();
}

std::uint64_t Limiter::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

double Limiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

}  // namespace ondrix::limiter
