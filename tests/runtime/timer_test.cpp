#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

TEST(Sleep, NeverCompletesEarly) {
  Runtime rt(2, 1);
  const auto start = Clock::now();
  block_on(rt.executor(), sleep(15ms));
  EXPECT_GE(Clock::now() - start, 15ms);
}

TEST(Interval, AdvanceSkipsMissedTicksInsteadOfBursting) {
  struct Case {
    Clock::duration late_by;  // how far past the due tick it was delivered
    Clock::duration expected_next;  // after the old due time
  };
  const Case cases[] = {
      {0ms, 10ms},    // on time: one period later
      {3ms, 10ms},    // a little late: still the next grid point
      {10ms, 20ms},   // exactly one period late: that point is now, so the one after
      {47ms, 50ms},   // four ticks missed: the first grid point after now
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Interval iv(io.get_executor(), 10ms);
    const auto due = iv.next_due();
    iv.advance(due + c.late_by);
    EXPECT_EQ(iv.next_due() - due, c.expected_next) << "late by " << (c.late_by / 1ms) << " ms";
    EXPECT_GT(iv.next_due(), due + c.late_by);
  }
}

TEST(Interval, LateConsumerGetsOneTickThenTheGridResumes) {
  Runtime rt(2, 1);
  auto r = block_on(rt.executor(), []() -> asio::awaitable<std::pair<Clock::duration, bool>> {
    Interval iv(co_await asio::this_coro::executor, 10ms);
    const auto first_due = iv.next_due();
    std::this_thread::sleep_for(45ms);  // a consumer busy for several periods
    co_await iv.tick();                 // due long ago: completes at once, once
    const auto after = Clock::now();
    co_return std::pair{iv.next_due() - first_due, iv.next_due() > after};
  }());
  EXPECT_EQ(r.first % 10ms, Clock::duration::zero());  // still on the start's grid
  EXPECT_GE(r.first, 40ms);                             // the missed ticks were skipped
  EXPECT_TRUE(r.second);                                // and the next one is in the future
}

TEST(Interval, TickIsCancellableAndKeepsTheSchedule) {
  Runtime rt(2, 1);
  auto [tx, rx] = watch_channel<bool>(false);
  tx.send(true);
  auto r = block_on(rt.executor(), [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    Interval iv(co_await asio::this_coro::executor, std::chrono::hours(1));
    const auto due = iv.next_due();
    auto which = co_await (iv.tick() || rx.changed());
    co_return std::pair{which.index(), iv.next_due() == due};
  }());
  EXPECT_EQ(r.first, 1u);
  EXPECT_TRUE(r.second);
}

}  // namespace
}  // namespace ondrix::runtime
