#include "engine/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "runtime/runtime.hpp"

namespace ondrix::limiter {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

// A clock that moves only when told to.
struct FakeClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000s);
  Limiter::Now fn() const {
    return [now = now] { return *now; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

TEST(LimiterMath, UnlimitedNeverWaitsNorCounts) {
  Limiter l(0);
  EXPECT_FALSE(l.debit(1'000'000'000));
  EXPECT_EQ(l.pending_wait(), std::nullopt);
  EXPECT_EQ(l.tokens(), 0.0);
}

TEST(LimiterMath, DebtIsPaidBackAtTheRateInCappedSteps) {
  FakeClock clock;
  Limiter l(1000, clock.fn());
  EXPECT_TRUE(l.debit(1000));  // exactly the full bucket: paid at once
  EXPECT_EQ(l.tokens(), 0.0);
  EXPECT_EQ(l.pending_wait(), std::nullopt);

  Limiter debt(1000, clock.fn());
  debt.debit(3000);
  EXPECT_DOUBLE_EQ(debt.tokens(), -2000.0);
  EXPECT_EQ(debt.pending_wait(), std::chrono::nanoseconds(200ms));  // 2 s owed, capped
  clock.advance(1900ms);
  EXPECT_EQ(debt.pending_wait(), std::chrono::nanoseconds(100ms));  // 100 bytes left
  clock.advance(100ms);
  EXPECT_EQ(debt.pending_wait(), std::nullopt);
}

TEST(LimiterMath, RefillIsCappedAtOneSecondAndIgnoresABackwardClock) {
  FakeClock clock;
  Limiter l(1000, clock.fn());
  l.debit(500);
  clock.advance(3600s);
  l.debit(0);  // refill after an hour: one second's worth at most
  EXPECT_DOUBLE_EQ(l.tokens(), 1000.0);

  l.debit(1500);
  EXPECT_DOUBLE_EQ(l.tokens(), -500.0);
  clock.advance(-10s);  // a clock reading earlier than the last refill credits nothing
  l.debit(0);
  EXPECT_DOUBLE_EQ(l.tokens(), -500.0);
  clock.advance(250ms);  // and counts from the new reading
  l.debit(0);
  EXPECT_DOUBLE_EQ(l.tokens(), -250.0);
}

TEST(LimiterMath, SetRateCapsTheBalanceAndKeepsDebt) {
  FakeClock clock;
  Limiter l(1024 * 1024, clock.fn());
  l.set_rate(100 * 1024);
  EXPECT_DOUBLE_EQ(l.tokens(), 102400.0);
  l.set_rate(1024 * 1024);  // raising does not fill the bucket
  EXPECT_DOUBLE_EQ(l.tokens(), 102400.0);
  clock.advance(50ms);  // the time before set_rate is dropped, not credited
  l.set_rate(1024 * 1024);
  EXPECT_DOUBLE_EQ(l.tokens(), 102400.0);

  l.debit(1024 * 1024);
  const double debt = l.tokens();
  ASSERT_LT(debt, 0.0);
  l.set_rate(0);
  EXPECT_DOUBLE_EQ(l.tokens(), debt);
  Limiter positive(500, clock.fn());
  positive.set_rate(0);
  EXPECT_DOUBLE_EQ(positive.tokens(), 0.0);
}

// The real timer: a caller in debt returns once the debt is paid, and switching the
// limit off releases every waiting caller.
TEST(LimiterAsync, WaitsForTheDebtAndWakesWhenSwitchedOff) {
  runtime::Runtime rt(2, 1);
  auto l = std::make_shared<Limiter>(100'000);
  const auto start = Clock::now();
  asio::co_spawn(rt.executor(), l->acquire(120'000), asio::use_future).get();  // 0.2 s of debt
  EXPECT_GE(Clock::now() - start, 150ms);

  l->set_rate(1000);  // balance now at most 0
  std::atomic<int> done{0};
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          co_await l->acquire(1'000'000);  // 1000 s owed between them
          ++done;
        },
        asio::use_future));
  }
  EXPECT_EQ(waiting[0].wait_for(300ms), std::future_status::timeout);
  l->set_rate(0);
  for (auto& f : waiting) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.load(), 3);
}

TEST(LimiterAsync, CancellationEndsAWaitAtOnce) {
  runtime::Runtime rt(2, 1);
  Limiter l(1000);
  asio::steady_timer stop(rt.executor());
  stop.expires_after(50ms);
  using namespace runtime;
  auto fut = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<int> {
        auto which = co_await (l.acquire(1'000'000) || stop.async_wait(asio::use_awaitable));
        co_return static_cast<int>(which.index());
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1);
  EXPECT_LT(l.tokens(), -900'000.0);  // the debit stays
}

}  // namespace
}  // namespace ondrix::limiter
