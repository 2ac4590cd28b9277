/*
 * Starts a D-Bus daemon and mock services as child processes and talks to them through the gdbus
 * command line tool, so the test needs no D-Bus library. Readiness is found by polling: a
 * constructor starts its process, then asks the bus who owns a name until there is an answer or
 * time runs out. A bus must be up before a mock is made and must outlive it, as the mock keeps a
 * reference to it.
 */
#include "tests/support/session_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "tests/support/argv.hpp"
#include "tests/support/wait.hpp"

// Declared outside the namespace, where it names the C library's variable and not a new one.
extern char** environ;

namespace ondrix::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> under_pdeathsig(std::vector<std::string> argv) {
  // setpriv replaces itself with the given command, so the process id stays the same; "--" ends
  // its own options.
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  return argv;
}

// GetNameOwner fails both when the bus is unreachable and when nobody owns the name, so either
// gives false. The bus owns org.freedesktop.DBus itself, which makes that name a test of the bus
// alone.
bool bus_answers(const std::string& address, const std::string& name) {
  return run_to_end({"/usr/bin/gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner",
                     name}) == 0;
}

}  // namespace

int run_to_end(const std::vector<std::string>& argv) {
  std::vector<char*> args = ondrix::testing::c_strings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a full path.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended and been
  // reaped.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // Death by a signal also gives -1, like a failed start or a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateSessionBus::PrivateSessionBus() : sandbox_("ondrix-bus") {
  const fs::path socket = sandbox_ / "bus";
  address_ = "unix:path=" + socket.string();
  // The daemon's socket and log lie in sandbox_, which is declared before daemon_, so the process
  // is gone before its folder is removed.
  daemon_ = std::make_unique<ChildProcess>(
      under_pdeathsig({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address_}),
      sandbox_ / "daemon.log");
  if (!wait_until([&] { return bus_answers(address_, "org.freedesktop.DBus"); }, std::chrono::seconds(10)))
    throw std::runtime_error("the private session bus did not start");
}

MockService::MockService(const PrivateSessionBus& bus, std::string name, std::string path, std::string interface)
    : bus_(bus), name_(std::move(name)), path_(std::move(path)), sandbox_("ondrix-mock") {
  mock_ = std::make_unique<ChildProcess>(
      under_pdeathsig({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3", "-m",
                       "dbusmock", "--session", "-l", (sandbox_ / "calls.log").string(), name_, path_, interface}),
      sandbox_ / "mock.log");
  // A mock that exits early ends the wait at once instead of after 20 s; the second running()
  // check then tells that apart from success, and the error carries the mock's log.
  if (!wait_until([&] { return bus_answers(bus_.address(), name_) || !mock_->running(); }, std::chrono::seconds(20)) ||
      !mock_->running())
    throw std::runtime_error("the mock of " + name_ + " did not start: " + read_whole_file(sandbox_ / "mock.log"));
}

void MockService::add_method(const std::string& method, const std::string& in_signature,
                             const std::string& out_signature, const std::string& code) {
  const int rc = run_to_end({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", name_, "--object-path",
                             path_, "--method", "org.freedesktop.DBus.Mock.AddMethod", "", method, in_signature,
                             out_signature, code});
  if (rc != 0) throw std::runtime_error("the mock refused the method " + method);
}

std::vector<std::string> MockService::calls() const {
  std::vector<std::string> out;
  // The log is read afresh on each call; if it cannot be opened, the list is empty.
  std::ifstream in(sandbox_ / "calls.log");
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first space only: "12.5 ShowItems a b" becomes "ShowItems a b", and a line
    // without a space is kept whole.
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

}  // namespace ondrix::testing
