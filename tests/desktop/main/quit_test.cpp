/*
 * Runs shutdown_downloads against a fake download list and checks its sequence: stop the jobs,
 * count those still running until none is left or the counts run out, then save.
 */
#include "apps/desktop/main/quit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "runtime/runtime.hpp"

namespace ondrix::main {
namespace {

using namespace std::chrono_literals;

// A download list whose jobs stop after `stops_after` counts (never: -1).
struct FakeDownloads {
  // Atomic because the callbacks run on the runtime's threads, and two shutdowns may use the same
  // object at once.
  std::atomic<int> stops{0}, counts{0}, saves{0};
  std::atomic<int> saved_at_count{-1};
  int stops_after = -1;
  // The callbacks capture this, so the object must outlive the shutdown; the tests wait on the
  // future before it goes out of scope.
  ShutdownTarget target() {
    ShutdownTarget t;
    t.stop_all = [this] { ++stops; };
    t.running_count = [this]() -> std::size_t {
      const int n = ++counts;
      // With stops_after at 1, the first count reports 2 jobs and the second 0; at -1 it reports 2
      // each time.
      return stops_after >= 0 && n > stops_after ? 0 : 2;
    };
    t.save = [this] {
      saved_at_count = counts.load();
      ++saves;
    };
    return t;
  }
};

TEST(Shutdown, AJobThatNeverStopsCostsAboutThreeSecondsAndTheListIsSaved) {
  runtime::Runtime rt{2, 1};
  FakeDownloads d;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(rt.executor(), shutdown_downloads(d.target()), asio::use_future).get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.stops, 1);
  EXPECT_EQ(d.counts, 30) << "30 counts, each followed by a 100 ms wait, and no count after the last";
  EXPECT_EQ(d.saves, 1);
  EXPECT_EQ(d.saved_at_count, 30);
  EXPECT_GE(took, 3000ms) << "the 30 waits are never cut short";
}

TEST(Shutdown, EndsAsSoonAsNothingRuns) {
  runtime::Runtime rt{2, 1};
  for (int after : {0, 1, 5}) {
    SCOPED_TRACE(after);
    FakeDownloads d;
    d.stops_after = after;
    asio::co_spawn(rt.executor(), shutdown_downloads(d.target()), asio::use_future).get();
    // With after at 5, five counts still see jobs and the sixth sees none.
    EXPECT_EQ(d.counts, after + 1);
    EXPECT_EQ(d.saves, 1);
  }
}

TEST(Shutdown, TwoRunsAtOnceEachStopWaitAndSave) {
  runtime::Runtime rt{2, 1};
  FakeDownloads d;
  d.stops_after = 6;
  auto a = asio::co_spawn(rt.executor(), shutdown_downloads(d.target()), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), shutdown_downloads(d.target()), asio::use_future);
  a.get();
  b.get();
  // The counts are left unchecked because both runs advance the same counter, and how they share
  // it depends on timing.
  EXPECT_EQ(d.stops, 2);
  EXPECT_EQ(d.saves, 2);
}

}  // namespace
}  // namespace ondrix::main
