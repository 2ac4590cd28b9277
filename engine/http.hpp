// Pure helpers that read HTTP response headers for the engine: the text of a header,
// the Content-Range answer, the decimal parse it uses, quote trimming and
// percent-decoding. None keeps state; every malformation gives an absent result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrix::http {

// Response headers in the order received; a name may repeat. Names compare without
// regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct RangeAnswer {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;  // absent for "*"
  friend bool operator==(const RangeAnswer&, const RangeAnswer&) = default;
};

// The first value of header `name`, or absent when the header is missing.
std::optional<std::string_view> first_value(const Headers& headers, std::string_view name);

// A copy of the first value of `name` when every byte is visible ASCII or a tab.
std::optional<std::string> header_text(const Headers& headers, std::string_view name);

// The first Content-Range value read as "bytes <start>-<anything>/<total|*>".
std::optional<RangeAnswer> content_range(const Headers& headers);
// The same rules applied to one header value.
std::optional<RangeAnswer> parse_content_range(std::string_view value);
// The last byte position of a "bytes <start>-<last>/..." value (the part content_range
// leaves unread); absent when it is missing or not a number.
std::optional<std::uint64_t> content_range_last(const Headers& headers);

// The wait a Retry-After header asks for: delta-seconds, or an IMF-fixdate ("Sun, 06 Nov
// 1994 08:49:37 GMT") less `now` (0 when past); absent when missing or malformed.
std::optional<std::chrono::seconds> retry_after(const Headers& headers, std::chrono::system_clock::time_point now);

// An optional "+", then one or more decimal digits fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Removes every double quote at the start and at the end.
std::string trim_quotes(std::string_view text);

// Decodes "%XX" escapes ("+" stays), then reads the bytes as UTF-8 with U+FFFD for
// each invalid sequence. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace ondrix::http
