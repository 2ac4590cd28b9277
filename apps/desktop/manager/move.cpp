#include "apps/desktop/manager/move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/folder.hpp"
#include "engine/files.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::files {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

using Fd = UniqueFd;

// Copies the data and the permission bits of `in` into `out`.
Result<void, std::error_code> copy_data(Fd& in, Fd& out, const struct stat& st) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 20, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return Err{last_error()};
    // Plain read/write when the kernel cannot copy between these file systems.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t r = ::read(in.get(), buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Err{last_error()};
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Err{last_error()};
        done += w;
      }
    }
    break;
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return Err{last_error()};
  if (auto closed = out.close()) return Err{closed};
  return {};
}

// Copies the data and the permission bits into the new file `name` of `dir`, which must
// not exist yet. A copy that fails (a full disk) is deleted: it is ours, and a partial copy
// would hold the space and the name.
Result<void, std::error_code> copy_exclusive(const std::filesystem::path& from, const folder::Folder& dir,
                                             const char* name) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Err{last_error()};
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Err{last_error()};
  Fd out(::openat(dir.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return Err{last_error()};
  auto copied = copy_data(in, out, st);
  if (!copied) {
    out.reset();
    ::unlinkat(dir.fd(), name, 0);
  }
  return copied;
}

// Moves `from` to `name` in the open `dir`: every name made there is made relative to
// the folder opened, whatever its path comes to hold meanwhile.
Result<void, std::error_code> move_into(const std::filesystem::path& from, const folder::Folder& dir,
                                        const std::string& name) {
  if (folder::rename_noreplace_at(AT_FDCWD, from.c_str(), dir.fd(), name.c_str()) == 0) return {};
  if (errno == EEXIST) return Err{std::make_error_code(std::errc::file_exists)};
  const std::string temp = name + ".ondrix-copie";
  if (auto copied = copy_exclusive(from, dir, temp.c_str()); !copied) return copied;
  if (folder::rename_noreplace_at(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    const auto ec = last_error();
    if (ec == std::errc::file_exists) ::unlinkat(dir.fd(), temp.c_str(), 0);  // our own copy, not needed
    return Err{ec};
  }
  if (::unlink(from.c_str()) != 0) return Err{last_error()};
  return {};
}

bool exists_in(const folder::Folder& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;  // a failed test counts as free
}

bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec) return false;  // a failed test counts as free
  return st.type() != std::filesystem::file_type::not_found;
}

std::filesystem::path candidate(const std::filesystem::path& folder, const std::string& name, std::uint32_t n) {
  return n == 0 ? folder / name : folder / numbered_name(name, n);
}

}  // namespace

asio::awaitable<std::filesystem::path> unique_path(asio::thread_pool& pool, std::filesystem::path folder,
                                                   std::string name, std::uint32_t first) {
  co_return co_await runtime::run_blocking(pool, [&] {
    for (std::uint32_t n = first;; ++n) {
      auto c = candidate(folder, name, n);
      if (!exists_no_follow(c)) return c;
    }
  });
}

Result<void, std::error_code> move_file_now(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto dir = folder::open(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."), /*create=*/true);
  if (!dir) return Err{dir.error()};
  return move_into(from, *dir, to.filename().string());
}

asio::awaitable<Result<void, std::error_code>> move_file(asio::thread_pool& pool, std::filesystem::path from,
                                                         std::filesystem::path to) {
  co_return co_await runtime::run_blocking(pool, [&] { return move_file_now(from, to); });
}

Result<std::filesystem::path, std::error_code> move_to_free_name_now(const std::filesystem::path& from,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& name) {
  // Opened once: the free-name tests and the move go to the folder checked, never through
  // a link another account put in its place.
  auto dir = folder::open(folder, /*create=*/true);
  if (!dir) return Err{dir.error()};
  for (std::uint32_t n = 0; n < kMaxFreeNameTries; ++n) {
    auto target = candidate(folder, name, n);
    const std::string leaf = target.filename().string();
    if (exists_in(*dir, leaf)) continue;
    auto moved = move_into(from, *dir, leaf);
    if (moved) return target;
    if (moved.error() != std::errc::file_exists) return Err{moved.error()};
    // Taken meanwhile (or a stale temporary copy): next number.
  }
  return Err{std::make_error_code(std::errc::file_exists)};
}

asio::awaitable<Result<std::filesystem::path, std::error_code>> move_to_free_name(asio::thread_pool& pool,
                                                                                   std::filesystem::path from,
                                                                                   std::filesystem::path folder,
                                                                                   std::string name) {
  co_return co_await runtime::run_blocking(pool, [&] { return move_to_free_name_now(from, folder, name); });
}

}  // namespace ondrix::files
