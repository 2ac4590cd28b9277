/*
 * Moves real files with move_file and move_to_free_name, inside one sandbox folder and onto a
 * second file system, and checks both the returned result and what is left on disk. A test writes
 * its source and any occupied target first, then drives the coroutine through run(), which blocks
 * on the future that spawn() returns. The concurrency test holds on to those futures instead, so
 * that its moves overlap. The checks compare file contents as well as names, because a move that
 * overwrote another file would still return a plausible path.
 */
#include "apps/desktop/manager/move.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>

#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::files {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// co_spawn needs a default-constructible result; Result has none.
template <class T>
std::future<std::optional<T>> spawn(runtime::Runtime& rt, asio::awaitable<T> task) {
  // The task goes in as a parameter of the lambda, not as a capture: a coroutine keeps its
  // parameters in its own frame, whereas captures would die with the temporary lambda before the
  // first resume.
  return asio::co_spawn(
      rt.executor(),
      [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); }(std::move(task)),
      asio::use_future);
}

// Blocks the calling thread until the task is done, so it must not be called from a thread of rt
// that the task needs. An exception from the task is rethrown by get(); otherwise the optional
// holds a value and can be dereferenced.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
  return std::move(*spawn(rt, std::move(task)).get());
}

// A folder on another file system (tmpfs), so that rename() cannot cross into it.
struct OtherVolume {
  fs::path path;
  OtherVolume() {
    // mkdtemp writes the chosen name over the X's, hence a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/dev/shm/ondrix-move-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp /dev/shm");
    path = tmpl;
  }
  ~OtherVolume() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which matters
    // in a destructor that may run while a failed test unwinds.
    fs::remove_all(path, ec);
  }
};

// Whether `other` lies on another file system than `here`: without that the copy
// across volumes is never taken and the tests below would prove nothing.
::testing::AssertionResult on_another_file_system(const fs::path& here, const fs::path& other) {
  struct stat a = {};
  struct stat b = {};
  if (::stat(here.c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0)
    return ::testing::AssertionFailure() << "cannot stat " << here << " or " << other;
  // st_dev identifies the file system holding a path; equal values mean that rename() could do the
  // move directly.
  if (a.st_dev == b.st_dev)
    return ::testing::AssertionFailure()
           << other << " is on the file system of " << here << ": no move across volumes to test";
  return ::testing::AssertionSuccess();
}

// gtest builds a new fixture for each test, so neither the runtime nor the files in the sandbox
// carry over from one test to the next.
class Move : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 4};
  Sandbox box{"ondrix-move"};
};

TEST_F(Move, FreeNameIsNumberedBeforeTheExtension) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string expected;
  };
  // The number goes before the last extension only: "archive.tar.gz" splits into "archive.tar" and
  // ".gz". A leading dot starts no extension, so ".bashrc" is numbered at its end. In the first
  // case both the plain name and (1) are taken, which leads to (2); in the last one nothing is
  // taken and the name stays as it is.
  const std::vector<Case> cases{
      {{"video.mp4", "video (1).mp4"}, "video.mp4", "video (2).mp4"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"README"}, "README", "README (1)"},
      {{}, "new.txt", "new.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder of its own for each case, or names left by an earlier case would shift the numbers
    // expected here.
    const fs::path folder = box.make_dir("case" + std::to_string(n++));
    for (const auto& e : c.existing) box.write_file(folder / e, "old");
    const fs::path src = box.write_file("src/" + c.name, "new");
    auto moved = run(rt, move_to_free_name(rt.blocking_pool(), src, folder, c.name));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, folder / c.expected);
    EXPECT_EQ(box.read_file(*moved), "new");
    for (const auto& e : c.existing) EXPECT_EQ(box.read_file(folder / e), "old") << e;
    EXPECT_FALSE(fs::exists(src));
  }
}

// A folder that the system reads other than its text says (a NUL cuts it short at an
// existing file) has every name taken: the search ends with an error, the file stays.
// A folder whose text the system reads otherwise (up to a NUL) is refused before any
// search: every name of it would seem taken.
TEST_F(Move, AFolderTheSystemReadsOtherwiseEndsWithAnError) {
  box.write_file("taken", "someone's");
  // The explicit length 9 keeps the NUL and the eight characters after it; without it the string
  // would be empty. Read as a C string, the folder ends at "taken", which is a file.
  const fs::path folder = (box / "taken").string() + std::string("\0/../free", 9);
  const fs::path src = box.write_file("w/a.desktop", "new");
  auto moved = run(rt, move_to_free_name(rt.blocking_pool(), src, folder, "a.desktop"));
  ASSERT_FALSE(moved) << *moved;
  EXPECT_EQ(moved.error(), std::errc::invalid_argument);
  EXPECT_EQ(box.read_file(src), "new");
  EXPECT_EQ(box.read_file("taken"), "someone's");
}

