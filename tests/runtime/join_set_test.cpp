/*
 * Pins down when JoinSet's operations return and what they hand back. Each test starts a Runtime
 * and uses block_on to run a coroutine that builds a set on its own executor, spawns tasks and
 * then cancels, joins or drops the set. Atomics and watch channels declared in the test body
 * outlive that coroutine and show how far the tasks had got at the moment of interest.
 */
#include "runtime/join_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

// A worker that blocks until cancelled, then needs more asynchronous work (a timer and a
// trip to the blocking pool) before it has really finished.
asio::awaitable<void> slow_to_stop(Runtime* rt, std::atomic<int>* started, std::atomic<int>* finished) {
  // Lets the test hold back its cancel until every worker is really running.
  ++*started;
  // An hour is far beyond the block_on deadline, so in practice only cancellation ends this wait.
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
  }
  // Without this reset the coroutine still counts as cancelled, and the next co_await would throw
  // instead of doing the cleanup work.
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep(20ms);
  // The volatile variable keeps the loop from being optimised away, so the pool thread has real
  // work to do.
  co_await rt->spawn_blocking([] {
    volatile unsigned spin = 0;
    for (unsigned i = 0; i < 2'000'000; ++i) spin = spin + i;
  });
  // Comes last, so a worker is counted only once its whole cleanup is over.
  ++*finished;
}

TEST(JoinSet, CancelReturnsOnlyAfterEveryTaskEnded) {
  Runtime rt(4, 2);
  std::atomic<int> started{0}, finished{0};
  constexpr int kTasks = 8;
  auto at_return = block_on(rt.executor(), [&]() -> asio::awaitable<int> {
    JoinSet<> set(co_await asio::this_coro::executor);
    for (int i = 0; i < kTasks; ++i) set.spawn(slow_to_stop(&rt, &started, &finished));
    while (started.load() < kTasks) co_await sleep(1ms);
    co_await set.cancel();
    // Read straight after cancel() and before anything else is awaited; a worker still cleaning up
    // would leave this below 8.
    const int n = finished.load();
    EXPECT_TRUE(set.empty());
    co_return n;
  }());
  EXPECT_EQ(at_return, kTasks);
}

TEST(JoinSet, CancelStillWaitsWhenItsOwnCallerIsCancelled) {
  Runtime rt(4, 2);
  std::atomic<int> started{0}, finished{0};
  auto at_return = block_on(rt.executor(), [&]() -> asio::awaitable<int> {
    JoinSet<> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i) set.spawn(slow_to_stop(&rt, &started, &finished));
    while (started.load() < 4) co_await sleep(1ms);
    // The timer wins almost at once and cancels the cancel() branch, which must go on
    // waiting for the tasks.
    (void)co_await (set.cancel() || sleep(1ms));
    // The || operator resumes only when both branches have ended. Each worker needs at least 20ms
    // after cancellation and the timer fires after 1ms, so a cancel() that gave up early would
    // leave fewer than 4 here.
    co_return finished.load();
  }());
  EXPECT_EQ(at_return, 4);
}

TEST(JoinSet, CancelReachesTasksThatHaveNotStartedYetAndLaterSpawns) {
  Runtime rt(4, 1);
  auto [tx, rx] = watch_channel<int>(0);
  auto [emptied, later] = block_on(rt.executor(), [&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    // Takes the receiver by value, so each task waits on its own copy held in its coroutine frame.
    auto waits_forever = [](WatchReceiver<int> r) -> asio::awaitable<int> {
      (void)co_await r.changed();  // nobody sends
      co_return 1;
    };
    for (int i = 0; i < 16; ++i) set.spawn(waits_forever(rx));
    co_await set.cancel();  // no task had a chance to run before the request
    const bool empty_after_cancel = set.empty();
    set.spawn(waits_forever(rx));
    asio::steady_timer grace(co_await asio::this_coro::executor, 20ms);
    // Index 0 would mean the new task ended within 20ms, index 1 that it was still waiting when
    // the timer fired.
    auto which = co_await (set.join_next() || grace.async_wait(asio::use_awaitable));
    // Ends the task that is still waiting before the set goes out of scope.
    co_await set.cancel();
    co_return std::pair{empty_after_cancel, which.index()};
  }());
  EXPECT_TRUE(emptied);
  EXPECT_EQ(later, 1u);  // once cancel() has returned, a new task is not cancelled any more
}

