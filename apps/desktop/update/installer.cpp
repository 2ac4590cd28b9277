// The installer of a release: the programs it carries (installer_format.hpp) replace
// those of a target folder once the old program has ended, and the new ondrix-desktop
// is started. Started by the updater as
//   <file> --passive --target <folder> --wait-pid <pid>
// Exit 0 once the new program started; non-zero, with every old program in place, on
// any failure before the replacement. A failure once the old program has ended (the
// updater always waits for it) is written to <data>/update.log and the old program is
// started again with the reason, which it shows: a failed update never leaves nothing
// running. Either way, a staged copy of the updater
// (<data>/ondrix/update-XXXXXX/ondrix-update.run) removes itself and its folder: it
// is never run twice, and a release left behind would cost the user its size.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/update/detached_spawn.hpp"
#include "apps/desktop/update/installer_format.hpp"

extern char** environ;

namespace {

namespace fmt = ondrix::update::installer;

constexpr int kWaitSeconds = 30;

struct Entry {
  std::string name;
  std::uint32_t mode = 0755;
  std::uint64_t offset = 0;  // in the installer file
  std::uint64_t size = 0;
};

// This file and its folder when they are the updater's staging (a folder
// "update-XXXXXX" of ours, mode 0700, in a folder "ondrix", holding this file as
// "ondrix-update.run"); a copy anywhere else is left alone. Running code does not need
// its file.
void remove_staged_copy() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return;
  const std::string self(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = self.rfind('/');
  if (slash == std::string::npos || self.compare(slash + 1, std::string::npos, "ondrix-update.run") != 0) return;
  const std::string folder = self.substr(0, slash);
  const std::size_t up = folder.rfind('/');
  if (up == std::string::npos) return;
  const std::string name = folder.substr(up + 1);
  const std::string parent = folder.substr(0, up);
  if (name.size() != 13 || name.compare(0, 7, "update-") != 0) return;
  if (parent.size() < 7 || parent.compare(parent.size() - 7, 7, "/ondrix") != 0) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return;
  ::unlink(self.c_str());
  ::rmdir(folder.c_str());  // only when nothing else was put there
}

// What a failure needs to start the old program again: the folder and the pid it waits for.
std::string g_target;
pid_t g_wait_pid = 0;
bool g_waited = false;
std::vector<std::string> g_staged;  // staged copies not renamed into place yet

void wait_for(pid_t pid);
bool start_detached(const std::string& program);

// The program's data folder, as the program itself finds it (the installer runs in its
// environment).
std::string data_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/ondrix";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/ondrix";
  return {};
}

// One dated line appended to <data>/update.log; a folder that cannot take it is skipped.
void log_failure(const std::string& what) {
  const std::string folder = data_folder();
  if (folder.empty()) return;
  const std::string path = folder + "/update.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char when[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(when) + " ondrix installer: " + what + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// `what` for the log and the standard error; `reason` the same for the program to show.
[[noreturn]] void fail(const std::string& what, const fmt::Reason& reason) {
  std::fprintf(stderr, "ondrix installer: %s\n", what.c_str());
  // The copies staged before the failure would only take the folder's room.
  for (const std::string& file : g_staged) ::unlink(file.c_str());
  if (g_wait_pid > 0 && !g_target.empty()) {
    // The old program ends for this installer whatever happens here: it runs again.
    if (!g_waited) wait_for(g_wait_pid);
    log_failure(what);
    ::setenv(fmt::kFailedVariable, what.c_str(), 1);
    ::setenv(fmt::kReasonVariable, fmt::reason_text(reason).c_str(), 1);
    (void)start_detached(g_target + "/ondrix-desktop");
  }
  remove_staged_copy();
  std::_Exit(1);
}

std::string errno_text() { return std::strerror(errno); }

bool read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::vector<Entry> read_payload(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(fmt::kTrailerSize)) fail("no payload", {"damaged", {}, {}});
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  unsigned char trailer[fmt::kTrailerSize];
  if (!read_at(fd, trailer, sizeof trailer, file_size - sizeof trailer) ||
      std::memcmp(trailer + 16, fmt::kMagic.data(), fmt::kMagic.size()) != 0)
    fail("no payload", {"damaged", {}, {}});
  std::uint64_t at = little(trailer, 8);
  const std::uint64_t count = little(trailer + 8, 8);
  const std::uint64_t end = file_size - sizeof trailer;
  std::vector<Entry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char head[4];
    if (at + 4 > end || !read_at(fd, head, 4, at)) fail("damaged payload", {"damaged", {}, {}});
    const std::uint64_t name_length = little(head, 4);
    if (name_length > fmt::kMaxNameLength || at + 4 + name_length + 12 > end) fail("damaged payload", {"damaged", {}, {}});
    Entry e;
    e.name.resize(name_length);
    unsigned char meta[12];
    if (!read_at(fd, e.name.data(), name_length, at + 4) || !read_at(fd, meta, 12, at + 4 + name_length))
      fail("damaged payload", {"damaged", {}, {}});
    if (!fmt::valid_name(e.name)) fail("damaged payload", {"damaged", {}, {}});
    e.mode = static_cast<std::uint32_t>(little(meta, 4)) & 0755;
    e.size = little(meta + 4, 8);
    e.offset = at + 4 + name_length + 12;
    if (e.size > end - e.offset) fail("damaged payload", {"damaged", {}, {}});
    at = e.offset + e.size;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) fail("empty payload", {"damaged", {}, {}});
  return entries;
}

