// A program of ours run as a child process, its standard output in a file and its
// standard error discarded or in a file of its own: for tests that signal, kill or limit
// the process.
//
// Threads: one owner thread. The destructor kills a child still running and reaps it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/argv.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::testing {

// The seed of a test's random kill instants: ONDRIX_KILL_SEED when set, else `fallback`;
// printed, so that a failed run can be repeated.
inline std::uint32_t kill_seed(std::uint32_t fallback) {
  std::uint32_t seed = fallback;
  if (const char* s = std::getenv("ONDRIX_KILL_SEED")) seed = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  std::printf("kill seed %u (set ONDRIX_KILL_SEED to repeat another)\n", seed);
  return seed;
}

class ChildProgram {
 public:
  // `argv[0]` is the program's path. `in_child` runs in the child before exec (set
  // limits or signal dispositions there; async-signal-safe calls only). Without `err`
  // the standard error goes to /dev/null.
  ChildProgram(std::vector<std::string> argv, const std::filesystem::path& out, void (*in_child)() = nullptr,
               const std::filesystem::path& err = {}) {
    const std::string err_path = err.empty() ? std::string("/dev/null") : err.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err_fd, 2);
      if (in_child) in_child();
      std::vector<char*> args = ondrix::testing::c_strings(argv);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProgram() {
    if (!reaped_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  void signal(int sig) {
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (128 + signal for a killed child), or -1 while it still runs after
  // `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = wait_until(
        [&] {
          if (reaped_) return true;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return reaped_;
        },
        timeout);
    return ended ? code_ : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

// The argv of a child running `program` with `args`.
inline std::vector<std::string> command(std::string program, std::vector<std::string> args) {
  args.insert(args.begin(), std::move(program));
  return args;
}

}  // namespace ondrix::testing
