#include "apps/host/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "apps/desktop/ipc/pipe_name.hpp"
#include "apps/desktop/requests/request.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ondrix::host {

namespace {

constexpr std::string_view kUnreachable = "Impossible de joindre Ondrix : ";
constexpr std::string_view kIncomplete = "r\xc3\xa9ponse incompl\xc3\xa8te de Ondrix";
constexpr std::string_view kCliRefused =
    "requ\xc3\xaate \xc2\xab cli \xc2\xbb refus\xc3\xa9" "e : seul un second d\xc3\xa9marrage d'Ondrix l'envoie";
constexpr int kStartWaits = 60;
constexpr long kStartWaitNanoseconds = 250'000'000;

// ---- the program we started ----

// The pid of the ondrix-desktop we started while it runs, else -1. The SIGCHLD handler
// reaps it as soon as it ends, so it never lingers as a zombie.
volatile sig_atomic_t g_child = -1;

void on_child(int) {
  const int saved = errno;
  const pid_t pid = g_child;
  if (pid > 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) g_child = -1;
  }
  errno = saved;
}

class BlockChildSignal {
 public:
  BlockChildSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockChildSignal() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

bool started_child_runs() {
  BlockChildSignal block;
  const pid_t pid = g_child;
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    g_child = -1;
    return false;
  }
  return true;
}

void sleep_interval() {
  timespec left{0, kStartWaitNanoseconds};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Starts ondrix-desktop from the host's folder: no arguments, a session of its own,
// standard streams on /dev/null, no other descriptor of ours, default signal handling.
// Not waited for; the SIGCHLD handler reaps it.
std::optional<std::string> start_program() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error_text(ec.value());
  const std::string program = (self.parent_path() / "ondrix-desktop").string();

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char> arg0(program.begin(), program.end());
  arg0.push_back('\0');
  char* argv[] = {arg0.data(), nullptr};
  int rc = 0;
  {
    // Blocked until the pid is recorded, so that an early exit is still reaped.
    BlockChildSignal block;
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, environ);
    if (rc == 0) g_child = pid;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return os_error_text(rc);
  return std::nullopt;
}

// ---- the socket ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(release());
  }

 private:
  int fd_ = -1;
};

struct OpenAttempt {
  enum class State { connected, absent, busy, refused } state;
  Fd fd;
  std::string text;  // why it failed
};

OpenAttempt failed(OpenAttempt::State state, std::string text) { return {state, Fd(), std::move(text)}; }

// One open of the socket. Absent (no file, nobody listening) may be helped by starting
// the program; busy only by trying again; refused (not ours) by nothing.
OpenAttempt open_socket(const std::filesystem::path& path) {
  using State = OpenAttempt::State;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() >= sizeof(addr.sun_path)) return failed(State::refused, os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, name.data(), name.size());

  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return failed(State::absent, os_error_text(errno));
  if (!S_ISSOCK(st.st_mode)) return failed(State::refused, name + " n'est pas un socket");
  if (st.st_uid != ::geteuid()) return failed(State::refused, name + " appartient \xc3\xa0 un autre utilisateur");

  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) return failed(State::refused, os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN) return failed(State::busy, os_error_text(code));
      return failed(State::absent, os_error_text(code));
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
      return failed(State::refused, os_error_text(errno));
    if (cred.uid != ::geteuid())
      return failed(State::refused, "le serveur de " + name + " appartient \xc3\xa0 un autre utilisateur");
    return {State::connected, std::move(fd), {}};
  }
}

// Opens the socket, starting the program when it is absent and not already started.
struct Connected {
  Fd fd;
  std::string error;
};

Connected connect_program() {
  using State = OpenAttempt::State;
  const std::filesystem::path path = ipc::pipe_name();
  OpenAttempt attempt = open_socket(path);
  if (attempt.state == State::connected) return {std::move(attempt.fd), {}};
  if (attempt.state == State::refused) return {Fd(), std::move(attempt.text)};
  // At most one start per connect, and none while the program started before still
  // runs (it may be slow to bind); one that ended meanwhile may be replaced.
  bool started = false;
  const auto start_if_needed = [&](const OpenAttempt& a) -> std::optional<std::string> {
    if (started || a.state != State::absent || started_child_runs()) return std::nullopt;
    started = true;
    return start_program();
  };
  if (auto error = start_if_needed(attempt)) return {Fd(), std::move(*error)};
  std::string last = std::move(attempt.text);
  for (int i = 0; i < kStartWaits; ++i) {
    sleep_interval();
    attempt = open_socket(path);
    if (attempt.state == State::connected) return {std::move(attempt.fd), {}};
    if (attempt.state == State::refused) return {Fd(), std::move(attempt.text)};
    if (auto error = start_if_needed(attempt)) return {Fd(), std::move(*error)};
    last = std::move(attempt.text);
  }
  return {Fd(), std::move(last)};
}

