// The installer program of a release, packed with stand-in programs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "apps/desktop/update/installer_format.hpp"
#include "base/json.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace ondrix {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes argv[0] as a path, without a search in PATH. The child gets this process's environment as
// it is now, so a setenv in a test reaches the installer. Gives -1 when nothing was started.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args = ondrix::testing::c_strings(argv);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Death by a signal and a failed wait both give -1, so a check for "not 0" counts them as failures
// too.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own sandbox with an install folder that holds two old programs, recognisable
// by their text.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    target = box.make_dir("install");
    box.write_file("install/ondrix-desktop", "old desktop");
    box.write_file("install/ondrix-host", "old host");
    // No part of a release: it shows that an install leaves other files alone.
    box.write_file("install/notes.txt", "kept");
  }
  // Returns only when the installer has ended, with its exit code. With 0 the --wait-pid option is
  // left out altogether.
  int install(pid_t wait_for = 0) {
    std::vector<std::string> argv = {ONDRIX_FAKE_RELEASE, "--passive", "--target", target.string()};
    if (wait_for > 0) argv.insert(argv.end(), {"--wait-pid", std::to_string(wait_for)});
    return wait_exit(spawn(argv));
  }
  // Sorted because a directory is listed in no fixed order. Comparing the complete list also
  // catches temporary files left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::Sandbox box;
  fs::path target;
};

TEST_F(Installer, ReplacesTheProgramsAfterThePidEndedAndStartsTheNewOne) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t old_program = spawn({"/bin/sleep", "0.6"});
  ASSERT_GT(old_program, 0);
  // Reaped only after the installer ended: an ended but unreaped pid counts as ended.
  std::thread reaper([&] { wait_exit(old_program); });
  ASSERT_EQ(install(old_program), 0);
  // The old program sleeps 600 ms and was started after the clock was read, so an installer that
  // waits cannot be done before that; 50 ms are left as slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
  reaper.join();

  EXPECT_EQ(read_file(target / "ondrix-desktop"), read_file(ONDRIX_FAKE_DESKTOP));
  EXPECT_EQ(read_file(target / "ondrix-host"), read_file(ONDRIX_FAKE_HOST));
  EXPECT_EQ(read_file(target / "notes.txt"), "kept");
  EXPECT_EQ(fs::status(target / "ondrix-desktop").permissions() & fs::perms::mask,
            fs::status(ONDRIX_FAKE_DESKTOP).permissions() & fs::perms::mask);
  // The new program runs on its own after the installer has ended, so its record may come later.
  // It appears by a rename and can be parsed as soon as it exists.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(target / "started.json"); }));
  const json::Value record = json::Value::parse(read_file(target / "started.json"));
  // Only the program's own path is passed on, none of the installer's options.
  EXPECT_EQ(record["argc"], 1);
  EXPECT_EQ(record["argv0"], (target / "ondrix-desktop").string());
  EXPECT_EQ(record["session_leader"], true);
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "ondrix-desktop", "ondrix-host", "started.json"}));
}

TEST_F(Installer, RefusesATargetThatIsNotTheUsers) {
  // Root may write everywhere, so as root the folder is given to another user id. Without root
  // chown is not allowed, and a folder of the system takes its place.
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(target.c_str(), 65534, 65534));
  } else {
    target = "/";  // the system's, never ours
  }
  EXPECT_NE(install(), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(target.c_str(), 0, 0));
    EXPECT_EQ(read_file(target / "ondrix-desktop"), "old desktop");
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "ondrix-desktop", "ondrix-host"}));
  }
}

TEST_F(Installer, AFailedReplacementLeavesTheOldProgramsInPlace) {
  // A folder where a program goes: the rename over it fails after the first program.
  fs::remove(target / "ondrix-host");
  // Makes ondrix-host a folder with something in it, which a rename of a file cannot replace.
  box.write_file("install/ondrix-host/inside", "x");
  EXPECT_NE(install(), 0);
  // The old text must be back even though this program's turn came before the one that failed.
  EXPECT_EQ(read_file(target / "ondrix-desktop"), "old desktop");
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "ondrix-desktop", "ondrix-host"}));
  // No pid was given to wait for here, and nothing is started after the failure; in the full-disk
  // test below, which gives one, the old program is started again.
  EXPECT_FALSE(fs::exists(target / "started.json"));
}

