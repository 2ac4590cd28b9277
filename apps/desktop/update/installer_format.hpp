// The layout of a release's installer file (ondrix-<version>-linux-<arch>.run): the
// installer program itself, then the payload, then a 24-byte trailer.
//   payload entry: u32 name length, name, u32 mode, u64 size, the file's bytes
//   trailer:       u64 offset of the payload, u64 number of entries, "ONDRXRUN"
// Numbers are little-endian. Names are plain file names ([A-Za-z0-9._-], no "." or "..").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrix::update::installer {

inline constexpr std::string_view kMagic = "ONDRXRUN";
inline constexpr std::size_t kTrailerSize = 24;
inline constexpr std::uint32_t kMaxNameLength = 255;

// Set by an installer that failed once the old program had ended, in the environment of
// that program which it starts again: the reason, for the program to tell the user.
inline constexpr const char* kFailedVariable = "ONDRIX_UPDATE_FAILED";
// Beside it, the same reason for the program to translate: its kind, the path it names and
// the system's error, one line each (see reason_text). A program that does not know the
// kind shows the text of kFailedVariable.
inline constexpr const char* kReasonVariable = "ONDRIX_UPDATE_FAILED_REASON";

struct Reason {
  std::string kind;  // damaged, read, notYours, write, replace, start
  std::string path;
  std::string error;
};

inline std::string reason_text(const Reason& r) { return r.kind + "\n" + r.path + "\n" + r.error; }

// The reason of reason_text(); nothing for other text.
inline std::optional<Reason> read_reason(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos || text.find('\n', second + 1) != std::string_view::npos) return std::nullopt;
  return Reason{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                std::string(text.substr(second + 1))};
}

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
