/*
 * Checks the life of a Sandbox across scopes, moves and a fork, then the two polling helpers
 * wait_until and run_until. The folder tests keep a copy of the path beyond the object's scope and
 * look at the disk afterwards.
 */
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/wait.hpp"

namespace ondrix::testing {
namespace {

namespace fs = std::filesystem;

TEST(Sandbox, UniqueFolderRemovedWithEverythingInside) {
  fs::path kept;
  {
    Sandbox a("ondrix-sbx");
    Sandbox b("ondrix-sbx");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("ondrix-sbx-", 0), 0u);
    // The explicit length of 4 keeps the zero byte inside; without it the string would end after
    // "a".
    const std::string binary("a\0b\xff", 4);
    const fs::path file = a.write_file("deep/er/file.bin", binary);
    EXPECT_EQ(file, a / "deep/er/file.bin");
    EXPECT_EQ(a.read_file("deep/er/file.bin"), binary);
    EXPECT_TRUE(a.exists("deep/er"));
    // A read-only folder with content inside must not stop the clean-up.
    a.make_dir("locked/inner");
    a.write_file("locked/inner/x", "x");
    // Without write permission on "locked", an ordinary user cannot remove "inner", so the
    // destructor's first attempt fails and its repair step is needed.
    fs::permissions(a / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Sandbox, MoveTransfersOwnership) {
  fs::path path;
  {
    Sandbox outer;
    {
      Sandbox inner;
      path = inner.path();
      // The folder `outer` made for itself is removed here, and it takes over the one of `inner`.
      outer = std::move(inner);
    }
    EXPECT_TRUE(fs::exists(path));  // the moved-from object removed nothing
    EXPECT_EQ(outer.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(read_whole_file(path / "missing"), std::runtime_error);
}

// The move inside the child carries the parent's process id along, so the destructor there sees a
// different process and keeps the folder. The parent waits for the child before it looks at the
// file.
TEST(Sandbox, ForkedChildLeavesTheParentsFolder) {
  Sandbox box;
  box.write_file("keep.txt", "kept");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    { Sandbox copy(std::move(box)); }  // destroyed in the child
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(box.read_file("keep.txt"), "kept");
}

TEST(Wait, ReturnsWhenTheConditionHoldsOrAtTheDeadline) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(wait_until([&] { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(wait_until([] { return false; }, std::chrono::milliseconds(20)));
  int polls = 0;
  EXPECT_TRUE(wait_until([&] { return ++polls == 3; }, std::chrono::seconds(5)));
  // Exactly 3 shows that polling stops at the first true and does not evaluate the condition
  // again.
  EXPECT_EQ(polls, 3);
}

// A minimal loop with the members run_until needs.
struct CountingLoop {
  // Grows only through run_for, so the condition below can come true only if run_until drives the
  // loop.
  int runs = 0;
  bool stopped() const { return false; }
  void restart() {}
  template <class D>
  void run_for(D) { ++runs; }
};

TEST(Wait, RunUntilDrivesTheLoopBetweenPolls) {
  CountingLoop loop;
  EXPECT_TRUE(run_until(loop, [&] { return loop.runs >= 4; }));
  // Four runs and no fifth: the condition is checked after each run.
  EXPECT_EQ(loop.runs, 4);
  EXPECT_FALSE(run_until(loop, [] { return false; }, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace ondrix::testing