TEST_F(Move, CreatesAMissingTargetFolder) {
  const fs::path src = box.write_file("w/song.mp3", "la");
  // None of the three folders Music, new and deeper exists yet, so the move has to create the
  // whole chain.
  const fs::path to = box / "Music/new/deeper/song.mp3";
  auto r = run(rt, move_file(rt.blocking_pool(), src, to));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(box.read_file(to), "la");
}

// move_file takes the target name literally: where move_to_free_name would go on to a number, it
// fails with file_exists and leaves both files as they were.
TEST_F(Move, NeverReplacesAnExistingTarget) {
  const fs::path src = box.write_file("w/a.bin", "fresh");
  const fs::path to = box.write_file("t/a.bin", "precious");
  auto r = run(rt, move_file(rt.blocking_pool(), src, to));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(box.read_file(to), "precious");
  EXPECT_EQ(box.read_file(src), "fresh");
}

TEST_F(Move, CopiesAcrossVolumesWithoutLeavingTheTemporaryCopy) {
  OtherVolume other;
  ASSERT_TRUE(on_another_file_system(box.path(), other.path));
  const std::string data(3 << 20, 'x');
  const fs::path src = box.write_file("w/big.iso", data);
  // The mode is set explicitly so that the check at the end compares with a known value and not
  // with whatever the umask gave the source.
  fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write);
  auto moved = run(rt, move_to_free_name(rt.blocking_pool(), src, other.path, "big.iso"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, other.path / "big.iso");
  EXPECT_EQ(testing::read_whole_file(*moved), data);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(other.path / "big.iso.ondrix-copie"));
  EXPECT_EQ(fs::status(*moved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The name "f.txt" itself is free here, but its temporary name is occupied. The move treats that
// as a taken name and goes on to "f (1).txt", leaving the foreign file untouched.
TEST_F(Move, StaleTemporaryCopyIsNotOverwritten) {
  OtherVolume other;
  ASSERT_TRUE(on_another_file_system(box.path(), other.path));
  {
    std::ofstream(other.path / "f.txt.ondrix-copie") << "someone else's";
  }
  const fs::path src = box.write_file("w/f.txt", "mine");
  auto moved = run(rt, move_to_free_name(rt.blocking_pool(), src, other.path, "f.txt"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, other.path / "f (1).txt");
  EXPECT_EQ(testing::read_whole_file(*moved), "mine");
  EXPECT_EQ(testing::read_whole_file(other.path / "f.txt.ondrix-copie"), "someone else's");
}

// Many downloads of one name finishing together: each keeps its own file.
TEST_F(Move, SimultaneousMovesOfOneNameAllSurvive) {
  for (bool cross_volume : {false, true}) {
    OtherVolume other;
    if (cross_volume) {
      ASSERT_TRUE(on_another_file_system(box.path(), other.path));
    }
    const fs::path folder = cross_volume ? other.path : box.make_dir("same");
    constexpr int kCount = 12;
    // The moves are started in one loop and awaited in another; waiting inside the first loop
    // would run them one after the other and test no race.
    std::vector<std::future<std::optional<Result<fs::path, std::error_code>>>> moves;
    for (int i = 0; i < kCount; ++i) {
      const fs::path src = box.write_file("w" + std::to_string(i) + "/clip.mp4", "content " + std::to_string(i));
      moves.push_back(spawn(rt, move_to_free_name(rt.blocking_pool(), src, folder, "clip.mp4")));
    }
    std::set<std::string> contents;
    std::set<fs::path> targets;
    for (auto& f : moves) {
      // get() empties the future, so the result is taken out once and used from the local copy.
      auto r = *f.get();
      ASSERT_TRUE(r) << r.error().message();
      targets.insert(*r);
      contents.insert(testing::read_whole_file(*r));
    }
    // Sets drop duplicates: twelve targets mean that no name was given out twice, and twelve
    // contents mean that no file was replaced by another's data.
    EXPECT_EQ(targets.size(), static_cast<std::size_t>(kCount)) << "cross volume " << cross_volume;
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kCount)) << "cross volume " << cross_volume;
  }
}

}  // namespace
}  // namespace ondrix::files