// Writes all of `data`; the error text on failure.
std::optional<std::string> write_all(int fd, std::string_view data, bool socket) {
  while (!data.empty()) {
    const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                             : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// ---- one exchange ----

struct Exchange {
  enum class Outcome { replied, unsent, cut } outcome;
  std::string bytes;  // the reply without its LF, or the failure's text
};

// Sends the request line and reads one reply line under the cap. `unsent` means the
// program cannot have acted on the request: the write failed, or the connection ended
// before any byte of a reply.
Exchange exchange(int fd, const std::string& line) {
  if (auto error = write_all(fd, line, true)) return {Exchange::Outcome::unsent, std::move(*error)};
  std::string reply;
  char buffer[8192];
  for (;;) {
    const std::size_t room = kMaxMessage - reply.size();
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), room), 0);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code != EPIPE) {
        if (reply.empty()) return {Exchange::Outcome::unsent, os_error_text(code)};
        return {Exchange::Outcome::cut, std::string(kIncomplete)};
      }
    }
    if (n <= 0) {
      // The program closed: before any byte nothing was done; after some, the reply is cut.
      return {reply.empty() ? Exchange::Outcome::unsent : Exchange::Outcome::cut, std::string(kIncomplete)};
    }
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
      reply.append(got.substr(0, lf));  // bytes after the LF go with the buffer
      return {Exchange::Outcome::replied, std::move(reply)};
    }
    reply.append(got);
    if (reply.size() >= kMaxMessage) return {Exchange::Outcome::cut, std::string(kIncomplete)};
  }
}

class Relay {
 public:
  std::string relay(std::string_view message) {
    const std::string line = request_line(message);
    if (forbidden_request(line)) return error_reply(kCliRefused);

    std::string remembered;
    for (int attempts = 0;; ) {
      if (attempts == 2) return remembered;
      if (!connection_.open()) {
        Connected c = connect_program();
        if (!c.fd.open()) return error_reply(std::string(kUnreachable) + c.error);
        connection_ = std::move(c.fd);
      }
      ++attempts;
      Exchange result = exchange(connection_.get(), line);
      if (result.outcome == Exchange::Outcome::replied) return std::move(result.bytes);
      connection_.reset();
      remembered = error_reply(result.bytes);
      if (result.outcome == Exchange::Outcome::cut) return remembered;
    }
  }

 private:
  Fd connection_;
};

// ---- standard input ----

class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}
  // Fills `out` whole. Returns the bytes read before the end of input, or -1 with
  // `error` set after a read error.
  std::ptrdiff_t read_exact(char* out, std::size_t n, int& error) {
    std::size_t got = 0;
    while (got < n) {
      if (begin_ == end_) {
        const ssize_t r = ::read(fd_, buffer_, sizeof(buffer_));
        if (r < 0) {
          if (errno == EINTR) continue;
          error = errno;
          return -1;
        }
        if (r == 0) break;
        begin_ = 0;
        end_ = static_cast<std::size_t>(r);
      }
      const std::size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(out + got, buffer_ + begin_, take);
      begin_ += take;
      got += take;
    }
    return static_cast<std::ptrdiff_t>(got);
  }

 private:
  int fd_;
  char buffer_[65536];
  std::size_t begin_ = 0, end_ = 0;
};

bool send_frame(int fd, std::string_view body) {
  std::string frame;
  frame.reserve(body.size() + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame.append(body);
  return !write_all(fd, frame, false).has_value();
}

// A closed standard stream would let the next descriptor we open take its number, and
// a socket on 1 would receive our frames; /dev/null opened the wrong way round keeps the
// number taken and makes every use of it fail.
void occupy_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string error_reply(std::string_view text) {
  std::string out = "{\"ok\":false,\"error\":\"";
  for (const char c : text::decode_lossy(text)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  out += "\"}";
  return out;
}

bool forbidden_request(std::string_view line) {
  // Read exactly as the program will read it: the line without its LF, with invalid UTF-8
  // as U+FFFD, by the program's own reader, so that no spelling reads otherwise there.
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto request = ipc::read_request(text::decode_lossy(line));
  return request && std::holds_alternative<main::CliArgs>(request.value());
}

std::string request_line(std::string_view message) {
  std::string line(message);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  line.push_back('\n');
  return line;
}

int frame_loop(int in_fd, int out_fd, const std::function<std::string(std::string_view)>& relay) {
  Input input(in_fd);
  std::string message;
  for (;;) {
    char prefix[4];
    int error = 0;
    const std::ptrdiff_t got = input.read_exact(prefix, 4, error);
    if (got < 0) {
      send_frame(out_fd, error_reply(os_error_text(error)));
      return 0;
    }
    if (got < 4) return 0;  // the browser closed, also inside a prefix
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint32_t(static_cast<unsigned char>(prefix[i])) << (8 * i);
    if (length > kMaxMessage) {
      send_frame(out_fd, error_reply("message trop grand"));
      return 0;
    }
    message.resize(length);
    const std::ptrdiff_t body = input.read_exact(message.data(), length, error);
    if (body < 0) {
      send_frame(out_fd, error_reply(os_error_text(error)));
      return 0;
    }
    if (static_cast<std::size_t>(body) < length) {
      send_frame(out_fd, error_reply("failed to fill whole buffer"));
      return 0;
    }
    if (!send_frame(out_fd, relay(message))) return 0;
  }
}

int main() {
  occupy_closed_standard_streams();
  // A browser that went away must end us through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction child {};
  child.sa_handler = on_child;
  child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&child.sa_mask);
  ::sigaction(SIGCHLD, &child, nullptr);

  Relay relay;
  return frame_loop(0, 1, [&](std::string_view message) { return relay.relay(message); });
}

}  // namespace ondrix::host
