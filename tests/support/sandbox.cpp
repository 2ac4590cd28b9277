/*
 * Creates a uniquely named folder, hands out paths and file access inside it, and deletes the tree
 * on destruction. Ownership is the pair of a non-empty path_ and the process id that made it:
 * moves pass both on and clear the source path, and the destructor acts only when both hold.
 */
#include "tests/support/sandbox.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ondrix::testing {

namespace fs = std::filesystem;

namespace {

// An empty TMPDIR counts as unset.
fs::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// A test may leave read-only folders behind; give the owner access back so that the
// recursive removal can finish.
void restore_permissions(const fs::path& root) {
  std::error_code ec;
  // The root comes first, since the iterator has to open it. Below, each folder gets its rights
  // back before the increment that descends into it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Symlinks are left out because changing permissions follows them and could alter a folder
    // outside the sandbox.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

Sandbox::Sandbox(std::string_view prefix) {
  std::string pattern = (temp_root() / std::string(prefix)).string() + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = fs::path(buffer.data());
  owner_pid_ = static_cast<int>(::getpid());
}

Sandbox::~Sandbox() {
  if (path_.empty() || owner_pid_ != static_cast<int>(::getpid())) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // Permissions are repaired only after a first removal failed, then the removal is tried once
    // more.
    restore_permissions(path_);
    fs::remove_all(path_, ec);
  }
}

Sandbox::Sandbox(Sandbox&& other) noexcept
    : path_(std::move(other.path_)), owner_pid_(other.owner_pid_) {
  // A moved-from path has no guaranteed value; clearing it stops the source from deleting the
  // folder.
  other.path_.clear();
}

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  if (this != &other) {
    // Takes over the current folder and removes it when this block ends.
    Sandbox old(std::move(*this));
    path_ = std::move(other.path_);
    owner_pid_ = other.owner_pid_;
    other.path_.clear();
  }
  return *this;
}

fs::path Sandbox::write_file(const fs::path& relative, std::string_view content) const {
  const fs::path full = relative.is_absolute() ? relative : path_ / relative;
  if (full.has_parent_path()) fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes, so the check after it also catches a write that fails late, as on a full
  // disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::string Sandbox::read_file(const fs::path& relative) const {
  return read_whole_file(relative.is_absolute() ? relative : path_ / relative);
}

bool Sandbox::exists(const fs::path& relative) const {
  std::error_code ec;
  return fs::exists(relative.is_absolute() ? relative : path_ / relative, ec);
}

fs::path Sandbox::make_dir(const fs::path& relative) const {
  const fs::path full = relative.is_absolute() ? relative : path_ / relative;
  fs::create_directories(full);
  return full;
}

std::string read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  // For an empty file this sets the fail bit on `text`, not on `in`, so the result is an empty
  // string and no error.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return std::move(text).str();
}

}  // namespace ondrix::testing
