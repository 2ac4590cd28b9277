// A stand-in for ondrix-desktop that ondrix-host starts in the host tests. It notes each
// start in $FAKE_LOG ("start <pid> session=<0|1> fds=<open descriptors> null=<0|1>"),
// binds the per-user socket after $FAKE_BIND_AFTER_MS (never with $FAKE_NEVER_BIND),
// answers $FAKE_SERVE request lines (all when unset) with {"ok":true,"n":<k>}, then
// removes its socket and stays $FAKE_STAY_MS before it exits.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "apps/desktop/ipc/pipe_name.hpp"

namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

bool is_dev_null(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

void note_start() {
  const char* log = std::getenv("FAKE_LOG");
  if (!log) return;
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
    }
    ::closedir(d);
  }
  const bool null = is_dev_null(0) && is_dev_null(1) && is_dev_null(2);
  std::ofstream(log, std::ios::app) << "start " << ::getpid() << " session=" << (::getsid(0) == ::getpid())
                                    << " fds=" << fds << " null=" << null << "\n";
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main() {
  note_start();
  if (std::getenv("FAKE_NEVER_BIND")) {
    sleep_ms(env_number("FAKE_STAY_MS", 20000));
    return 0;
  }
  sleep_ms(env_number("FAKE_BIND_AFTER_MS", 0));
  const std::string path = ondrix::ipc::pipe_name().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 8) != 0) return 3;

  long left = env_number("FAKE_SERVE", -1);
  long served = 0;
  while (left != 0) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    std::string pending;
    char buf[65536];
    for (;;) {
      const auto lf = pending.find('\n');
      if (lf != std::string::npos) {
        pending.erase(0, lf + 1);
        const std::string reply = "{\"ok\":true,\"n\":" + std::to_string(++served) + "}\n";
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        if (left > 0 && --left == 0) break;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (left == 0) {
      // Leave as a quitting program does: the socket file first, then the connection.
      ::unlink(path.c_str());
      ::close(listener);
      ::close(fd);
      break;
    }
    ::close(fd);
  }
  sleep_ms(env_number("FAKE_STAY_MS", 0));
  return 0;
}
