// Lexical helpers of the HLS reader and download: tag attribute lists, byte ranges,
// address resolution against the playlist's own address, and the names of the files a
// download keeps in its work folder. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "media/error.hpp"

namespace ondrix::hls_download {

using PlaylistError = media::PlaylistError;

// (NAME, value) pairs in the order of the line, duplicates kept.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Bytes offset .. offset + length - 1 of a resource.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The byte after the range (saturated at 2^64 - 1).
  std::uint64_t end() const noexcept;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The text after a tag's colon: names trimmed and ASCII-uppercased; a value quoted
// directly after "=" runs to the next quote (commas included, quotes dropped), else to
// the next comma; values are neither trimmed nor unescaped. What cannot be read (a
// trailing name without "=") is dropped. Never fails.
Attributes parse_attributes(std::string_view text);

// The first value whose name is exactly `name`.
std::optional<std::string_view> find_attribute(const Attributes& attributes, std::string_view name);

// A decimal unsigned 64-bit number: optional "+", ASCII digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// "LENGTH[@OFFSET]", blanks around each number allowed. Without an offset the range
// starts at `previous_end` when given, else at 0. None when a number does not read.
std::optional<ByteRange> parse_byterange(std::string_view text, std::optional<std::uint64_t> previous_end);

// `text`, trimmed, resolved against the playlist's address by the URL standard's rules;
// BadUri carrying `text` untrimmed when that fails.
Result<std::string, PlaylistError> resolve_uri(std::string_view base, std::string_view text);

// "<work folder>/NNNNNN.seg": the index zero-padded to at least 6 digits.
std::filesystem::path segment_path(const std::filesystem::path& work_folder, std::uint64_t index);

// The output path with `suffix` appended to its last component as text.
std::filesystem::path work_folder(const std::filesystem::path& output, std::string_view suffix);

}  // namespace ondrix::hls_download
