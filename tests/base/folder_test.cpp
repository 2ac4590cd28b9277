// Folders opened once: links on the way, another account's links in a shared folder,
// and what is made, renamed and removed through a folder whose name was swapped.
#include "base/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/other_account.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::folder {
namespace {

namespace fs = std::filesystem;

bool same_folder(const Folder& f, const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && identity_of(f.fd()) == Identity{st.st_dev, st.st_ino};
}

class FolderTest : public ::testing::Test {
 protected:
  testing::Sandbox box{"ondrix-folder"};
};

TEST_F(FolderTest, OpensAndMakesFoldersFollowingTheUsersOwnLinks) {
  const fs::path real = box.make_dir("real/inner");
  fs::create_symlink(real, box / "absolute");
  fs::create_symlink("real/inner", box / "relative");
  fs::create_symlink("relative", box / "chained");
  fs::create_symlink("loop", box / "loop");
  box.write_file("file", "x");
  struct Case {
    const char* path;
    bool create;
    std::error_code refused;  // empty: opens `real` (or the made folder)
  };
  const Case cases[] = {
      {"absolute", false, {}},
      {"relative", false, {}},
      {"chained", false, {}},
      {"real/inner/../inner", false, {}},
      {"missing", false, std::make_error_code(std::errc::no_such_file_or_directory)},
      {"file", false, std::make_error_code(std::errc::not_a_directory)},
      {"file/below", true, std::make_error_code(std::errc::not_a_directory)},
      {"loop", false, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"relative/made/deeper", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open(box / c.path, c.create);
    if (c.refused) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.refused);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(same_folder(*opened, c.create ? real / "made/deeper" : real));
    EXPECT_EQ(opened->path(), box / c.path);
    EXPECT_TRUE(same_folder(*opened, opened->through()));
  }
}

// A shared folder (0777): the other account's link there is never followed, on the way
// or at the end; a link of this user there still is.
TEST_F(FolderTest, AnotherAccountsLinkInASharedFolderIsRefused) {
  if (auto why = testing::no_other_account()) GTEST_SKIP() << *why;
  const fs::path shared = box.make_dir("shared");
  const fs::path target = box.make_dir("target");
  ASSERT_EQ(::chmod(box.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string planted = (shared / "planted").string();
  const std::string to = target.string();
  ASSERT_TRUE(
      testing::as_other_account([&] { return ::symlink(to.c_str(), planted.c_str()) == 0; }));
  fs::create_symlink(target, shared / "own");
  for (const char* through : {"planted", "planted/below"}) {
    SCOPED_TRACE(through);
    auto opened = open(shared / through, /*create=*/true);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  EXPECT_FALSE(fs::exists(target / "below"));
  auto own = open(shared / "own");
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(same_folder(*own, target));
}

// The name swapped for a link after the open: what is made, renamed and removed stays
// in the folder opened, and the removal never reaches the link's target.
TEST_F(FolderTest, WorkThroughAnOpenFolderStaysThereWhenItsNameIsSwapped) {
  auto parent = open(box.path());
  ASSERT_TRUE(parent.ok());
  auto work = make_in(*parent, "work", 0700);
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(make_in(*parent, "work", 0700).error(), std::make_error_code(std::errc::file_exists));
  const fs::path victim = box.make_dir("victim");
  box.write_file("victim/keep", "the user's");
  fs::rename(box / "work", box / "moved");
  fs::create_symlink(victim, box / "work");

  {
    std::ofstream(work->through() / "a") << "a";
    UniqueFd fd(::openat(work->fd(), "b", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
  }
  ASSERT_EQ(rename_noreplace_at(work->fd(), "a", work->fd(), "c"), 0);
  EXPECT_EQ(rename_noreplace_at(work->fd(), "b", work->fd(), "c"), -1);
  EXPECT_EQ(errno, EEXIST);
  fs::create_directory(box / "moved/sub");
  fs::create_symlink(victim, box / "moved/sub/link");
  EXPECT_TRUE(fs::exists(box / "moved/b"));
  EXPECT_TRUE(fs::exists(box / "moved/c"));

  // Through its descriptor it is still the folder opened.
  auto again = open(work->through());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(same_folder(*again, box / "moved"));

  // The name now holds the link: the folder is emptied, the link and its target stay.
  EXPECT_FALSE(remove_tree(*parent, "work", *work));
  EXPECT_TRUE(fs::is_empty(box / "moved"));
  EXPECT_TRUE(fs::is_symlink(box / "work"));
  EXPECT_EQ(box.read_file("victim/keep"), "the user's");
  // Under its own name it goes whole.
  auto moved = open_in(*parent, "moved");
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(remove_tree(*parent, "moved", *moved));
  EXPECT_FALSE(fs::exists(box / "moved"));
  EXPECT_EQ(open_in(*parent, "work").error(), std::make_error_code(std::errc::not_a_directory))
      << "a link followed";
}

}  // namespace
}  // namespace ondrix::folder
