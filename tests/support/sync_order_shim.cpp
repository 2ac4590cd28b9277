// An LD_PRELOAD library that records, in call order, the calls that make data durable or
// move and remove names: fsync, fdatasync, rename(at/at2), link(at), unlink(at), remove.
// Each successful call appends one line "<op>\t<path>\t<second path>\n" to the file
// named by ONDRIX_SYNC_ORDER_LOG (no variable: nothing is recorded). A synced descriptor
// is named by its path at the time of the call; relative paths are made absolute against
// the working folder. Read the log with tests/support/sync_order.hpp.
//
// Only calls made through the dynamic symbols are seen: those a program makes itself,
// not libc's own internal ones (std::filesystem::remove is seen as "remove").
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fd_paths.hpp"

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("ONDRIX_SYNC_ORDER_LOG");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  return fd;
}

std::string absolute(int dirfd, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/') return ondrix::testing::resolved_path(path);
  char buf[PATH_MAX];
  std::string base;
  if (dirfd == AT_FDCWD) {
    if (::getcwd(buf, sizeof buf) != nullptr) base = buf;
  } else {
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0) base.assign(buf, static_cast<std::size_t>(n));
  }
  return base + "/" + path;
}

std::string fd_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// One write of the whole line: O_APPEND keeps the lines of several threads apart.
void record(const char* op, const std::string& a, const std::string& b = {}) {
  const int fd = log_fd();
  if (fd < 0) return;
  const int saved = errno;
  std::string line = std::string(op) + "\t" + a + "\t" + b + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  errno = saved;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  const int rc = next(fd);
  if (rc == 0) record("fsync", fd_path(fd));
  return rc;
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  const int rc = next(fd);
  if (rc == 0) record("fdatasync", fd_path(fd));
  return rc;
}

int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  const int rc = next(from, to);
  if (rc == 0) record("rename", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to));
  return rc;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  const int rc = next(fromfd, from, tofd, to);
  if (rc == 0) record("rename", absolute(fromfd, from), absolute(tofd, to));
  return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const int rc = next(fromfd, from, tofd, to, flags);
  if (rc == 0) record("rename", absolute(fromfd, from), absolute(tofd, to));
  return rc;
}

int link(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("link");
  const int rc = next(from, to);
  if (rc == 0) record("link", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to));
  return rc;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  const int rc = next(fromfd, from, tofd, to, flags);
  if (rc == 0) record("link", absolute(fromfd, from), absolute(tofd, to));
  return rc;
}

int unlink(const char* path) {
  static const auto next = real<int (*)(const char*)>("unlink");
  const int rc = next(path);
  if (rc == 0) record("unlink", absolute(AT_FDCWD, path));
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  const int rc = next(dirfd, path, flags);
  if (rc == 0) record("unlink", absolute(dirfd, path));
  return rc;
}

int remove(const char* path) {
  static const auto next = real<int (*)(const char*)>("remove");
  const int rc = next(path);
  if (rc == 0) record("unlink", absolute(AT_FDCWD, path));
  return rc;
}

}  // extern "C"
