#include "base/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

namespace ondrix::folder {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // the system's own bound
constexpr int kMaxDepth = 16;  // of a tree remove_tree empties: work folders are shallow

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The names of a path, "." and empty ones dropped.
void push_names(std::deque<std::string>& to, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  to.insert(to.begin(), names.begin(), names.end());
}

// A link is followed when its owner is this user or root, or the owner of its folder
// when no one else may write there.
bool trusted_link(const struct stat& link, const struct stat& holder) {
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return true;
  return link.st_uid == holder.st_uid && (holder.st_mode & 022) == 0;
}

std::error_code empty_folder(int fd, int depth) {
  if (depth > kMaxDepth) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return last_error();
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    const auto ec = last_error();
    ::close(listed);
    return ec;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::error_code first;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::error_code ec = sub ? empty_folder(sub.get(), depth + 1) : last_error();
      if (!ec && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) ec = last_error();
      if (ec && !first) first = ec;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = last_error();
    }
  }
  return first;
}

}  // namespace

fs::path Folder::through() const {
  return fs::path("/proc/self/fd") / std::to_string(fd_.get());
}

Result<Folder, std::error_code> open(const fs::path& path, bool create, mode_t mode) {
  const std::string& text = path.native();
  if (text.empty()) return Err{std::make_error_code(std::errc::no_such_file_or_directory)};
  // The system would read such a path as another one (up to the NUL).
  if (text.find('\0') != std::string::npos)
    return Err{std::make_error_code(std::errc::invalid_argument)};
  // A folder of this process reached through its descriptor (Folder::through) is that
  // very folder, not what its name holds now.
  constexpr std::string_view kThrough = "/proc/self/fd/";
  if (std::string_view(text).starts_with(kThrough) && text.size() > kThrough.size() &&
      text.find_first_not_of("0123456789", kThrough.size()) == std::string::npos) {
    UniqueFd same(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!same) return Err{last_error()};
    return Folder(std::move(same), path);
  }
  UniqueFd cur(::open(text.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Err{last_error()};
  std::deque<std::string> names;
  push_names(names, text);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    // A folder is opened for reading where it may be (which also mounts an automounted
    // one); a link, or a folder that may only be searched, as a path to look at.
    const int nofollow = name == ".." ? 0 : O_NOFOLLOW;
    const auto open_next = [&] {
      UniqueFd fd(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
      if (!fd && (errno == ELOOP || errno == ENOTDIR || errno == EACCES))
        fd = UniqueFd(::openat(cur.get(), name.c_str(),
                               O_PATH | O_CLOEXEC | (nofollow ? nofollow : O_DIRECTORY)));
      return fd;
    };
    UniqueFd next = open_next();
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        return Err{last_error()};
      next = open_next();
    }
    if (!next) return Err{last_error()};
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Err{last_error()};
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return Err{std::make_error_code(std::errc::not_a_directory)};
    struct stat holder {};
    if (::fstat(cur.get(), &holder) != 0) return Err{last_error()};
    if (++links > kMaxLinks || !trusted_link(st, holder))
      return Err{std::make_error_code(std::errc::too_many_symbolic_link_levels)};
    // Read from the descriptor of the link tested: a name swapped since reads nothing new.
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
    if (n < 0) return Err{last_error()};
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof target)
      return Err{std::make_error_code(std::errc::filename_too_long)};
    const std::string_view to(target, static_cast<std::size_t>(n));
    if (to.front() == '/') {
      cur = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!cur) return Err{last_error()};
    }
    push_names(names, to);
  }
  // A readable descriptor where the folder may be read (listing, syncing); else the
  // path descriptor, which still serves every call relative to it.
  UniqueFd readable(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return Folder(readable ? std::move(readable) : std::move(cur), path);
}

Result<Folder, std::error_code> make_in(const Folder& parent, const std::string& name,
                                        mode_t mode) {
  if (::mkdirat(parent.fd(), name.c_str(), mode) != 0) return Err{last_error()};
  return open_in(parent, name);
}

Result<Folder, std::error_code> open_in(const Folder& parent, const std::string& name) {
  UniqueFd fd(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err{last_error()};
  return Folder(std::move(fd), parent.path() / name);
}

int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int saved = errno;
    ::unlinkat(to_dir, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

std::error_code remove_tree(const Folder& parent, const std::string& name, const Folder& folder) {
  std::error_code first = empty_folder(folder.fd(), 0);
  struct stat st {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return first ? first : last_error();
  // Another thing under the name now (swapped): ours was emptied, the name is left alone.
  if (!S_ISDIR(st.st_mode) || Identity{st.st_dev, st.st_ino} != identity_of(folder.fd()))
    return first;
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0 && !first) first = last_error();
  return first;
}

Identity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

}  // namespace ondrix::folder
