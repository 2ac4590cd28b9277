// The layout of a release's installer file (ondrix-<version>-linux-<arch>.run): the
// installer program itself, then the payload, then a 24-byte trailer.
//   payload entry: u32 name length, name, u32 mode, u64 size, the file's bytes
//   trailer:       u64 offset of the payload, u64 number of entries, "ONDRXRUN"
// Numbers are little-endian. Names are plain file names ([A-Za-z0-9._-], no "." or "..").
#pragma once

#include <cstdint>
#include <string_view>

namespace ondrix::update::installer {

inline constexpr std::string_view kMagic = "ONDRXRUN";
inline constexpr std::size_t kTrailerSize = 24;
inline constexpr std::uint32_t kMaxNameLength = 255;

// Set by an installer that failed once the old program had ended, in the environment of
// that program which it starts again: the reason, for the program to tell the user.
inline constexpr const char* kFailedVariable = "ONDRIX_UPDATE_FAILED";

inline bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

}  // namespace ondrix::update::installer
