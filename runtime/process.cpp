/*
 * Starts a child through posix_spawn and turns its exit status and captured streams into one
 * ProcessResult. spawn() builds the descriptors, signal setup and environment, then hands them to
 * a detached drive() coroutine. drive() runs the exit watch, both readers and the input writer
 * together, stores the result in the shared State and wakes whoever is parked in wait(). The
 * handle and the driver each hold a reference to that State, so dropping the handle kills the
 * group while the driver still reaps the child. The mutex in State guards the flags, the result
 * and the waiter list, and waiters are completed or destroyed only after it is released.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/fd.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace ondrix::runtime {

// `reaped` and `done` are separate steps: `reaped` stops further signals as soon as the exit watch
// ends, while `done` waits for the pipes too and means `result` is filled.
struct Process::State {
  std::mutex mutex;
  detail::WaitList waiters;
  // Written once in spawn(), before the driver gets the state, and not changed afterwards; that is
  // why pid() and the exit watch read it without the lock.
  pid_t pid = -1;
  bool reaped = false;
  bool done = false;
  std::optional<ProcessResult> result;

  void kill_group() {
    std::lock_guard lock(mutex);
    // Until the leader is reaped its pid (the group id) cannot be reused, so this never
    // hits a stranger's group.
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }

  ~State() {
    if (!reaped && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
};

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

ProcessError system_error_of(const char* what, int code) {
  return {ProcessError::Kind::System, code, std::string(what) + ": " + errno_text(code)};
}

using Fd = UniqueFd;

// Ties the init and destroy calls together, so each early return in spawn() frees both objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

struct Capture {
  std::string data;
  bool truncated = false;
};

// Reads one captured stream to its end, keeping at most `cap` bytes. A null pipe means the stream
// was not captured, and the branch finishes at once.
asio::awaitable<void> read_all(asio::posix::stream_descriptor* pipe, Capture* into, std::size_t cap) {
  if (!pipe) co_return;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), runtime::as_tuple(asio::use_awaitable));
    // Bytes are stored before the error is looked at, so data delivered together with an error is
    // kept.
    if (n > 0) {
      // With cap 10 and 8 bytes stored, a read of 5 leaves room for 2: two bytes are appended and
      // `truncated` is set. Output of exactly `cap` bytes does not count as truncated.
      const std::size_t room = cap > into->data.size() ? cap - into->data.size() : 0;
      into->data.append(chunk.data(), std::min(n, room));
      if (n > room) into->truncated = true;  // keep reading so the child never blocks
    }
    if (ec) co_return;  // end of file, or the pipe broke: either way nothing more comes
  }
}

asio::awaitable<void> write_input(asio::local::stream_protocol::socket* sock, const std::string* data) {
  if (!sock) co_return;
  // A child that exits without reading gives EPIPE here; sockets send with MSG_NOSIGNAL,
  // so that is an error code, not a SIGPIPE.
  co_await asio::async_write(*sock, asio::buffer(*data), runtime::as_tuple(asio::use_awaitable));
  std::error_code ignored;
  // Ending the stream is what lets a child that reads its input to end of file finish. It is done
  // even after a failed write, and errors are ignored because the exit status tells the outcome.
  sock->shutdown(asio::socket_base::shutdown_send, ignored);
  sock->close(ignored);
}

struct ExitWatch {
  bool timed_out = false;
  int wait_errno = 0;
  siginfo_t info{};
};

// Waits for the exit, enforcing the time limit if there is one, then clears the group and reaps
// the leader. Failures go into `out` rather than being thrown, since an exception here would
// cancel the sibling branches in drive().
asio::awaitable<void> watch_exit(Process::State* st, asio::posix::stream_descriptor* pidfd,
                                 std::chrono::milliseconds limit, ExitWatch* out) {
  // A lambda because each wait is a fresh operation: when the timer wins the race below, the first
  // wait is cancelled and a second one is needed after the kill.
  auto exited = [&] { return pidfd->async_wait(asio::posix::descriptor_base::wait_read, runtime::as_tuple(asio::use_awaitable)); };
  if (limit.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (exited() || timer.async_wait(runtime::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer branch, and an empty error code means it really expired rather than
    // being cancelled.
    if (first.index() == 1 && !std::get<0>(std::get<1>(first))) {
      out->timed_out = true;
      st->kill_group();
      // SIGKILL takes effect asynchronously. Waiting for the pidfd again keeps the waitid below
      // from blocking a runtime thread.
      co_await exited();
    }
  } else {
    co_await exited();
  }
  // The leader has exited but is not reaped yet (a readable pidfd does not reap), so its
  // group id is still ours:
  // kill whatever is left of the group, then reap.
  st->kill_group();
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(st->pid), &out->info, WEXITED) == 0) break;
    if (errno != EINTR) {
      out->wait_errno = errno;
      break;
    }
  }
  std::lock_guard lock(st->mutex);
  // Set even when waitid failed, so kill_group() and the State destructor send nothing more to
  // this pid.
  st->reaped = true;
}

// Carries the parent's descriptor ends from spawn() to drive(). Until drive() releases them they
// are owned here, so a failed spawn closes them; an unused stream stays negative.
struct DriveArgs {
  Fd pidfd, out, err, in;
  std::chrono::milliseconds limit;
  std::size_t cap;
  std::string input;
};

// A driver destroyed unfinished (its io_context shut down) drops the parked waiters: a
// waiting coroutine that owns the Process would otherwise keep the state, and the state
// that coroutine, forever.
struct DropWaitersUnlessDone {
  Process::State* st;
  ~DropWaitersUnlessDone() {
    std::vector<std::unique_ptr<detail::Waiter>> dropped;
    {
      std::lock_guard lock(st->mutex);
      if (!st->done) dropped = st->waiters.take_all();
    }
    // Destroyed unlocked: a waiter's frame may own a Process, whose destructor locks.
  }
};

// Owns the state and the arguments for its whole run, so the raw pointers given to the four
// branches, and the input buffer being written, stay valid.
asio::awaitable<void> drive(std::shared_ptr<Process::State> st, std::shared_ptr<DriveArgs> args) {
  DropWaitersUnlessDone drop_waiters{st.get()};
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(ex, args->pidfd.release());
  std::optional<asio::posix::stream_descriptor> out, err;
  std::optional<asio::local::stream_protocol::socket> in;
  if (args->out.get() >= 0) out.emplace(ex, args->out.release());
  if (args->err.get() >= 0) err.emplace(ex, args->err.release());
  if (args->in.get() >= 0) in.emplace(ex, asio::local::stream_protocol(), args->in.release());

  Capture out_cap, err_cap;
  ExitWatch exit;
  // `&&` finishes only when all four branches have, so the captures are complete before the result
  // is built. It is also why a pipe still held open delays the result past the exit.
  co_await (watch_exit(st.get(), &pidfd, args->limit, &exit) &&
            read_all(out ? &*out : nullptr, &out_cap, args->cap) &&
            read_all(err ? &*err : nullptr, &err_cap, args->cap) &&
            write_input(in ? &*in : nullptr, &args->input));

  // A timeout takes precedence over a waitid failure and over the exit status, and output captured
  // until then is dropped.
  ProcessResult result = [&]() -> ProcessResult {
    if (exit.timed_out) return Err(ProcessError{ProcessError::Kind::TimedOut, 0, "timed out"});
    if (exit.wait_errno) return Err(system_error_of("waitid", exit.wait_errno));
    ProcessOutput o;
    // si_status holds the exit code only for CLD_EXITED; otherwise it is the signal number. A
    // child ended by SIGKILL gives signal 9 and leaves exit_code at -1.
    if (exit.info.si_code == CLD_EXITED) {
      o.exit_code = exit.info.si_status;
    } else {
      o.signal = exit.info.si_status;
    }
    o.out = std::move(out_cap.data);
    o.err = std::move(err_cap.data);
    o.out_truncated = out_cap.truncated;
    o.err_truncated = err_cap.truncated;
    return o;
  }();

  std::vector<std::unique_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(st->mutex);
    // The result is stored before `done` is set, under one lock, so a waiter that sees `done` can
    // read it.
    st->result.emplace(std::move(result));
    st->done = true;
    woken = st->waiters.take_all();
  }
  detail::complete_all(std::move(woken));
}

}  // namespace

Process::Process(std::shared_ptr<State> s) : state_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  // Without this check a self-move would kill the running child. Otherwise the group held so far
  // is killed before its state is let go, and its driver reaps it.
  if (this != &o) {
    kill();
    state_ = std::move(o.state_);
  }
  return *this;
}
Process::~Process() { kill(); }

int Process::pid() const { return state_ ? state_->pid : -1; }

void Process::kill() {
  if (state_) state_->kill_group();
}

asio::awaitable<ProcessResult> Process::wait() {
  // A local reference keeps the state alive even if the Process is destroyed while this coroutine
  // is parked.
  auto st = state_;
  try {
    co_await detail::async_wait(st, &State::waiters, [](const State& s) { return s.done; }, asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) st->kill_group();
    throw;
  }
  std::lock_guard lock(st->mutex);
  // The result is copied, not moved, so it stays in the state and a later wait() gets it again.
  co_return *st->result;
}

Result<Process, ProcessError> Process::spawn(asio::any_io_executor ex, ProcessOptions options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return Err(ProcessError{ProcessError::Kind::Spawn, EINVAL, "cannot start a process without a program"});
  }
  const std::string& program = options.argv.front();
  auto args = std::make_shared<DriveArgs>();
  args->limit = options.time_limit;
  args->cap = options.capture_limit;

  SpawnActions sa;
  Fd child_in, child_out, child_err;
  // Returns 0 or the errno value. The parent gets the read end, the child the write end.
  auto make_pipe = [](Fd& parent_end, Fd& child_end) -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    parent_end = Fd(fds[0]);
    child_end = Fd(fds[1]);
    return 0;
  };

  if (options.input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Err(system_error_of("socketpair", errno));
    args->in = Fd(fds[0]);
    child_in = Fd(fds[1]);
    ::shutdown(child_in.get(), SHUT_WR);
    args->input = std::move(*options.input);
    // dup2 makes a copy without the close-on-exec flag, so descriptor 0 survives the exec while
    // the original does not.
    posix_spawn_file_actions_adddup2(&sa.actions, child_in.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_mode == Stdio::Capture) {
    if (int e = make_pipe(args->out, child_out)) return Err(system_error_of("pipe", e));
    posix_spawn_file_actions_adddup2(&sa.actions, child_out.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.stderr_mode == Stdio::Capture) {
    if (int e = make_pipe(args->err, child_err)) return Err(system_error_of("pipe", e));
    posix_spawn_file_actions_adddup2(&sa.actions, child_err.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Whatever another part of the program opened without O_CLOEXEC stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_dir.c_str());

  // The group, mask and default-signal attributes set below take effect only when their flags are
  // given here.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid) reach
  // the whole group.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An exec resets caught signals by itself but keeps ignored ones ignored, so a SIGPIPE ignored
  // in this process would otherwise stay ignored in the child.
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                  SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // An entry without '=' gives npos, and the whole entry becomes the key. With PATH in
    // options.env, the inherited "PATH=/bin" has key "PATH" and is skipped, so the child does not
    // see two values.
    const std::string key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || k == key;
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // These pointers refer into env_strings, which must not grow or change until the spawn call
  // returns. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argvp;
  for (auto& a : options.argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t pid = -1;
  // The error number is the return value; errno is not used here.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, argvp.data(), envp.data());
  // The parent must drop its copies of the child's ends: while it holds a write end, the readers
  // would never see end of file.
  child_in.reset();
  child_out.reset();
  child_err.reset();
  if (rc != 0) {
    return Err(ProcessError{ProcessError::Kind::Spawn, rc, "cannot start \"" + program + "\": " + errno_text(rc)});
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
  if (pidfd < 0) {
    // Saved first, because the kill and waitpid calls below can overwrite errno.
    const int e = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The child is already collected here, so the State destructor must not signal or wait for
    // that pid again.
    state->reaped = true;
    return Err(system_error_of("pidfd_open", e));
  }
  args->pidfd = Fd(static_cast<int>(pidfd));

  // A strand: the exit watch and the readers share the driver's frame.
  asio::co_spawn(new_strand(ex), drive(state, std::move(args)), asio::detached);
  return Process(std::move(state));
}

asio::awaitable<ProcessResult> run_process(ProcessOptions options) {
  auto spawned = Process::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!spawned) co_return Err(std::move(spawned).error());
  // The handle lives in this coroutine's frame, so destroying the frame early also kills the
  // group.
  Process process = std::move(spawned).value();
  co_return co_await process.wait();
}

}  // namespace ondrix::runtime