TEST(JoinSet, JoinNextYieldsValuesInFinishOrderAndSurfacesExceptions) {
  Runtime rt(4, 1);
  auto [gate_tx, gate_rx] = watch_channel<int>(0);
  auto order = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<std::string>> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    // Each task finishes when the gate reaches its number: 3, then 1, then 2.
    for (int n : {1, 2, 3}) {
      // The lambda object is gone at the end of this statement while its coroutine runs on, so the
      // gate and number go in as parameters, which the coroutine frame keeps; captures would
      // dangle.
      set.spawn([](WatchReceiver<int> g, int me) -> asio::awaitable<int> {
        co_await g.wait_for([me](int v) { return v == me; });
        if (me == 2) throw std::runtime_error("task 2 failed");
        co_return me * 10;
      }(gate_rx, n));
    }
    std::vector<std::string> out;
    // Joining after each send lets the matching task see its number before the next send replaces
    // it, and makes the finish order certain: 3 gives "30", 1 gives "10", 2 gives the exception
    // text.
    for (int step : {3, 1, 2}) {
      gate_tx.send(step);
      auto done = co_await set.join_next();
      if (!done) co_return out;
      try {
        // A task's exception is rethrown here by get(), not by join_next().
        out.push_back(std::to_string(done->get()));
      } catch (const std::runtime_error& e) {
        out.push_back(e.what());
      }
    }
    // With all three results taken, join_next() reports an empty set instead of waiting.
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"30", "10", "task 2 failed"}));
}

TEST(JoinSet, JoinAllWaitsForEveryTaskThenRethrowsTheFirstFailure) {
  Runtime rt(4, 1);
  std::atomic<bool> slow_done{false};
  auto result = block_on(rt.executor(), [&]() -> asio::awaitable<std::string> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    set.spawn([](bool fail) -> asio::awaitable<int> {
      if (fail) throw std::runtime_error("early");
      co_return 0;
    }(true));
    set.spawn([](std::atomic<bool>* flag) -> asio::awaitable<int> {
      // Keeps this task running well after the other has thrown, so a join_all() that rethrew at
      // once would yield "early too soon".
      co_await sleep(30ms);
      *flag = true;
      co_return 1;
    }(&slow_done));
    std::string outcome = "no exception";
    try {
      co_await set.join_all();
    } catch (const std::runtime_error& e) {
      outcome = std::string(e.what()) + (slow_done.load() ? " after all" : " too soon");
    }
    co_return outcome;
  }());
  EXPECT_EQ(result, "early after all");

  auto values = block_on(rt.executor(), []() -> asio::awaitable<std::vector<int>> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) set.spawn([](int v) -> asio::awaitable<int> { co_return v; }(i));
    co_return co_await set.join_all();
  }());
  // Five tasks on four threads may finish in any order, so only the set of values is compared.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(JoinSet, DestructorCancelsTasksStillRunning) {
  Runtime rt(2, 1);
  std::atomic<bool> ended{false};
  auto [tx, rx] = watch_channel<int>(0);
  block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    JoinSet<> set(co_await asio::this_coro::executor);
    set.spawn([](WatchReceiver<int> r, std::atomic<bool>* flag) -> asio::awaitable<void> {
      try {
        (void)co_await r.changed();  // nobody sends
      } catch (const std::system_error&) {
      }
      *flag = true;
    }(rx, &ended));
    // Gives the task time to start and park in changed() before the set is destroyed at the end of
    // this coroutine.
    co_await sleep(5ms);
  }());
  // A destructor cannot await, so the task may still be unwinding when block_on returns. Polling
  // for the flag also keeps it alive until the task has written to it.
  EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace ondrix::runtime
