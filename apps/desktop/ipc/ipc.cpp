#include "apps/desktop/ipc/ipc.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>


namespace ondrix::ipc {

using namespace runtime;  // awaitable operators

std::atomic<std::uint64_t> LAST_SEEN{0};

namespace {

Error system_error(std::string what, int code) {
  return Error{Error::Code::system, what + ": " + std::strerror(code) + " (os error " +
                                        std::to_string(code) + ")"};
}

Result<sockaddr_un, Error> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof(addr.sun_path))
    return Err{Error{Error::Code::path_too_long, "socket path too long: " + s}};
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

// A server answers on `path` right now (a stale file refuses the connection).
bool someone_listens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return live;
}

}  // namespace

Result<void, Error> ensure_private_folder(const std::filesystem::path& folder) {
  const bool own_fallback = folder == fallback_folder();
  if (own_fallback && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Err{system_error("cannot create " + folder.string(), errno)};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return Err{system_error("cannot read " + folder.string(), errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Err{Error{Error::Code::folder_not_private,
                     folder.string() + " is not a folder of this user"}};
  if ((st.st_mode & 077) != 0) {
    if (!own_fallback)
      return Err{Error{Error::Code::folder_not_private, folder.string() + " is open to other users"}};
    if (::chmod(folder.c_str(), 0700) != 0)
      return Err{system_error("cannot restrict " + folder.string(), errno)};
  }
  return {};
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::geteuid();
}

// ---- Listener ----

Result<Listener, Error> Listener::bind(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return Err{addr.error()};
  if (auto folder = ensure_private_folder(socket_path.parent_path()); !folder)
    return Err{folder.error()};

  Listener l;
  l.path_ = socket_path;
  const std::string lock_path = socket_path.native() + ".lock";
  l.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l.lock_fd_ < 0) return Err{system_error("cannot open " + lock_path, errno)};
  if (::flock(l.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Err{Error{Error::Code::already_running, "another instance owns " + socket_path.string()}};
    return Err{system_error("cannot lock " + lock_path, errno)};
  }

  // Holding the lock, whatever sits at the path was left by an instance that is gone.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Err{Error{Error::Code::not_a_socket, socket_path.string() + " is not a socket"}};
    if (someone_listens(*addr))
      return Err{Error{Error::Code::already_running, "another instance answers on " + socket_path.string()}};
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
      return Err{system_error("cannot remove the stale " + socket_path.string(), errno)};
  }

  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) return Err{system_error("cannot create a socket", errno)};
  // The folder is private already; the file mode keeps the socket private on its own too.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(l.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return Err{system_error("cannot bind " + socket_path.string(), bind_errno)};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  if (::listen(l.fd_, SOMAXCONN) != 0) return Err{system_error("cannot listen on " + socket_path.string(), errno)};
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      dev_(other.dev_),
      ino_(std::exchange(other.ino_, 0)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    dev_ = other.dev_;
    ino_ = std::exchange(other.ino_, 0);
  }
  return *this;
}

Listener::~Listener() { reset(); }

int Listener::release_socket() { return std::exchange(fd_, -1); }

void Listener::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (lock_fd_ >= 0) {
    // Still holding the lock: nobody else can have re-bound the path, but check the
    // inode anyway so that a file put there by hand is left alone.
    struct stat st {};
    if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
    ::close(std::exchange(lock_fd_, -1));
  }
  ino_ = 0;
}

// ---- requests ----

std::string reply_line(const json::Value& reply) { return json::dump_sorted(reply, false) + "\n"; }

// ---- server ----

struct Server::Connection {
  Connection(asio::any_io_executor ex, asio::local::stream_protocol::socket s)
      : strand(asio::make_strand(ex)), socket(strand, asio::local::stream_protocol(), s.release()) {}
  asio::strand<asio::any_io_executor> strand;
  asio::local::stream_protocol::socket socket;
};

