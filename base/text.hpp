// Text helpers: UTF-8 validation, lossy decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace ondrix::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with U+FFFD
// (the WHATWG/Unicode "substitution of maximal subparts" rule).
std::string decode_lossy(std::string_view bytes);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Strips leading and trailing Unicode white space from UTF-8 text. Invalid bytes are kept.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Decodes every valid %XX escape to its byte; a '%' not followed by two hex digits stays.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode_bytes(std::string_view s);

// ASCII-only case helpers (header names, schemes, extensions).
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace ondrix::text
