/*
 * Starts real programs through run_process and Process::spawn and checks both the reported outcome
 * and what is left of the processes afterwards. Most tests fill a ProcessOptions, often with
 * shell(), and pass it to the fixture's run(), which blocks until the coroutine has finished on
 * the fixture's runtime. A failed start or an expired time limit comes back as an error, while a
 * non-zero exit or a death by signal is still an ok result. The tests about killing learn process
 * ids from the handle or from a file the script writes, then check that those processes are gone.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
namespace fs = std::filesystem;

ProcessOptions shell(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  o.stdout_mode = Stdio::Capture;
  o.stderr_mode = Stdio::Capture;
  return o;
}

// Gone, or a zombie waiting for a reaper that is not us (a killed, re-parented grandchild
// stays a zombie in containers whose first process never reaps).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may hold spaces or ')' itself, so the search runs
  // from the right. In "12 (a) b) Z 1" the last ')' is at index 8 and the state at index 10.
  const auto close_paren = line.rfind(')');
  // A process that vanishes between the open and the read leaves an empty line, which counts as
  // ended too.
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return true;
  const char state = line[close_paren + 2];
  return state == 'Z' || state == 'X';
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ondrix-process-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessResult run(ProcessOptions o) { return block_on(rt_.executor(), run_process(std::move(o))); }

  Runtime rt_{4, 2};
  fs::path dir_;
};

TEST_F(ProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  };
  // An exit_code of -1 goes with a death by signal, and signal 0 with a normal exit. $$ is the
  // shell's own id, so the shell kills itself.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().message;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->success(), c.exit_code == 0) << c.script;
  }
}

TEST_F(ProcessTest, ProgramNotFoundIsASpawnErrorWithTheErrnoText) {
  ProcessOptions o;
  o.argv = {"ondrix-no-such-program-xyz", "--flag"};
  auto r = run(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_NE(r.error().message.find("ondrix-no-such-program-xyz"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;

  o.argv = {};
  auto empty = run(o);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ProcessError::Kind::Spawn);
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  ProcessOptions o;
  // A shell would run echo as a second command and replace $(id) with the output of id; here both
  // must arrive as plain text.
  o.argv = {"printf", "%s|%s", "a b; echo injected", "$(id)"};
  o.stdout_mode = Stdio::Capture;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "a b; echo injected|$(id)");
}

TEST_F(ProcessTest, WorkingFolderIsTheGivenOneOrOurs) {
  const fs::path folder = dir_ / "work dir";
  fs::create_directories(folder);
  std::ofstream(folder / "here.sh") << "printf here\n";
  // The relative ./here.sh is found only if the folder was changed before sh started. pwd -P
  // resolves symbolic links, hence the comparison with canonical paths.
  auto o = shell("pwd -P; sh ./here.sh");
  o.working_dir = folder.string();
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, fs::canonical(folder).string() + "\nhere");

  auto ours = run(shell("pwd -P"));
  ASSERT_TRUE(ours.ok()) << ours.error().message;
  EXPECT_EQ(ours->out, fs::canonical(fs::current_path()).string() + "\n");

  o.working_dir = (dir_ / "missing").string();
  auto missing = run(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(ProcessTest, EnvironmentAdditionsReachTheChildAndOverrideOurs) {
  ::setenv("ONDRIX_TEST_INHERITED", "from-parent", 1);
  ::setenv("ONDRIX_TEST_REPLACED", "old", 1);
  // The child's shell expands the names, so the output shows its real environment: the first value
  // is set only by o.env, the second is only inherited, the third is in both, where o.env wins.
  auto o = shell("printf '%s|%s|%s' \"$ONDRIX_SCAN_PATH\" \"$ONDRIX_TEST_INHERITED\" \"$ONDRIX_TEST_REPLACED\"");
  o.env = {{"ONDRIX_SCAN_PATH", "/tmp/some file.zip"}, {"ONDRIX_TEST_REPLACED", "new"}};
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "/tmp/some file.zip|from-parent|new");
  ::unsetenv("ONDRIX_TEST_INHERITED");
  ::unsetenv("ONDRIX_TEST_REPLACED");
}

TEST_F(ProcessTest, CapturesMegabytesOnBothStreamsWithoutDeadlock) {
  // Writing several MB to stdout and then stderr blocks the child forever unless both
  // pipes are drained while it runs.
  auto r = run(shell("head -c 6000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo tail"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  // The extra 5 bytes are "tail\n", written after the stderr data, so stdout must still be read
  // once stderr has been filled.
  EXPECT_EQ(r->out.size(), 6000000u + 5u);
  EXPECT_EQ(r->out.substr(r->out.size() - 5), "tail\n");
  EXPECT_EQ(r->err.size(), 3000000u);
  EXPECT_FALSE(r->out_truncated);
}

TEST_F(ProcessTest, CaptureLimitKeepsThePrefixAndStillLetsTheChildFinish) {
  // The other 1,999,000 bytes must be read and dropped: if reading stopped at the limit, tr would
  // block on a full pipe and the echo would never run.
  auto o = shell("head -c 2000000 /dev/zero | tr '\\0' x; echo done >&2");
  o.capture_limit = 1000;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string(1000, 'x'));
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_FALSE(r->err_truncated);
}

TEST_F(ProcessTest, StandardInputIsFedAndANonReaderDoesNotHurtUs) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdout_mode = Stdio::Capture;
  // 3 MiB is more than a pipe normally holds, so input has to be written while output is read;
  // otherwise cat blocks on its output and we block on its input.
  std::string big(3 << 20, 'q');
  big += "end";
  o.input = big;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, big);

  // `true` exits without reading: the write fails quietly (no SIGPIPE for us).
  ProcessOptions t;
  t.argv = {"true"};
  t.input = std::string(4 << 20, 'z');
  auto rt = run(t);
  ASSERT_TRUE(rt.ok()) << rt.error().message;
  EXPECT_EQ(rt->exit_code, 0);

  // Without input the child reads /dev/null: immediate end of file.
  ProcessOptions n;
  n.argv = {"cat"};
  n.stdout_mode = Stdio::Capture;
  auto rn = run(n);
  ASSERT_TRUE(rn.ok());
  EXPECT_EQ(rn->out, "");
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroupIncludingGrandchildren) {
  const auto pids = dir_ / "pids";
  // $! is the background sleep and $$ the shell, so the file lists the grandchild first. Both ids
  // must be written within the 300 ms limit.
  auto o = shell("sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; sleep 60");
  o.time_limit = 300ms;
  const auto start = Clock::now();
  auto r = run(o);
  EXPECT_LT(Clock::now() - start, 30s);  // generous: only proves it did not wait for sleep 60
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::TimedOut);
  EXPECT_EQ(r.error().message, "timed out");

  std::ifstream in(pids);
  pid_t grandchild = 0, child = 0;
  in >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::eventually([&] { return process_ended(grandchild); }));
  // No polling here: run() must not return before the child has ended. The grandchild is not our
  // child, so its end is awaited above.
  EXPECT_TRUE(process_ended(child));
  // Signal 0 sends nothing and succeeds even for a zombie, so a failure means that the id is gone.
  EXPECT_NE(::kill(child, 0), 0);  // reaped by us, not left as a zombie
}

TEST_F(ProcessTest, LeftoversOfAnExitedChildAreKilledAndDoNotHoldThePipes) {
  const auto pids = dir_ / "bg";
  // The background sleep inherits stdout; without the group kill we would wait 60 s for
  // end of file.
  auto r = run(shell("sleep 60 & echo $! > '" + pids.string() + "'; echo started"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "started\n");
  pid_t bg = 0;
  std::ifstream(pids) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(testing::eventually([&] { return process_ended(bg); }));
}

TEST_F(ProcessTest, CancellingTheWaitOrDroppingTheHandleKillsTheChild) {
  ProcessOptions o;
  o.argv = {"sleep", "60"};

  auto spawned = Process::spawn(rt_.executor(), o);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  const pid_t waited = spawned->pid();
  // The || cancels the loser, and index 1 means that the timer won. spawned still owns the handle,
  // so the kill checked below comes from the cancelled wait and not from a destructor.
  auto which = block_on(rt_.executor(), [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (spawned->wait() || sleep(50ms));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  EXPECT_TRUE(testing::eventually([&] { return ::kill(waited, 0) != 0; }));  // killed and reaped

  pid_t dropped = 0;
  {
    auto p = Process::spawn(rt_.executor(), o);
    ASSERT_TRUE(p.ok());
    dropped = p->pid();
    EXPECT_EQ(::kill(dropped, 0), 0);
  }
  EXPECT_TRUE(testing::eventually([&] { return ::kill(dropped, 0) != 0; }));
}

TEST(ProcessShutdown, AWaiterOwningItsProcessIsFreedWhenTheRuntimeStopsFirst) {
  // A fire-and-forget reaper: the coroutine owns the handle and waits for the exit.
  auto owner_alive = std::make_shared<int>(0);
  // The coroutine's frame gets the only strong reference, so this one expires exactly when the
  // frame is destroyed.
  std::weak_ptr<int> seen = owner_alive;
  pid_t pid = 0;
  std::atomic<bool> parked{false};
  {
    Runtime rt(2, 1);
    ProcessOptions o;
    o.argv = {"sleep", "60"};
    auto spawned = Process::spawn(rt.executor(), o);
    ASSERT_TRUE(spawned.ok()) << spawned.error().message;
    pid = spawned->pid();
    auto process = std::make_shared<Process>(std::move(spawned).value());
    asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<Process> p, std::shared_ptr<int> alive, std::atomic<bool>* started) -> asio::awaitable<void> {
          (void)alive;
          started->store(true);
          try {
            (void)co_await p->wait();
          } catch (...) {
          }
        }(std::move(process), std::move(owner_alive), &parked),
        asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return parked.load(); }));
  }
  EXPECT_TRUE(seen.expired()) << "the waiting coroutine's frame outlived the runtime";
  EXPECT_TRUE(testing::eventually([&] { return process_ended(pid); })) << "the child was killed";
}

TEST_F(ProcessTest, ChildGetsItsOwnGroupOnlyStandardDescriptorsAndDefaultSignals) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // The script prints its process id and group (field 5 of stat), then its open descriptors up to
  // 255, then two signal masks. An ignored signal stays ignored across exec, and the descriptor
  // opened above would be inherited, so a plain fork and exec would fail these checks.
  auto r = run(shell(
      "echo $$ $(cut -d' ' -f5 /proc/$$/stat); "
      "for n in $(seq 0 255); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo; "
      // The shell itself becomes grep: read from another process, its mask could be caught
      // while the shell blocks every signal around a fork.
      "exec grep -E '^Sig(Ign|Blk):' /proc/self/status"));
  ::signal(SIGPIPE, SIG_DFL);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::istringstream lines(r->out);
  pid_t pid = 0, pgid = 0;
  lines >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgrp());
  std::string fds;
  // std::ws skips the line end left behind by the group number; without it getline would return an
  // empty line.
  std::getline(lines >> std::ws, fds);
  EXPECT_EQ(fds, "0 1 2 ");
  std::string label, mask;
  while (lines >> label >> mask) {
    // Signal n is bit n - 1 of the hexadecimal mask: with SIGPIPE as 13 the bit is 0x1000.
    const unsigned long bits = std::stoul(mask, nullptr, 16);
    if (label == "SigIgn:") {
      EXPECT_EQ(bits & (1ul << (SIGPIPE - 1)), 0ul) << "SIGPIPE ignored in the child";
    } else if (label == "SigBlk:") {
      EXPECT_EQ(bits, 0ul);
    }
  }
}

}  // namespace
}  // namespace ondrix::runtime
