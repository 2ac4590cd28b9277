/*
 * Reads single facts out of response headers: a range start, a total size, a wait in seconds. Each
 * lookup takes the first header of the given name and works on a view of its value. Content-Range
 * values pass through split_range, after which the two readers take their own side of the dash;
 * the numbers, also those inside a Retry-After date, end in parse_u64.
 */
#include "engine/http.hpp"

#include <algorithm>
#include <array>
#include <ctime>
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
  // "bytes 0-99/1234" gives "0-99" and "1234"; both are views into the caller's value, not yet
  // trimmed around the slash.
  return std::pair{v.substr(0, slash), v.substr(slash + 1)};
}

}  // namespace

std::optional<std::string_view> first_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The view points into `headers` and dangles once that string changes or goes away.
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
    // Only "*" may leave the total absent; a total that is no number fails the whole value.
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

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form senders must use, as Unix time.
std::optional<std::int64_t> imf_fixdate(std::string_view v) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which makes every fixed index below valid. The day name is not
  // compared with the date.
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT")
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) { return parse_u64(v.substr(at, n)); };
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (!day || !year || !hour || !minute || !second || v[5] == '+' || v[12] == '+') return std::nullopt;
  std::size_t month = 0;
  while (month < kMonths.size() && kMonths[month] != v.substr(8, 3)) ++month;
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month == kMonths.size() || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(month);
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::optional<std::chrono::seconds> retry_after(const Headers& headers, std::chrono::system_clock::time_point now) {
  const auto value = first_value(headers, "Retry-After");
  if (!value || !is_header_text(*value)) return std::nullopt;
  const std::string_view v = text::trim(*value);
  // parse_u64 would accept a leading "+", so "+5" is sent on to the date parser, where its length
  // fails.
  if (!v.empty() && v.front() != '+') {
    if (const auto delta = parse_u64(v)) {
      constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;  // far past any bound a caller sets
      // Without the cap a value such as 2^64-1 would turn negative in the signed cast.
      return std::chrono::seconds(static_cast<std::int64_t>(std::min(*delta, kLongest)));
    }
  }
  const auto at = imf_fixdate(v);
  if (!at) return std::nullopt;
  // The fraction of `now` is dropped: at 100.9, a date at 105 gives a wait of 5, not less than the
  // real gap of 4.1.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::chrono::seconds(std::max<std::int64_t>(*at - now_s, 0));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum, while 6 is refused.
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
  // Escapes are undone before the UTF-8 reading because one character may span several of them:
  // "%C3%A9" is a single letter.
  return text::decode_lossy(text::percent_decode_bytes(text));
}

}  // namespace ondrix::http
