/*
 * Checks, repairs and trims UTF-8 text, and offers byte-level helpers for percent escapes and
 * ASCII case. Validation, lossy decoding and trimming share one strict decoder, so they agree on
 * where a character ends and which bytes are invalid. Each such loop advances by the decoder's
 * returned length, which is at least 1, so it ends on malformed input too.
 */
#include "base/text.hpp"

#include <cstdint>

namespace ondrix::text {
namespace {

// Decodes one code point at `i`. Returns the length consumed and sets `cp`; on an invalid
// sequence returns the length of the maximal subpart (at least 1) and sets ok = false.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and the
  // range tests would fail.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  ok = false;
  if (c < 0x80) {
    cp = c;
    ok = true;
    return 1;
  }
  std::size_t need;
  // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF. The raised lower
  // bounds for E0 and F0 shut out overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 1;
  }
  std::size_t k = 1;
  // E2 82 AC gives 0x2, then 0x82, then 0x20AC. A bad or missing byte is not consumed: E2 82 41
  // returns 2, and the next call starts at 41.
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return k;
    unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return k;
    cp = (cp << 6) | (t & 0x3F);
  }
  ok = true;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool ok;
    i += decode_one(bytes, i, cp, ok);
    if (!ok) return false;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool ok;
    std::size_t n = decode_one(bytes, i, cp, ok);
    if (ok) out.append(bytes.substr(i, n));
    else out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool ok;
    std::size_t n = decode_one(s, i, cp, ok);
    if (!ok || !is_unicode_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

// Scans the whole string, because the decoder needs a lead byte to start from. Text of white space
// alone leaves keep at 0 and gives an empty view.
std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    char32_t cp;
    bool ok;
    std::size_t n = decode_one(s, i, cp, ok);
    i += n;
    if (!ok || !is_unicode_space(cp)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Output is not decoded again: "%2541" becomes "%41". An escape cut off by the end of the string,
// such as "%4", is copied as it is.
std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ondrix::text
