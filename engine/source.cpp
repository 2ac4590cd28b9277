/*
 * Settles who owns a name or what was left under it, by two separate marks. The record file in a
 * folder holds a source key and outlives the process; the set of held names lives in memory and
 * covers running downloads of this process only. takes_up() compares keys already read and touches
 * neither mark.
 */
#include "engine/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/fd.hpp"

namespace ondrix::source {

namespace {

std::set<std::filesystem::path>& held_names() {
  static std::set<std::filesystem::path> names;
  return names;
}

// Guards held_names alone, never across disk work.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string key_of(const std::string& given, const std::string& address) {
  return given.empty() ? address : given;
}

std::string part_of(const std::string& key, std::string_view part) {
  return key + "\n" + std::string(part);
}

bool takes_up(const Left& left, const std::string& key, const std::string& address,
              bool private_folder) {
  // A recorded source decides alone: if it differs from key, neither a matching address nor a
  // private folder helps.
  if (left.source) return *left.source == key;
  return private_folder || (left.address && *left.address == address);
}

std::optional<std::string> read_record(int folder_fd) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the S_ISREG
  // test then turns away.
  UniqueFd fd(::openat(folder_fd, std::string(kRecordName).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat took its size.
    if (text.size() + static_cast<std::size_t>(n) > kMaxRecordBytes) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_record(int folder_fd, const std::string& key) {
  // O_EXCL makes an existing record a failure, so one is never overwritten.
  UniqueFd fd(::openat(folder_fd, std::string(kRecordName).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  for (std::size_t done = 0; done < key.size();) {
    const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that came late, so success waits for it.
  return !fd.close();
}

Hold::Hold(std::filesystem::path name) : name_(std::move(name)) {
  std::lock_guard lock(held_mutex());
  held_names().insert(name_);
}

Hold::~Hold() {
  // An empty hold, such as one moved from, owns no entry. It must also return before locking: the
  // local in take_if_free() may be destroyed while that function still has the mutex.
  if (name_.empty()) return;
  std::lock_guard lock(held_mutex());
  held_names().erase(name_);
}

Hold Hold::take_if_free(std::filesystem::path name) {
  std::lock_guard lock(held_mutex());
  Hold out;
  // When the name is already in the set, insert changes nothing and out stays empty.
  if (held_names().insert(name).second) out.name_ = std::move(name);
  return out;
}

bool held(const std::filesystem::path& name) {
  std::lock_guard lock(held_mutex());
  return held_names().count(name) != 0;
}

}  // namespace ondrix::source
