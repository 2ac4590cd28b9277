#include "runtime/first_of.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using testing::block_on;

TEST(FirstOf, BothReadyAtOnceKeepsTheLosersData) {
  Runtime rt(2, 1);
  auto [stop_tx, stop_rx] = watch_channel<bool>(false);
  Queue<std::string> body(4);
  std::string chunk = "chunk-1";
  ASSERT_TRUE(body.try_send(chunk));
  stop_tx.send(true);
  // Stop has priority (first argument) and wins; the chunk that already arrived stays.
  const auto which = block_on(rt.executor(), first_of(stop_rx, body));
  EXPECT_EQ(which, 0u);
  EXPECT_TRUE(stop_rx.get_and_mark_seen());
  EXPECT_EQ(body.try_receive(), "chunk-1");
}

TEST(FirstOf, RacingWhileBothBecomeReadyNeverDropsAChunk) {
  Runtime rt(4, 1);
  for (int round = 0; round < 300; ++round) {
    auto [stop_tx, stop_rx] = watch_channel<bool>(false);
    Queue<int> body(4);
    // The waiter below is parked (or about to park) when both events fire from another
    // thread as close together as we can make them.
    auto fut = asio::co_spawn(
        rt.executor(),
        [](WatchReceiver<bool>& s, Queue<int>& b) -> asio::awaitable<std::pair<std::size_t, std::vector<int>>> {
          const auto which = co_await first_of(b, s);
          // After the race, take the data ourselves: nothing may have gone missing.
          std::vector<int> got;
          while (auto v = b.try_receive()) got.push_back(*v);
          co_return std::pair{which, got};
        }(stop_rx, body),
        asio::use_future);
    std::thread t([&, tx = std::move(stop_tx)]() mutable {
      int v = round;
      body.try_send(v);
      tx.send(true);
    });
    t.join();
    ASSERT_EQ(fut.wait_for(testing::kHangLimit), std::future_status::ready);
    auto [which, got] = fut.get();
    EXPECT_LE(which, 1u);
    ASSERT_EQ(got, std::vector<int>{round}) << "round " << round << " winner " << which;
    EXPECT_TRUE(stop_rx.get());
  }
}

TEST(FirstOf, SecondSourceWinsWhenOnlyItBecomesReady) {
  Runtime rt(2, 1);
  auto [tx, rx] = watch_channel<int>(0);
  Queue<int> idle(1);
  auto fut = asio::co_spawn(rt.executor(), first_of(idle, rx), asio::use_future);
  tx.send(5);
  ASSERT_EQ(fut.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1u);
  EXPECT_FALSE(idle.is_ready());
  // The queue's cancelled readiness wait left no trace: a later item is still seen.
  int v = 9;
  ASSERT_TRUE(idle.try_send(v));
  EXPECT_EQ(block_on(rt.executor(), first_of(idle, rx)), 0u);
}

}  // namespace
}  // namespace ondrix::runtime
