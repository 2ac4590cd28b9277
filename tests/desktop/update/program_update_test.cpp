// The real program's automatic update and the real installer, each in a network
// namespace of its own (the test build's feed is a fixed loopback port), under a virtual
// display and a private bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "apps/desktop/ipc/pipe_name.hpp"
#include "base/json.hpp"
#include "tests/desktop/update/signing.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace ondrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A missing file reads as empty, so the waits below can search the log before the program has
// created it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces a file already there and sets mode 0755 whatever the source had, so the copy can be
// run.
void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// Owns one started process. Once the process has been reaped, status is set and the pid is no
// longer waited for or killed, since the system may give it to another process. The destructor
// kills and reaps what still runs, so a failed test leaves none of these behind. There is no lock:
// one thread at a time may use it.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;
  // Gives the exit code, or nothing both when time runs out and when a signal ended the process.
  // After a timeout it can be called again.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    testing::wait_until([&] {
      int st = 0;
      // WNOHANG returns 0 while the process runs, which leaves status empty for the next round. A
      // process can be reaped only once, hence the check of status first.
      if (!status && ::waitpid(pid, &st, WNOHANG) == pid) status = st;
      return status.has_value();
    }, timeout);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
  // May reap the process as it looks; the result is kept in status, so a later wait_exit still
  // finds it.
  bool running() {
    int st = 0;
    if (!status && ::waitpid(pid, &st, WNOHANG) == pid) status = st;
    return !status;
  }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class ProgramUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The complete environment of the programs started here; they inherit nothing from the test's
    // own.
    env = testing::program_env(box);
    // No accessibility bus: the new program outlives the installer in a session of its own,
    // and bus services it had activated would keep the test's output open after the end.
    env["NO_AT_BRIDGE"] = "1";
    fs::create_directories(box / "bin");
  }

  // Starts a program with the fixture's environment and returns its owner at once. All programs
  // append to one log, which the failure messages print.
  std::unique_ptr<Child> start(const fs::path& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = ondrix::testing::c_strings(argv_text);
    // Needs a name of its own: the pointers in envp lead into these strings and must hold until
    // the spawn call returns.
    std::vector<std::string> env_text = testing::env_lines(env);
    std::vector<char*> envp = ondrix::testing::c_strings(env_text);
    const std::string out = (box / "program.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the opening of 1, so that errors land in the same log, in order with the normal
    // output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto child = std::make_unique<Child>();
    const int rc = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    return child;
  }

  // The test build's program, copied into the sandbox so that an update targets the copy.
  fs::path program_copy() {
    const fs::path p = box / "bin" / "ondrix-desktop";
    copy_program(ONDRIX_LOOP_DESKTOP, p);
    return p;
  }

  // A minisign signature of `data` by the test build's key (the real program signs), its
  // trusted comment naming the release as a release's signer does.
  std::string sign_with_build_key(const std::string& data,
                                  const std::string& comment = "version:0.4.0\tplatform:linux-x86_64") {
    const fs::path file = box.write_file("sign/installer.run", data);
    const std::string sig = (box / "sign" / "installer.run.minisig").string();
    std::vector<std::string> argv_text = {"minisign", "-S", "-s", ONDRIX_LOOP_SECRET_KEY, "-m", file.string(),
                                          "-x", sig, "-t", comment};
    std::vector<char*> argv = ondrix::testing::c_strings(argv_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: the wait happens only if the program started, and the exit code is read
    // only after a normal end. Throwing stops the test here instead of letting it go on with an
    // empty signature.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("minisign could not sign");
    return read_file(sig);
  }

  // The feed of the test build's endpoint, offering `installer` as 0.4.0.
  void serve_release(const std::string& installer, const std::string& signature_file) {
    json::Value entry = json::Value::object();
    entry["url"] = server->url("/dl/ondrix.run");
    // The feed carries the whole signature file encoded once more, although its own lines already
    // contain Base64.
    entry["signature"] = testing::base64(signature_file);
    json::Value feed = json::Value::object();
    feed["version"] = "0.4.0";
    feed["platforms"]["linux-x86_64"] = std::move(entry);
    server->add("/update/latest.json", testing::Resource{feed.dump()});
    server->add("/dl/ondrix.run", testing::Resource{installer});
  }

  void start_server() {
    certificate = std::make_unique<testing::TestCertificate>(read_file(ONDRIX_LOOP_CERT), read_file(ONDRIX_LOOP_KEY));
    testing::ServerOptions options;
    options.tls = true;
    // A plain pointer: the certificate has to live as long as the server.
    options.certificate = certificate.get();
    options.port = ONDRIX_LOOP_PORT;
    server = std::make_unique<testing::TestServer>(options);
  }

  testing::Sandbox box;
  std::map<std::string, std::string> env;
  // Declared before the server, so it is destroyed after it.
  std::unique_ptr<testing::TestCertificate> certificate;
  std::unique_ptr<testing::TestServer> server;
};

TEST_F(ProgramUpdate, IdleProgramInstallsTheUpdateAndEnds) {
  start_server();
  const std::string installer = read_file(ONDRIX_FAKE_INSTALLER);
  serve_release(installer, sign_with_build_key(installer));
  const fs::path program = program_copy();
  // Read before the program starts, so the times measured from here are never shorter than the
  // program's own.
  const auto started = Clock::now();
  auto child = start(program);

  // Nothing asks the feed before 20 s.
  std::this_thread::sleep_until(started + 18s);
  // Two seconds before the earliest allowed moment, so a slow machine does not blur the check.
  EXPECT_EQ(server->request_count("/update/latest.json"), 0u);
  ASSERT_TRUE(testing::wait_until([&] { return server->request_count("/dl/ondrix.run") > 0; }, 90s))
      << read_file(box / "program.log");
  // Noticed by polling, slightly after the request itself, so the 5 s pause is checked below as
  // 4.5 s.
  const auto downloaded = Clock::now();
  EXPECT_GE(downloaded - started, 20s);

  const fs::path record_file = box / "bin" / "installer-record.json";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record_file); }, 60s)) << read_file(box / "program.log");
  // Announced, then 5 s until the downloads stop and the installer starts.
  EXPECT_GE(Clock::now() - downloaded, 4500ms);
  const json::Value record = json::Value::parse(read_file(record_file));
  const auto argv = record["argv"].get<std::vector<std::string>>();
  // The program, --passive, --target and its folder, --wait-pid and its pid. Asserted because the
  // lines below index up to 5.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[1], "--passive");
  EXPECT_EQ(argv[3], (box / "bin").string());
  // The pid of the program that is updating itself, so the installer waits for exactly this
  // process to end.
  EXPECT_EQ(argv[5], std::to_string(child->pid));
  EXPECT_EQ(read_file(argv[0]), installer);
  EXPECT_EQ(child->wait_exit(20s), 0);
  EXPECT_TRUE(fs::exists(box / "config" / "ondrix" / "downloads.json"));
}

