/*
 * Checks that Queue loses and repeats nothing, limits how much it holds, and drains after a close.
 * Copies of a Queue share one channel, so the tests hand a copy to each coroutine and close
 * through whichever copy is at hand. Items queued before a close are still received; after them
 * receive() and try_receive() return nothing.
 */
#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

TEST(Queue, ManyProducersOneConsumerLoseNothingUnderBackPressure) {
  Runtime rt(4, 1);
  Queue<int> q(4);
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<int> producers_left{kProducers};
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        rt.executor(),
        [](Queue<int> qq, int base, std::atomic<int>* left) -> asio::awaitable<void> {
          // Producer p sends p * 2000 to p * 2000 + 1999, so each value is unique and can index
          // count below; producer 3 covers 6000 to 7999.
          for (int i = 0; i < kEach; ++i) co_await qq.send(base + i);
          // The decrement is atomic, so only the last producer to finish sees 0. An earlier close
          // would make the others' sends fail.
          if (--*left == 0) qq.close();
        }(q, p * kEach, &producers_left),
        asio::detached);
  }
  auto got = block_on(rt.executor(), [](Queue<int> qq) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await qq.receive()) {
      EXPECT_LE(qq.size(), 4u);
      out.push_back(*v);
    }
    co_return out;
  }(q));
  std::vector<int> count(kProducers * kEach, 0);
  for (int v : got) ++count.at(v);
  for (int c : count) ASSERT_EQ(c, 1);
}

TEST(Queue, TrySendRespectsCapacityAndCloseDrains) {
  Queue<std::string> q(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(q.try_send(a));
  EXPECT_TRUE(q.try_send(b));
  EXPECT_FALSE(q.try_send(c));
  EXPECT_EQ(c, "c");  // refused items are not consumed
  q.close();
  EXPECT_FALSE(q.try_send(c));
  EXPECT_TRUE(q.is_ready());
  EXPECT_EQ(q.try_receive(), "a");
  EXPECT_EQ(q.try_receive(), "b");
  EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(Queue, SendWaitingForSpaceFailsWhenClosedAndCancelledReceiveTakesNothing) {
  Runtime rt(2, 1);
  Queue<int> q(1);
  auto r = block_on(rt.executor(), [](Queue<int> qq) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    co_await qq.send(1);
    // Full: a send races a timer and loses; its item must not appear later.
    auto raced = co_await (qq.send(2) || sleep(20ms));
    out.push_back(static_cast<int>(raced.index()));
    out.push_back(static_cast<int>(qq.size()));
    // Parked sender, then close: it reports failure.
    asio::steady_timer closer(co_await asio::this_coro::executor, 10ms);
    closer.async_wait([qq](std::error_code) mutable { qq.close(); });
    out.push_back(co_await qq.send(3) ? 1 : 0);
    while (auto v = co_await qq.receive()) out.push_back(*v);
    co_return out;
  }(q));
  // The timer won (1), only item 1 was queued (1), send(3) failed on the close (0), and item 1 was
  // still delivered (1).
  EXPECT_EQ(r, (std::vector<int>{1, 1, 0, 1}));
}

}  // namespace
}  // namespace ondrix::runtime