// Waits until `pid` has ended, at most kWaitSeconds.
void wait_for(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, kWaitSeconds * 1000) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return;
  }
  if (errno == ESRCH) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool owned(const std::string& path, bool must_be_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return !must_be_dir && errno == ENOENT;
  if (must_be_dir && !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid();
}

// Copies one entry into a new temporary file of the target; its path.
std::string stage(int self, const Entry& e, const std::string& target) {
  std::string tmp = target + "/." + e.name + ".new-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const std::string why = errno_text();
    fail("cannot write into " + target + ": " + why, {"write", target, why});
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t done = 0;
  bool good = true;
  while (good && done < e.size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.size - done));
    good = read_at(self, buffer.data(), n, e.offset + done);
    for (std::size_t w = 0; good && w < n;) {
      const ssize_t k = ::write(fd, buffer.data() + w, n - w);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) good = false;
      else w += static_cast<std::size_t>(k);
    }
    done += n;
  }
  good = good && ::fchmod(fd, e.mode) == 0 && ::fsync(fd) == 0;
  good = ::close(fd) == 0 && good;
  if (!good) {
    ::unlink(tmp.c_str());
    const std::string why = errno_text();
    fail("cannot write " + tmp + ": " + why, {"write", tmp, why});
  }
  return tmp;
}

bool start_detached(const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = 0;
  {
    const ondrix::update::DetachedSpawn spawn;
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, environ);
  }
  errno = rc;
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  long pid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--passive") continue;
    if (arg == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (arg == "--wait-pid" && i + 1 < argc) {
      char* end = nullptr;
      pid = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || pid <= 0) fail("bad --wait-pid", {"arguments", {}, {}});
    } else {
      fail("unknown argument " + arg, {"arguments", {}, {}});
    }
  }
  if (target.empty() || target.front() != '/') fail("--target needs an absolute folder", {"arguments", {}, {}});
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  g_target = target;
  g_wait_pid = static_cast<pid_t>(pid);

  const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) {
    const std::string why = errno_text();
    fail("cannot read the installer: " + why, {"read", {}, why});
  }
  const std::vector<Entry> entries = read_payload(self);

  if (pid > 0) wait_for(static_cast<pid_t>(pid));
  g_waited = true;

  if (!owned(target, true)) fail(target + " is not yours to replace", {"notYours", target, {}});
  for (const Entry& e : entries) {
    const std::string file = target + "/" + e.name;
    if (!owned(file, false)) fail(file + " is not yours to replace", {"notYours", file, {}});
  }

  // Everything is written before anything is replaced.
  std::vector<std::string> staged;
  for (const Entry& e : entries) {
    staged.push_back(stage(self, e, target));
    g_staged.push_back(staged.back());
  }
  ::close(self);
  g_staged.clear();  // from here on the replacement below accounts for each copy

  // Old programs stay reachable under a second name until every new one is in place.
  std::vector<std::string> backups(entries.size());
  std::size_t replaced = 0;
  bool good = true;
  for (; good && replaced < entries.size(); ++replaced) {
    const std::string final_name = target + "/" + entries[replaced].name;
    if (::access(final_name.c_str(), F_OK) == 0) {
      backups[replaced] = target + "/." + entries[replaced].name + ".old-" + std::to_string(::getpid());
      ::unlink(backups[replaced].c_str());
      if (::link(final_name.c_str(), backups[replaced].c_str()) != 0) {
        backups[replaced].clear();
        good = false;
        break;
      }
    }
    if (::rename(staged[replaced].c_str(), final_name.c_str()) != 0) {
      good = false;
      break;
    }
  }
  if (!good) {
    const std::string why = errno_text();
    for (std::size_t i = 0; i < replaced; ++i) {
      const std::string final_name = target + "/" + entries[i].name;
      if (!backups[i].empty()) ::rename(backups[i].c_str(), final_name.c_str());
      else ::unlink(final_name.c_str());
    }
    for (std::size_t i = replaced; i < entries.size(); ++i) ::unlink(staged[i].c_str());
    if (replaced < backups.size() && !backups[replaced].empty()) ::unlink(backups[replaced].c_str());
    fail("cannot replace the programs in " + target + ": " + why, {"replace", target, why});
  }
  for (const std::string& b : backups) {
    if (!b.empty()) ::unlink(b.c_str());
  }
  if (const int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }

  if (!start_detached(target + "/ondrix-desktop")) {
    const std::string why = errno_text();
    fail("cannot start the new program: " + why, {"start", {}, why});
  }
  remove_staged_copy();
  return 0;
}
