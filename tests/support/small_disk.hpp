// A small tmpfs mounted on a test's own folder, to fill a file system up for real (size 0:
// one that states no size and has no bound).
// Mounting needs the right to (root in the test machine); a test checks mounted() and
// skips otherwise, saying why.
//
// Threads: one owner thread. The destructor detaches the mount.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ondrix::testing {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::uint64_t bytes) : folder_(std::move(folder)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }
  // Gives the file system a new size; its files stay.
  bool resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// A small ext4 file system in an image file, loop-mounted on a test's own folder: unlike
// tmpfs, ext4 keeps what a failed fallocate reserved. Needs mkfs.ext4, a loop device and
// the right to mount; a test checks mounted() and skips otherwise, saying why.
class SmallExt4 {
 public:
  // `reserved_percent`: the blocks kept back for the administrator (mkfs.ext4 -m).
  SmallExt4(std::filesystem::path folder, const std::filesystem::path& image, std::uint64_t bytes,
            int reserved_percent = 0)
      : folder_(std::move(folder)) {
    {
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.close();
      std::error_code ec;
      std::filesystem::resize_file(image, bytes, ec);
      if (ec) {
        why_ = "cannot make the image: " + ec.message();
        return;
      }
    }
    const std::string mkfs = "mkfs.ext4 -q -F -m " + std::to_string(reserved_percent) +
                             " -E nodiscard '" + image.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) {
      why_ = "mkfs.ext4 failed or is missing";
      return;
    }
    const std::string mount = "mount -o loop '" + image.string() + "' '" + folder_.string() + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
      why_ = "mount -o loop is not allowed here";
      return;
    }
    mounted_ = true;
  }
  ~SmallExt4() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallExt4(const SmallExt4&) = delete;
  SmallExt4& operator=(const SmallExt4&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the file system of `file` up to its last byte with that one file (big writes, then
// ever smaller ones, each synced so that no space stays merely reserved); false when
// nothing could be written. Removing the file mends the disk.
inline bool fill_up(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::uint64_t written = 0;
  for (const std::size_t size : {std::size_t{64 * 1024}, std::size_t{512}, std::size_t{1}}) {
    const std::string block(size, 'f');
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
      written += static_cast<std::uint64_t>(n);
    ::fsync(fd);
  }
  ::close(fd);
  return written > 0;
}

// The bytes an unprivileged writer may still use on the file system of `p`.
inline std::uint64_t free_bytes(const std::filesystem::path& p) {
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The size the file system of `p` states (0 for one that states none, or on failure).
inline std::uint64_t total_bytes(const std::filesystem::path& p) {
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

}  // namespace ondrix::testing
