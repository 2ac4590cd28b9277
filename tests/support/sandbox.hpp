// A temporary folder for one test: a unique directory under $TMPDIR (else /tmp),
// removed with everything inside it when the Sandbox is destroyed, by the process that
// made it only (a forked child that exits leaves its parent's folders alone).
//
// Threads: the object itself is not synchronised; share the path, not the object.
// Setup failures (no temporary folder, a write that fails) throw std::runtime_error,
// which GoogleTest reports as a failed test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ondrix::testing {

class Sandbox {
 public:
  // `prefix` starts the directory name, e.g. "ondrix-engine" -> /tmp/ondrix-engine-XXXXXX.
  explicit Sandbox(std::string_view prefix = "ondrix-test");
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  Sandbox(Sandbox&& other) noexcept;
  Sandbox& operator=(Sandbox&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative; never escapes the sandbox for a relative path without "..".
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // Writes `content` to path()/relative (parent folders created), returns the full path.
  std::filesystem::path write_file(const std::filesystem::path& relative,
                                   std::string_view content) const;
  // Reads path()/relative (or an absolute path) whole; throws when it cannot be read.
  std::string read_file(const std::filesystem::path& relative) const;
  bool exists(const std::filesystem::path& relative) const;
  // Creates path()/relative and its parents, returns the full path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
  int owner_pid_ = 0;
};

// Reads any file whole (binary); throws std::runtime_error when it cannot be read.
std::string read_whole_file(const std::filesystem::path& file);

}  // namespace ondrix::testing
