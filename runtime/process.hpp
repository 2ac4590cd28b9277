// Child processes started from an argument vector (posix_spawnp, never a shell).
//
//   runtime::ProcessOptions o;
//   o.argv = {"clamscan", "--no-summary", path};
//   o.env = {{"ONDRIX_SCAN_PATH", path}};
//   o.stdout_mode = runtime::Stdio::Capture;
//   o.time_limit = std::chrono::seconds(60);
//   auto r = co_await runtime::run_process(std::move(o));
//
// The child gets its own process group; our descriptors never leak into it (every fd
// from 3 up is closed in the child, ours are close-on-exec anyway), and it starts with
// default signal dispositions and an empty signal mask. Standard streams are /dev/null
// unless captured; captured output is read asynchronously while the child runs (so a
// chatty child never blocks on a full pipe) and kept up to `capture_limit` bytes each,
// the rest read and dropped. The exit is watched through a pidfd: no runtime thread
// blocks in waitpid.
// Group lifetime: the group never outlives the child. When the time limit passes, when the
// handle is destroyed while the child runs, when kill() is called or when the coroutine
// in wait() is cancelled, the whole group gets SIGKILL; when the child exits on its own,
// what is left of its group is killed too, so leftovers cannot hold our pipes open.
// Reaping happens in the background after a cancelled wait or a dropped handle. Only a
// descendant that left the group (setsid) and kept a captured pipe open can delay the
// end of wait() past the child's exit: the pipes are read to end of file.
// Threads: a Process may be used from any thread; one coroutine awaits wait().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::runtime {

enum class Stdio { Null, Capture };

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a '/'
  // The child's working folder; empty: ours. A relative argv[0] holding a '/' is then
  // taken from that folder. A folder that cannot be entered fails the start (Spawn).
  std::string working_dir;
  // Added to (or replacing in) our own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Bytes written to the child's standard input, which is then closed; none: /dev/null.
  std::optional<std::string> input;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  std::chrono::milliseconds time_limit{0};  // 0: none
  std::size_t capture_limit = 16u << 20;    // per stream
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return signal == 0 && exit_code == 0; }
};

struct ProcessError {
  enum class Kind {
    Spawn,     // could not start (errno in `code`; ENOENT: program not found)
    TimedOut,  // the time limit passed; the group was killed
    System,    // a pipe, pidfd or wait failure (errno in `code`)
  };
  Kind kind;
  int code = 0;
  std::string message;  // e.g. "cannot start \"prog\": No such file or directory"
};

using ProcessResult = Result<ProcessOutput, ProcessError>;

class Process {
 public:
  // Starts the child now; its exit and pipes are watched on `ex`.
  static Result<Process, ProcessError> spawn(asio::any_io_executor ex, ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills the group if the child still runs

  int pid() const;
  // SIGKILL to the whole group (no-op once the child has been reaped).
  void kill();
  // Completes once the child is reaped and its captured streams are at end of file.
  // Cancellation kills the group and throws operation_aborted.
  asio::awaitable<ProcessResult> wait();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// spawn() on the current executor, then wait().
asio::awaitable<ProcessResult> run_process(ProcessOptions options);

}  // namespace ondrix::runtime
