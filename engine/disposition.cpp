#include "engine/disposition.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "engine/http.hpp"

namespace ondrix::download {

namespace {

// Each byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> name_from_disposition(std::string_view value) {
  std::optional<std::string> candidate;
  std::size_t i = 0;
  while (i < value.size()) {
    // The key runs to '=' or to the end of its parameter (then it names nothing).
    const std::size_t stop = value.find_first_of("=;", i);
    if (stop == std::string_view::npos) break;
    const std::string key = text::ascii_lower(text::trim(value.substr(i, stop - i)));
    i = stop + 1;
    if (value[stop] == ';') continue;
    std::string v;
    std::size_t start = i;
    while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
    // A quoted string is read whole before parameters are split, with its backslash
    // escapes: a ';' or an escaped quote inside it is part of the name. What follows its
    // closing quote up to the next ';' is not. One never closed is read as a token.
    std::size_t close = std::string_view::npos;
    if (start < value.size() && value[start] == '"') {
      for (std::size_t j = start + 1; j < value.size(); ++j) {
        if (value[j] == '"') {
          close = j;
          break;
        }
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
      }
    }
    if (close != std::string_view::npos) {
      const std::size_t next = value.find(';', close);
      i = next == std::string_view::npos ? value.size() : next + 1;
    } else {
      v.clear();
      const std::size_t next = std::min(value.find(';', i), value.size());
      v = http::trim_quotes(text::trim(value.substr(i, next - i)));
      i = next + 1;
    }
    if (key.empty()) continue;
    if (key == "filename*") {
      bool latin1 = false;
      const auto first = v.find('\'');
      if (first != std::string::npos) {
        const auto second = v.find('\'', first + 1);
        if (second != std::string::npos) {
          latin1 = text::iequals_ascii(std::string_view(v).substr(0, first), "ISO-8859-1");
          v = v.substr(second + 1);
        }
      }
      // The one charset besides UTF-8 that senders declare here; any other is read as UTF-8.
      if (latin1) return latin1_to_utf8(text::percent_decode_bytes(v));
      return http::percent_decode(v);
    }
    if (key == "filename") candidate = std::move(v);
  }
  return candidate;
}

}  // namespace ondrix::download