// The updater stages the release as <data>/ondrix/update-XXXXXX/ondrix-update.run: it
// goes once it has run, whether it succeeded or not; a copy elsewhere stays.
// The old program has ended for the installer: when the new files cannot be written (a
// full disk), the old program runs again, told why, and the reason is in the data
// folder's update.log.
TEST_F(Installer, AFailureOnAFullDiskStartsTheOldProgramAgainWithTheReason) {
  // Lies under the folder that XDG_CONFIG_HOME names below, which is where the installer is
  // expected to write update.log.
  const fs::path data = box.make_dir("config/ondrix");
  // The disk gets the program's whole 4096-byte blocks plus four. For 10000 bytes that is 2 + 4 =
  // 6 blocks: the old desktop takes 3 and the old host 1, and the 2 left cannot hold another
  // 3-block desktop, but do hold the small record.
  const auto desktop_size = fs::file_size(ONDRIX_FAKE_DESKTOP);
  // Room for the old programs and the started record, not for a staged new program.
  testing::SmallDisk disk(target, (desktop_size / 4096 + 4) * 4096);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.why_not();
  fs::copy_file(ONDRIX_FAKE_DESKTOP, target / "ondrix-desktop");
  fs::permissions(target / "ondrix-desktop", fs::perms::owner_all, fs::perm_options::replace);
  box.write_file("install/ondrix-host", "old host");

  ::setenv("XDG_CONFIG_HOME", (box.path() / "config").c_str(), 1);
  const pid_t old_program = spawn({"/bin/sleep", "0.2"});
  ASSERT_GT(old_program, 0);
  std::thread reaper([&] { wait_exit(old_program); });
  const int code = install(old_program);
  reaper.join();
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_NE(code, 0);

  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(target / "started.json"); }))
      << "nothing runs after the failed update";
  const json::Value record = json::Value::parse(read_file(target / "started.json"));
  EXPECT_EQ(record["argv0"], (target / "ondrix-desktop").string());
  ASSERT_TRUE(record["update_failed"].is_string());
  const std::string reason = record["update_failed"].get<std::string>();
  EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
  // The same reason for the program to tell in its language: a write into the folder.
  ASSERT_TRUE(record["update_failed_reason"].is_string());
  const auto told = update::installer::read_reason(record["update_failed_reason"].get<std::string>());
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, "write");
  // The slash makes sure that the path lies inside the folder and is not the folder itself or a
  // sibling with a longer name.
  EXPECT_EQ(told->path.rfind(target.string() + "/", 0), 0u) << told->path;
  EXPECT_EQ(told->error, "No space left on device");
  const std::string log = read_file(data / "update.log");
  // The log must hold the very text that the restarted program was given, as one complete line.
  EXPECT_NE(log.find("ondrix installer: " + reason + "\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(target / "ondrix-host"), "old host");
  EXPECT_EQ(names(), (std::vector<std::string>{"ondrix-desktop", "ondrix-host", "started.json"}))
      << "a staged copy was left behind";
}

TEST_F(Installer, TheStagedCopyRemovesItselfAndItsFolder) {
  // Puts the release into a folder of the given name, with both open to the owner only. Only the
  // place differs between the cases, and it decides whether the copy removes itself.
  auto staged_copy = [&](const std::string& folder) {
    const fs::path dir = box.path() / folder;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = dir / "ondrix-update.run";
    fs::copy_file(ONDRIX_FAKE_RELEASE, file);
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
    return file;
  };
  auto run = [&](const fs::path& file, const fs::path& into) {
    return wait_exit(spawn({file.string(), "--passive", "--target", into.string()}));
  };
  {
    SCOPED_TRACE("a successful install");
    const fs::path file = staged_copy("data/ondrix/update-Ab12Cd");
    ASSERT_EQ(run(file, target), 0);
    EXPECT_FALSE(fs::exists(file.parent_path()));
    // Only the update folder goes; its parent stays.
    EXPECT_TRUE(fs::is_directory(box.path() / "data/ondrix"));
    EXPECT_EQ(read_file(target / "ondrix-host"), read_file(ONDRIX_FAKE_HOST));
  }
  {
    SCOPED_TRACE("a failed install");
    const fs::path file = staged_copy("data/ondrix/update-Ef34Gh");
    // A target that does not exist makes the install fail, and the copy must still clean up after
    // itself.
    EXPECT_NE(run(file, box.path() / "no-such-folder"), 0);
    EXPECT_FALSE(fs::exists(file.parent_path()));
  }
  {
    SCOPED_TRACE("not the updater's folder");
    // The first has the right parent but the wrong name, the second the right name but the wrong
    // parent: both must match before anything is removed.
    for (const std::string folder : {"data/ondrix/elsewhere", "data/other/update-Ij56Kl"}) {
      const fs::path file = staged_copy(folder);
      EXPECT_EQ(run(file, target), 0);
      EXPECT_TRUE(fs::exists(file)) << folder;
    }
  }
  {
    SCOPED_TRACE("something else put in the folder stays, with the folder");
    const fs::path file = staged_copy("data/ondrix/update-Mn78Op");
    box.write_file("data/ondrix/update-Mn78Op/keep", "x");
    EXPECT_EQ(run(file, target), 0);
    // The copy still removes its own file, but a folder that is not empty is left with its
    // content.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.parent_path() / "keep"));
  }
}

TEST_F(Installer, RefusesBadArguments) {
  EXPECT_NE(wait_exit(spawn({ONDRIX_FAKE_RELEASE, "--passive"})), 0);
  // A valid release with a relative target: the path has to be absolute.
  EXPECT_NE(wait_exit(spawn({ONDRIX_FAKE_RELEASE, "--target", "relative"})), 0);
  EXPECT_NE(wait_exit(spawn({ONDRIX_FAKE_RELEASE, "--target", target.string(), "--wait-pid", "x"})), 0);
  EXPECT_NE(wait_exit(spawn({ONDRIX_FAKE_INSTALLER_PROGRAM, "--target", target.string()})), 0);  // no payload
  // None of the four calls may have touched the programs, above all the last two, which name the
  // real folder.
  EXPECT_EQ(read_file(target / "ondrix-desktop"), "old desktop");
}

}  // namespace
}  // namespace ondrix
