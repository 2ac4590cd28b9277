#include "engine/http.hpp"

#include <limits>

#include "base/text.hpp"

namespace ondrix::http {
namespace {

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Splits a Content-Range value into its range text and total text, or fails.
std::optional<std::pair<std::string_view, std::string_view>> split_range(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  std::string_view v = text::trim(value);
  if (v.size() < 5 || v.substr(0, 5) != "bytes") return std::nullopt;
  v = text::trim_start(v.substr(5));
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{v.substr(0, slash), v.substr(slash + 1)};
}

}  // namespace

std::optional<std::string_view> first_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> header_text(const Headers& headers, std::string_view name) {
  const auto value = first_value(headers, name);
  if (!value || !is_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<RangeAnswer> parse_content_range(std::string_view value) {
  const auto parts = split_range(value);
  if (!parts) return std::nullopt;
  const auto dash = parts->first.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(text::trim(parts->first.substr(0, dash)));
  if (!start) return std::nullopt;
  RangeAnswer answer{*start, std::nullopt};
  const std::string_view total = text::trim(parts->second);
  if (total != "*") {
    answer.total = parse_u64(total);
    if (!answer.total) return std::nullopt;
  }
  return answer;
}

std::optional<RangeAnswer> content_range(const Headers& headers) {
  const auto value = first_value(headers, "Content-Range");
  if (!value) return std::nullopt;
  return parse_content_range(*value);
}

std::optional<std::uint64_t> content_range_last(const Headers& headers) {
  const auto value = first_value(headers, "Content-Range");
  if (!value) return std::nullopt;
  const auto parts = split_range(*value);
  if (!parts) return std::nullopt;
  const auto dash = parts->first.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(text::trim(parts->first.substr(dash + 1)));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string percent_decode(std::string_view text) {
  return text::decode_lossy(text::percent_decode_bytes(text));
}

}  // namespace ondrix::http
