#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

TEST(Watch, SlowReceiverAlwaysEndsOnTheLastValue) {
  Runtime rt(4, 1);
  for (int round = 0; round < 40; ++round) {
    auto [tx, rx] = watch_channel<int>(0);
    const int last = 3000 + round;
    // The sender stays open: only the wake of the last send can end the receiver's loop,
    // so a lost wake-up hangs here instead of being covered by a close.
    std::thread sender([&tx = tx, last] {
      for (int i = 1; i <= last; ++i) tx.send(i);
    });
    // Odd rounds: a slow receiver that skips values; even rounds: a fast one that is
    // usually parked when a send arrives.
    const bool slow = round % 2 == 1;
    auto seen = block_on(rt.executor(), [](WatchReceiver<int>& r, int end, bool be_slow) -> asio::awaitable<std::vector<int>> {
      std::vector<int> values;
      while (values.empty() || values.back() != end) {
        if (!co_await r.changed()) break;
        values.push_back(r.get_and_mark_seen());  // no value reported twice
        if (be_slow) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return values;
    }(rx, last, slow));
    sender.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), last) << "round " << round;
    EXPECT_LT(seen.size(), static_cast<std::size_t>(last) + 1);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  }
}

TEST(Watch, ValueSentBeforeWaitingCompletesAtOnceAndIsNotReportedTwice) {
  Runtime rt(2, 1);
  auto [tx, rx] = watch_channel<std::string>("a");
  EXPECT_FALSE(rx.has_changed());
  tx.send("b");
  EXPECT_TRUE(rx.has_changed());
  auto r = block_on(rt.executor(), [&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
    const bool first = co_await rx.changed();
    // No new value: the second wait must lose to a short timer.
    auto second = co_await (rx.changed() || sleep(20ms));
    co_return std::pair{first, second.index()};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, 1u);
  EXPECT_EQ(rx.get(), "b");
}

TEST(Watch, CloseWakesEveryReceiverAndUnseenValueComesFirst) {
  Runtime rt(4, 1);
  auto [tx, rx] = watch_channel<int>(0);
  std::vector<WatchReceiver<int>> clones(3, rx);
  std::atomic<int> parked{0};
  std::vector<std::future<bool>> results;
  for (auto& c : clones) {
    results.push_back(asio::co_spawn(
        rt.executor(),
        [](WatchReceiver<int>& r, std::atomic<int>* count) -> asio::awaitable<bool> {
          ++*count;
          co_return co_await r.changed();
        }(c, &parked),
        asio::use_future));
  }
  ASSERT_TRUE(testing::eventually([&] { return parked.load() == 3; }));
  tx.close();
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }

  // A value sent just before the sender goes away is still delivered before "closed".
  auto [tx2, rx2] = watch_channel<int>(0);
  tx2.send(42);
  { auto gone = std::move(tx2); }
  auto seq = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (co_await rx2.changed()) out.push_back(rx2.get());
    co_return out;
  }());
  EXPECT_EQ(seq, std::vector<int>{42});
  EXPECT_TRUE(rx2.is_closed());
}

TEST(Watch, ClonesKeepTheirOwnSeenVersion) {
  auto [tx, rx] = watch_channel<int>(1);
  tx.send(2);
  WatchReceiver<int> behind = rx;  // copies "not yet seen 2"
  EXPECT_EQ(rx.get_and_mark_seen(), 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(behind.has_changed());
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  tx.send(3);
  EXPECT_TRUE(fresh.has_changed());
  EXPECT_EQ(fresh.get(), 3);
}

TEST(Watch, CancelledWaitLeavesTheChannelUsable) {
  Runtime rt(4, 1);
  auto [tx, rx] = watch_channel<int>(0);
  // Many races between a send on another thread and a timer cancelling changed(): every
  // changed() completes exactly once (ASan/UBSan catch a double completion) and the
  // receiver still reaches the last value.
  std::atomic<bool> stop{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    int i = 0;
    while (!stop.load()) tx.send(++i);
    tx.send(-1);
  });
  auto last = block_on(rt.executor(), [&]() -> asio::awaitable<int> {
    for (int i = 0; i < 2000; ++i) (void)co_await (rx.changed() || sleep(0ms));
    stop = true;
    while (co_await rx.changed()) {
      if (rx.get() == -1) break;
    }
    co_return rx.get();
  }());
  sender.join();
  EXPECT_EQ(last, -1);
}

TEST(Watch, WaitForPredicate) {
  Runtime rt(2, 1);
  auto [tx, rx] = watch_channel<bool>(false);
  auto fut = asio::co_spawn(rt.executor(), rx.wait_for([](bool v) { return v; }), asio::use_future);
  tx.send(false);
  tx.send(true);
  ASSERT_EQ(fut.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(fut.get());

  auto [tx2, rx2] = watch_channel<bool>(false);
  auto fut2 = asio::co_spawn(rt.executor(), rx2.wait_for([](bool v) { return v; }), asio::use_future);
  tx2.close();
  ASSERT_EQ(fut2.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(fut2.get());
}

}  // namespace
}  // namespace ondrix::runtime
