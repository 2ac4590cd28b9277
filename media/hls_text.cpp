/*
 * Small stateless helpers that read the pieces of playlist lines and name the files of a run. The
 * number and range readers answer malformed text with an empty optional and leave the consequence
 * to the caller, while resolve_uri returns an error. What one range inherits from another is
 * passed in by the caller.
 */
#include "media/hls_text.hpp"

#include <limits>

#include "base/text.hpp"
#include "url/url.hpp"

namespace ondrix::hls_download {

// The first byte after the range: offset 100 and length 50 give 150. A sum past the 64-bit maximum
// stays at the maximum instead of wrapping to a small number.
std::uint64_t ByteRange::end() const noexcept {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return length > max - offset ? max : offset + length;
}

Attributes parse_attributes(std::string_view text) {
  Attributes out;
  std::string_view rest = text::trim(text);
  while (!rest.empty()) {
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(text::trim(rest.substr(0, eq)));
    // Names are stored in upper case because find_attribute compares exactly.
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string_view after = rest.substr(eq + 1);
    std::string_view value;
    // Quotes protect commas: CODECS="a,b" is one value, a,b. Without a closing quote the value
    // runs to the end of the text.
    if (!after.empty() && after.front() == '"') {
      const auto close = after.find('"', 1);
      if (close == std::string_view::npos) {
        value = after.substr(1);
        rest = {};
      } else {
        value = after.substr(1, close - 1);
        rest = after.substr(close + 1);
      }
    } else {
      const auto comma = after.find(',');
      if (comma == std::string_view::npos) {
        value = after;
        rest = {};
      } else {
        value = after.substr(0, comma);
        rest = after.substr(comma + 1);
      }
    }
    out.emplace_back(std::move(name), std::string(value));
    while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    rest = text::trim_start(rest);
  }
  return out;
}

// The first of repeated names wins. The view points into the list, which must outlive it.
std::optional<std::string_view> find_attribute(const Attributes& attributes, std::string_view name) {
  for (const auto& [n, v] : attributes) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: 18446744073709551615 is accepted, and the
    // same number ending in 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ByteRange> parse_byterange(std::string_view text, std::optional<std::uint64_t> previous_end) {
  const auto at = text.find('@');
  const auto length = parse_u64(text::trim(text.substr(0, at)));
  if (!length) return std::nullopt;
  // Length alone continues at the previous end: "500" after an end of 1000 covers 1000 up to 1500.
  if (at == std::string_view::npos) return ByteRange{previous_end.value_or(0), *length};
  const auto offset = parse_u64(text::trim(text.substr(at + 1)));
  if (!offset) return std::nullopt;
  return ByteRange{*offset, *length};
}

Result<std::string, PlaylistError> resolve_uri(std::string_view base, std::string_view text) {
  auto resolved = url::parse(text::trim(text), base);
  if (!resolved.ok()) return Err{PlaylistError::bad_uri(std::string(text))};
  return resolved->href();
}

std::filesystem::path segment_path(const std::filesystem::path& work_folder, std::uint64_t index) {
  std::string name = std::to_string(index);
  // Pads only: 7 becomes "000007", while 1234567 keeps its seven digits.
  if (name.size() < 6) name.insert(0, 6 - name.size(), '0');
  return work_folder / (name + ".seg");
}

std::filesystem::path work_folder(const std::filesystem::path& output, std::string_view suffix) {
  std::filesystem::path out = output;
  // Appends to the name itself; the / operator would make a child path instead.
  out += std::string(suffix);
  return out;
}

}  // namespace ondrix::hls_download