Server::Server(asio::any_io_executor executor, Listener listener, std::shared_ptr<Delegate> delegate,
               std::chrono::milliseconds line_time_limit)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      acceptor_(strand_),
      listener_(std::move(listener)),
      delegate_(std::move(delegate)),
      line_time_limit_(line_time_limit) {
  acceptor_.assign(asio::local::stream_protocol(), listener_.release_socket());
}

Server::~Server() = default;

std::shared_ptr<Server> Server::serve(asio::any_io_executor executor, Listener listener,
                                      std::shared_ptr<Delegate> delegate,
                                      std::chrono::milliseconds line_time_limit) {
  auto server = std::make_shared<Server>(executor, std::move(listener), std::move(delegate), line_time_limit);
  server->task_started();
  asio::co_spawn(server->strand_, server->accept_loop(), asio::detached);
  return server;
}

void Server::task_started() {
  std::lock_guard lock(mutex_);
  started_ = true;
  ++tasks_;
}

void Server::task_ended() {
  std::lock_guard lock(mutex_);
  --tasks_;
}

bool Server::finished() const {
  std::lock_guard lock(mutex_);
  return started_ && tasks_ == 0;
}

void Server::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& weak : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    connections_.clear();
  }
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (auto& c : open) {
    asio::post(c->strand, [c] {
      asio::error_code ignored;
      c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
      c->socket.close(ignored);
    });
  }
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  struct EndGuard {
    Server* s;
    ~EndGuard() { s->task_ended(); }
  } guard{this};

  asio::steady_timer backoff(strand_);
  for (;;) {
    asio::error_code ec;
    auto peer = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little on the same socket, don't spin.
      backoff.expires_after(std::chrono::milliseconds(50));
      asio::error_code ignored;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (!peer_is_same_user(peer.native_handle())) continue;  // closed unanswered
    auto connection = std::make_shared<Connection>(executor_, std::move(peer));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
      std::erase_if(connections_, [](const auto& w) { return w.expired(); });
      connections_.push_back(connection);
    }
    task_started();
    asio::co_spawn(connection->strand, handle_connection(connection), asio::detached);
  }
}

asio::awaitable<void> Server::handle_connection(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  struct EndGuard {
    Server* s;
    ~EndGuard() { s->task_ended(); }
  } guard{this};

  auto& socket = connection->socket;
  LineReader lines;
  char chunk[8192];
  asio::steady_timer line_timer(connection->strand);
  for (;;) {
    LineReader::Next next = lines.next();
    bool closed = false;
    bool line_started = false;
    while (next.kind == LineReader::Kind::need_more) {
      if (lines.inside_line() && !line_started) {
        line_started = true;
        line_timer.expires_after(line_time_limit_);
      }
      asio::error_code ec;
      std::size_t n = 0;
      if (line_started) {
        asio::error_code timer_ec;
        auto which = co_await (
            socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)) ||
            line_timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        if (which.index() == 1) co_return;  // the line took too long: drop the peer unanswered
        n = std::get<0>(which);
      } else {
        n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == asio::error::eof) {
        closed = true;
        break;
      }
      if (ec) co_return;  // read error: end without a reply
      lines.append(std::string_view(chunk, n));
      next = lines.next();
    }

    json::Value reply;
    bool last = false;
    if (next.kind == LineReader::Kind::line) {
      reply = co_await handle_request(std::move(next.text), *delegate_);
    } else {
      if (closed && !lines.inside_line()) co_return;  // closed at a line boundary
      // Closed inside a line, or the line is too long: the rest of it is not read.
      reply = json::Value::object();
      reply["error"] = delegate_->translate("ipc.badMessage", {});
      reply["ok"] = false;
      last = true;
    }
    const std::string out = reply_line(reply);
    asio::error_code wec;
    const std::size_t written = co_await asio::async_write(
        socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, wec));
    if (wec || written != out.size() || last) co_return;
  }
}

}  // namespace ondrix::ipc
