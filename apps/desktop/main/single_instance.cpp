#include "apps/desktop/main/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.hpp"
#include "platform/platform.hpp"

namespace ondrix::main {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool connect_with_deadline(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
  if (!wait_ready(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::string hand_over_line(const CliArgs& args) {
  json::Value request;
  if (args.is_empty()) {
    request = json::Value::object();
    request["type"] = "show";
  } else {
    request = args.to_json();
    request["type"] = "cli";
  }
  return json::dump_sorted(request, false) + "\n";
}

bool try_hand_over(const CliArgs& args, const std::filesystem::path& socket,
                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Only a socket of our own: another user's file at this path never gets our request.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return false;

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (!connect_with_deadline(fd.get(), addr, deadline)) return false;
  // The server's credentials, taken when it listened: it must be us too.
  if (!ipc::peer_is_same_user(fd.get())) return false;

  const std::string line = hand_over_line(args);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd.get(), POLLOUT, deadline))
      continue;
    return false;  // failed, accepted no byte, or timed out: go on as the first instance
  }

  // One reply line, read and discarded; a failure or the time limit ends the wait.
  char buffer[8192];
  for (;;) {
    if (!wait_ready(fd.get(), POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) break;
  }
  return true;
}

bool try_hand_over(const CliArgs& args) { return try_hand_over(args, ipc::pipe_name()); }

Result<ipc::Listener, ipc::Error> create_first_pipe_instance(const std::filesystem::path& socket) {
  return ipc::Listener::bind(socket);
}

Result<ipc::Listener, ipc::Error> create_first_pipe_instance() {
  return create_first_pipe_instance(ipc::pipe_name());
}

StartDecision decide_start(const CliArgs& args, const std::filesystem::path& socket,
                           std::chrono::milliseconds race_timeout) {
  const auto deadline = Clock::now() + race_timeout;
  StartDecision out;
  for (;;) {
    if (try_hand_over(args, socket)) {
      out.role = StartDecision::Role::handed_over;
      return out;
    }
    auto claimed = create_first_pipe_instance(socket);
    if (claimed) {
      out.role = StartDecision::Role::first_instance;
      out.listener.emplace(std::move(claimed).value());
      return out;
    }
    // Another start holds the claim but may not listen yet: try it again shortly.
    if (claimed.error().code != ipc::Error::Code::already_running || Clock::now() >= deadline) {
      out.role = StartDecision::Role::first_instance;
      out.pipe_error = std::move(claimed).error();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Records `socket` in the lock file whose flock `fd` now holds and keeps the lock.
DataLock keep_lock(Fd fd, const std::filesystem::path& socket) {
  const std::string& text = socket.native();
  if (::ftruncate(fd.get(), 0) == 0 && !text.empty()) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  return DataLock(std::move(fd));
}

}  // namespace

DataClaim claim_data_folder(const CliArgs& args, const std::filesystem::path& folder,
                            const std::filesystem::path& socket,
                            std::chrono::milliseconds race_timeout) {
  DataClaim out;
  if (!platform::ensure_private_dir(folder)) return out;
  const std::string path = (folder / "instance.lock").string();
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return out;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    out.lock = keep_lock(std::move(fd), socket);
    return out;
  }
  if (errno != EWOULDBLOCK) return out;

  // Taken: the holder wrote its socket once it had it, or is about to.
  const auto deadline = Clock::now() + race_timeout;
  for (;;) {
    char buffer[sizeof(sockaddr_un::sun_path)];
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0 && try_hand_over(args, std::string(buffer, static_cast<std::size_t>(n)))) {
      out.handed_over = true;
      return out;
    }
    // The holder has ended meanwhile: this descriptor now holds the lock, so it is kept (a
    // second open of the file would conflict with it).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      out.lock = keep_lock(std::move(fd), socket);
      return out;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  out.error = "une autre instance de Ondrix utilise " + folder.string() + " et ne répond pas";
  return out;
}

}  // namespace ondrix::main
