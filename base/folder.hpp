// A folder opened once and then used through its descriptor: what is created, renamed
// and removed in it stays in that folder even when its name is swapped for something
// else meanwhile (another account that may write the parent can rename folders there).
//
// The path is walked one name at a time without letting the system follow links. A link
// on the way is followed only when it is trusted: owned by this user or by root, or by
// the owner of the folder holding it when no one else may write that folder. Another
// account's link in a shared folder is refused (ELOOP), as the kernel's rule for links
// in shared sticky folders does; the user's own links keep working.
//
// Threads: blocking file-system calls; any thread. A Folder is not shared between
// threads while it is moved or reset.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace ondrix::folder {

class Folder {
 public:
  Folder() = default;
  Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The path it was opened by, for messages.
  const std::filesystem::path& path() const { return path_; }
  // "/proc/self/fd/N": a path that reaches this very folder for code that only takes
  // paths (the system resolves it to the open folder, whatever its name is now).
  std::filesystem::path through() const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Opens the folder at `path` (relative: to the current folder) as described above.
// With `create`, missing folders on the way are made with `mode` (less the umask). A
// name that is not a folder gives ENOTDIR; an untrusted link ELOOP; more than 40 links
// ELOOP; a path holding a NUL (which the system would read as a shorter one) EINVAL.
// "/proc/self/fd/N" (through()) opens that folder itself.
Result<Folder, std::error_code> open(const std::filesystem::path& path, bool create = false,
                                     mode_t mode = 0777);

// Makes the folder `name` in `parent` with `mode` (EEXIST when the name is taken) and
// opens it without following a link.
Result<Folder, std::error_code> make_in(const Folder& parent, const std::string& name, mode_t mode);
// Opens the folder `name` of `parent` itself, never through a link (ELOOP, ENOTDIR).
Result<Folder, std::error_code> open_in(const Folder& parent, const std::string& name);

// Renames without ever replacing: renameat2(RENAME_NOREPLACE), else a hard link (which
// refuses an existing name) and the removal of the old one. 0, or -1 with errno set.
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// Removes everything in `folder` (never following a link: a link is removed itself),
// then its name `name` in `parent`, but only while that name still is this folder. The
// first failure is returned; what could be removed is gone.
std::error_code remove_tree(const Folder& parent, const std::string& name, const Folder& folder);

// The identity of an open file, to tell whether a name still holds it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
Identity identity_of(int fd);

}  // namespace ondrix::folder
