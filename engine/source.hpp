// Whose leftovers a download may take up. A stopped download leaves its resume state
// (and a media download its work folder) under the output's name; another download that
// comes to the same name must not continue it. Each records the source it was made for:
// the caller's source key (the desktop's item, whose address may be renewed), else the
// address given. Only the same source takes it up; anything else counts the name taken.
//
// What older versions left records no source: a state is then taken up when its address
// is this download's, a work folder not at all; in a private folder (the one download's
// own) both are, as before.
//
// Threads: the hold's set is guarded by its own lock; the rest is pure, or blocking file
// work on the caller's thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ondrix::source {

// The name of a work folder's source record.
inline constexpr std::string_view kRecordName = "source";
// Longer records are no record (they were not written by us).
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The caller's key when not empty, else the address.
std::string key_of(const std::string& given, const std::string& address);

// A part of a source (a leg of a download of two streams): its own key.
std::string part_of(const std::string& key, std::string_view part);

struct Left {
  std::optional<std::string> source;   // none: left by an older version
  std::optional<std::string> address;  // the address recorded with it, when there is one
};

// Whether what an earlier attempt left may be taken up by the download of `key` at
// `address` (see the top).
bool takes_up(const Left& left, const std::string& key, const std::string& address,
              bool private_folder);

// The record of the folder open as `folder_fd`: its text, or none when it is missing,
// not a regular file of this user, or too long.
std::optional<std::string> read_record(int folder_fd);
// Writes the record anew into a folder just made (exclusive, never through a link).
bool write_record(int folder_fd, const std::string& key);

// A name (a destination, a work folder) in use by a running download of this process,
// until the hold goes. Other downloads of the process pass it over.
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::filesystem::path name);
  Hold(Hold&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  Hold& operator=(Hold&& other) noexcept {
    std::swap(name_, other.name_);
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // A hold of `name` when none lives, taken in one step; else an empty hold.
  static Hold take_if_free(std::filesystem::path name);
  bool empty() const { return name_.empty(); }

 private:
  std::filesystem::path name_;
};

// True while a Hold of `name` lives.
bool held(const std::filesystem::path& name);

}  // namespace ondrix::source
