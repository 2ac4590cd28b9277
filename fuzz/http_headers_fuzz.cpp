// The response-header readers over arbitrary values: Content-Range (start, total and the
// last position), the decimal reader, quote trimming, percent-decoding and the cleaning
// of a decoded name. No exception may escape any of them.
//
// Content-Range: the reader takes the start and the total and leaves the end unread, so
// "bytes 9-3/2" reads as (9, 2); the callers hold the answer to what they asked (the probe
// wants start 0, a segment its own position inside the known size). What holds for the
// reader itself is that it states the numbers of the text: a range written back from
// what was read ("bytes <start>-<last>/<total|*>") reads to the same answer and last,
// and a range built from numbers reads as exactly those numbers, so start <= last <
// total holds for an answer exactly when it holds for the text the server sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "engine/files.hpp"
#include "engine/http.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ondrix;
using ondrix::fuzz::check;

void range(std::string_view value) {
  const http::Headers headers{{"content-range", std::string(value)}};
  const auto answer = http::content_range(headers);
  check(answer == http::parse_content_range(value), "content_range differs from parse_content_range", value);
  const auto last = http::content_range_last(headers);
  if (!answer) {
    return;
  }
  const std::string total = answer->total ? std::to_string(*answer->total) : std::string("*");
  const std::string again = "bytes " + std::to_string(answer->start) + "-" + (last ? std::to_string(*last) : "") +
                            "/" + total;
  const http::Headers rewritten{{"Content-Range", again}};
  check(http::content_range(rewritten) == answer, "a range does not read back", again);
  check(http::content_range_last(rewritten) == last, "a last position does not read back", again);
}

// A range built from three numbers of the input, with the spacing and "+" signs the
// reader allows, reads as exactly those numbers.
void built_range(std::string_view bytes) {
  if (bytes.size() < 25) return;
  std::uint64_t n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 24; ++i) n[i / 8] = (n[i / 8] << 8) | static_cast<unsigned char>(bytes[i]);
  const auto style = static_cast<unsigned char>(bytes[24]);
  const std::string pad = (style & 1) ? "  " : " ";
  const std::string sign = (style & 2) ? "+" : "";
  const std::string tail = (style & 4) ? "\t" : "";
  const std::string total = (style & 8) ? "*" : sign + std::to_string(n[2]);
  const std::string value = "bytes" + pad + sign + std::to_string(n[0]) + "-" + std::to_string(n[1]) + "/" + total + tail;
  const http::Headers headers{{"Content-Range", value}};
  const auto answer = http::content_range(headers);
  check(answer && answer->start == n[0], "a built range lost its start", value);
  check((style & 8) ? !answer->total : answer->total == n[2], "a built range lost its total", value);
  check(http::content_range_last(headers) == n[1], "a built range lost its last position", value);
}

void number(std::string_view text) {
  const auto n = http::parse_u64(text);
  if (!n) return;
  // The digits without the "+" and the leading zeros are the number's own decimal form.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  check(std::to_string(*n) == digits, "a number does not print back", text);
}

void quotes(std::string_view text) {
  const std::string t = http::trim_quotes(text);
  check(t.empty() || (t.front() != '"' && t.back() != '"'), "a quote is left at an end", text);
  check(text.find(t) != std::string_view::npos, "trimming changed the inside", text);
}

void decoding(std::string_view text) {
  const std::string d = http::percent_decode(text);
  check(text::is_valid_utf8(d), "decoded text is not UTF-8", text);
  if (text.find('%') == std::string_view::npos) {
    check(d == text::decode_lossy(text), "text without escapes changed", text);
  }
}

// A decoded text cleaned as a file name, as the probe names a download after the
// Content-Disposition value or the address: always a usable single name.
void naming(std::string_view text) {
  const std::string name = files::sanitize(http::percent_decode(http::trim_quotes(text)));
  check(!name.empty() && name != "." && name != "..", "an unusable name", name);
  check(name.size() <= files::kMaxNameBytes, "a name past the limit", name);
  check(text::is_valid_utf8(name), "a name that is not UTF-8", name);
  for (unsigned char c : name) {
    check(c >= 0x20 && c != 0x7F && c != '/' && c != '\\', "a separator or control byte in a name", name);
  }
  check(files::sanitize(name) == name, "a name the cleaner would change again", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  range(bytes);
  built_range(bytes);
  number(bytes);
  quotes(bytes);
  decoding(bytes);
  naming(bytes);
  return 0;
}
