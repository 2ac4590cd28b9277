/*
 * Checks which threads Runtime runs work on, how spawn_blocking hands back results, and that
 * stop() can be repeated. The tests post handlers or await coroutines on the runtime's executor,
 * and judge by the thread ids, values and exceptions that come back to the test thread.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using testing::block_on;

TEST(Runtime, RunsHandlersOnSeveralThreadsAtOnce) {
  Runtime rt(4, 1);
  // Four handlers that each wait for all four to be running can only finish when the
  // pool really runs them in parallel.
  std::latch all_running(4);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    asio::post(rt.executor(), [&] {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      // Outside the lock: a handler waiting here with m held would keep the others from ever
      // arriving.
      all_running.arrive_and_wait();
      ++done;
    });
  }
  // Each handler raises done last, so at 4 all inserts are finished and ids can be read without
  // the lock.
  ASSERT_TRUE(testing::eventually([&] { return done.load() == 4; }));
  EXPECT_EQ(ids.size(), 4u);
}

TEST(Runtime, SpawnBlockingRunsOffTheRuntimeThreadsAndResumesOnThem) {
  Runtime rt(1, 2);
  auto ids = block_on(rt.executor(), [&]() -> asio::awaitable<std::array<std::thread::id, 3>> {
    const auto before = std::this_thread::get_id();
    const auto inside = co_await rt.spawn_blocking([] { return std::this_thread::get_id(); });
    const auto after = std::this_thread::get_id();
    co_return std::array{before, inside, after};
  }());
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);  // one runtime thread: resuming elsewhere would be a bug
}

TEST(Runtime, SpawnBlockingCarriesValuesAndExceptions) {
  Runtime rt(2, 2);
  EXPECT_EQ(block_on(rt.executor(), rt.spawn_blocking([] { return std::string("done"); })), "done");
  EXPECT_THROW(block_on(rt.executor(), rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
  int side = 0;
  // A callable that returns nothing is a case of its own. side is read only after block_on has
  // returned, when the write is done.
  block_on(rt.executor(), rt.spawn_blocking([&] { side = 7; }));
  EXPECT_EQ(side, 7);
  EXPECT_THROW(block_on(rt.executor(), rt.spawn_blocking([] { throw std::logic_error("void boom"); })),
               std::logic_error);
}

TEST(Runtime, StopJoinsAndIsIdempotent) {
  Runtime rt(2, 1);
  std::atomic<bool> ran{false};
  asio::post(rt.executor(), [&] { ran = true; });
  ASSERT_TRUE(testing::eventually([&] { return ran.load(); }));
  rt.stop();
  rt.stop();
  EXPECT_TRUE(rt.io().stopped());
}

}  // namespace
}  // namespace ondrix::runtime