TEST_F(ProgramUpdate, ABadSignatureIsReportedAndTheProgramRunsOn) {
  start_server();
  const std::string installer = read_file(ONDRIX_FAKE_INSTALLER);
  // A well-formed signature by a key made just now: only the key is wrong, so the refusal comes
  // from the check itself and not from the file's form.
  serve_release(installer, testing::SigningKey::make().sign(installer));  // another key
  auto child = start(program_copy());
  // The beginning of the French message in the log; the two escaped bytes are the UTF-8 form of
  // "à".
  const std::string expected = "mise \xc3\xa0 jour : Installation impossible : ";
  ASSERT_TRUE(testing::wait_until([&] { return read_file(box / "program.log").find(expected) != std::string::npos; },
                                  120s))
      << read_file(box / "program.log");
  // Gives a wrongly started installer or an unwanted exit time to show before the next two checks.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(child->running());
  EXPECT_FALSE(fs::exists(box / "bin" / "installer-record.json"));
  ::kill(child->pid, SIGTERM);
  // The program has to end by itself on SIGTERM with code 0; if the signal killed it, this would
  // give no value.
  EXPECT_EQ(child->wait_exit(20s), 0);
}

// The release's installer replaces a temporary install folder's programs once the old
// program ended, and the new program claims the per-user socket.
TEST_F(ProgramUpdate, TheRealInstallerReplacesTheProgramsAndStartsTheNewOne) {
  const fs::path install = box / "install";
  fs::create_directories(install);
  box.write_file("install/ondrix-desktop", "old");
  box.write_file("install/ondrix-host", "old");
  // Only its pid and its end after a second matter, so any short-lived program will do as the old
  // one.
  auto old_program = start("/bin/sleep", {"1"});
  const fs::path run = box / "run" / "ondrix-0.3.3-linux-x86_64.run";
  copy_program(ONDRIX_REAL_INSTALLER, run);
  auto installer = start(run, {"--passive", "--target", install.string(), "--wait-pid", std::to_string(old_program->pid)});
  // Reaps the old program while this thread waits for the installer. Until the join below nothing
  // else may touch old_program.
  std::thread reaper([&] { old_program->wait_exit(10s); });
  EXPECT_EQ(installer->wait_exit(120s), 0) << read_file(box / "program.log");
  reaper.join();
  EXPECT_EQ(read_file(install / "ondrix-desktop"), read_file(ONDRIX_DESKTOP_PROGRAM));
  EXPECT_EQ(read_file(install / "ondrix-host"), read_file(ONDRIX_HOST_PROGRAM));

  const fs::path socket = box / "run" / ipc::socket_file_name();
  int fd = -1;
  // The new program needs time to open its socket, so connecting is tried again and again. Each
  // try takes a fresh socket, as one whose connect failed should not be used again. When the wait
  // succeeds, fd is the open connection that the next steps use.
  ASSERT_TRUE(testing::wait_until([&] {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path always ends in a zero.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }, 90s));
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel names the process at the other end, so the answer does not depend on what that
  // program says about itself.
  ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size));
  ::close(fd);
  char exe[4096] = {};
  const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
  // Shows that the socket belongs to the program in the install folder and not to some other copy.
  EXPECT_EQ(std::string(exe, n > 0 ? static_cast<std::size_t>(n) : 0), (install / "ondrix-desktop").string());
  // The new program was started by the installer, not by us: end it by its pid.
  ::kill(peer.pid, SIGTERM);
  // It is not our child, so it cannot be waited for; signal 0 sends nothing and only tells whether
  // the pid still exists.
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(peer.pid, 0) != 0; }, 60s));
}

}  // namespace
}  // namespace ondrix
