/*
 * Checks who may hold a SharedGate together, who goes first, and that cancelled waits and moved
 * holds leave the gate usable. The fixture runs everything on one io_context thread: run() drives
 * the test's coroutine, spawn() starts holders beside it, and the holders write to log, whose
 * order is the evidence. settle() lets ready tasks go on, but holders poll their leave flag on a 1
 * ms timer, so after setting a flag the tests sleep instead. The last test uses four threads and
 * looks for overlap with counters.
 */
#include "runtime/shared_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// One thread, so that every step below runs in a known order: a spawned task runs up to
// its first wait before the test's next `settle()` returns.
class SharedGateTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    bool done = false;
    asio::co_spawn(io, steps(&body, &done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns as soon as no work is left, so 10 s is only the limit for a hang. An exception from
    // the steps leaves through this call and reaches the test.
    io.run_for(10s);
    ASSERT_TRUE(done) << "the steps did not finish";
  }
  // Takes pointers because body and done live in run(), which stays on the stack while the
  // io_context runs; a lambda coroutine uses its captures through the closure, so that must stay
  // alive.
  template <class F>
  static asio::awaitable<void> steps(F* body, bool* done) {
    co_await (*body)();
    *done = true;
  }
  // Lets every task that is ready run until it waits.
  static asio::awaitable<void> settle() {
    // Each post goes behind the handlers already queued, and the further rounds also cover
    // handlers queued by those.
    for (int i = 0; i < 8; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // A task that takes the gate, notes it, and holds it until `leave` is set.
  asio::awaitable<void> holder(bool exclusive, std::string name, const bool& leave) {
    // leave refers to a flag in the test body, so the body must set it and wait for this task
    // before it ends.
    std::optional<SharedGate::Hold> hold;
    if (exclusive) {
      hold.emplace(co_await gate.exclusive());
    } else {
      hold.emplace(co_await gate.shared());
    }
    log.push_back(name + " in");
    while (!leave) co_await sleep(1ms);
    // The hold is given back only when hold is destroyed after this line, so the next task's "in"
    // cannot come before this "out".
    log.push_back(name + " out");
  }
  void spawn(bool exclusive, std::string name, const bool& leave) {
    asio::co_spawn(io, holder(exclusive, std::move(name), leave), asio::detached);
  }

  asio::io_context io;
  SharedGate gate;
  Log log;
};

TEST_F(SharedGateTest, SharedHoldersShareAndAWaitingExclusiveHoldsNewOnesBack) {
  run([&]() -> asio::awaitable<void> {
    auto a = co_await gate.shared();
    auto b = co_await gate.shared();  // beside a, at once
    bool writer_leaves = false, late_leaves = false;
    spawn(true, "writer", writer_leaves);
    co_await settle();
    spawn(false, "late", late_leaves);
    co_await settle();
    EXPECT_EQ(log, Log{}) << "the writer waits for both, the late reader for the writer";

    a.release();
    co_await settle();
    EXPECT_EQ(log, Log{}) << "b still holds";
    b.release();
    co_await settle();
    EXPECT_EQ(log, Log{"writer in"}) << "the writer goes first, as the last holder leaves";

    writer_leaves = true;
    co_await sleep(20ms);
    EXPECT_EQ(log, (Log{"writer in", "writer out", "late in"}));
    late_leaves = true;
    co_await sleep(20ms);
    auto again = co_await gate.exclusive();  // every hold was given back
    EXPECT_TRUE(again.exclusive());
  });
}

TEST_F(SharedGateTest, AnExclusiveHoldKeepsEveryoneOutAndLetsAllWaitingSharedOnesIn) {
  run([&]() -> asio::awaitable<void> {
    auto sole = co_await gate.exclusive();
    bool readers_leave = false, writer_leaves = false;
    spawn(false, "r1", readers_leave);
    spawn(false, "r2", readers_leave);
    // Queued behind r1 and r2, yet let in before them.
    spawn(true, "w2", writer_leaves);
    co_await settle();
    EXPECT_EQ(log, Log{});
    sole.release();
    co_await settle();
    EXPECT_EQ(log, Log{"w2 in"}) << "a waiting exclusive goes before the shared ones";
    writer_leaves = true;
    co_await sleep(20ms);
    EXPECT_EQ(log, (Log{"w2 in", "w2 out", "r1 in", "r2 in"})) << "both at once";
    readers_leave = true;
    co_await sleep(20ms);
  });
}

TEST_F(SharedGateTest, CancelledWaitsTakeNothing) {
  run([&]() -> asio::awaitable<void> {
    std::optional<SharedGate::Hold> held = co_await gate.shared();
    // An exclusive wait that gives up no longer holds the late reader back.
    bool late_leaves = false;
    auto gives_up = [&]() -> asio::awaitable<void> {
      auto r = co_await (gate.exclusive() || sleep(30ms));
      log.push_back(r.index() == 1 ? "writer gave up" : "writer in");
    };
    asio::co_spawn(io, gives_up(), asio::detached);
    co_await settle();
    spawn(false, "late", late_leaves);
    co_await settle();
    EXPECT_EQ(log, Log{});
    co_await sleep(60ms);
    EXPECT_EQ(log, (Log{"writer gave up", "late in"})) << "while the first reader still holds";
    late_leaves = true;
    held.reset();
    co_await sleep(20ms);

    // A shared wait that gives up is no holder: the next exclusive comes in at once.
    auto sole = co_await gate.exclusive();
    auto waited = co_await (gate.shared() || sleep(20ms));
    EXPECT_EQ(waited.index(), 1u);
    sole.release();
    // If the cancelled wait still counted as a holder this would block; the 1 s timer turns that
    // into a failed check.
    auto next = co_await (gate.exclusive() || sleep(1s));
    EXPECT_EQ(next.index(), 0u);
  });
}

TEST(SharedGate, HoldsMovedAndReleasedOnAnyThreadKeepTheRule) {
  Runtime rt(4, 1);
  SharedGate gate;
  std::atomic<int> shared{0}, exclusive{0}, broken{0};
  constexpr int kReaders = 8, kWriters = 2, kRounds = 200;
  auto reader = [](SharedGate g, std::atomic<int>* s, std::atomic<int>* x,
                   std::atomic<int>* bad) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      SharedGate::Hold h = co_await g.shared();
      ++*s;
      if (x->load() != 0) ++*bad;
      // Suspending with the hold taken gives other coroutines a chance to overlap, and the rest
      // may run on another thread.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Lowered before the hold is given back; otherwise a writer let in at once could still see
      // the old count.
      --*s;
      SharedGate::Hold moved = std::move(h);  // the moved-from hold gives nothing back
    }
  };
  auto writer = [](SharedGate g, std::atomic<int>* s, std::atomic<int>* x,
                   std::atomic<int>* bad) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds / 4; ++i) {
      auto h = co_await g.exclusive();
      // Raising exclusive to anything but 1 means a second writer is inside.
      if (++*x != 1 || s->load() != 0) ++*bad;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --*x;
    }
  };
  std::atomic<int> left{kReaders + kWriters};
  const auto counted = [&left](asio::awaitable<void> task) -> asio::awaitable<void> {
    // The task's holds are gone before left drops, so left == 0 means that the counters are final.
    co_await std::move(task);
    --left;
  };
  for (int i = 0; i < kReaders; ++i)
    asio::co_spawn(rt.executor(), counted(reader(gate, &shared, &exclusive, &broken)),
                   asio::detached);
  for (int i = 0; i < kWriters; ++i)
    asio::co_spawn(rt.executor(), counted(writer(gate, &shared, &exclusive, &broken)),
                   asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return left.load() == 0; }));
  EXPECT_EQ(broken.load(), 0);
  // An exclusive hold is granted only if every earlier hold was given back.
  auto last = testing::block_on(rt.executor(), [](SharedGate g) -> asio::awaitable<bool> {
    auto h = co_await g.exclusive();
    co_return h.exclusive();
  }(gate));
  EXPECT_TRUE(last);
}

}  // namespace
}  // namespace ondrix::runtime
