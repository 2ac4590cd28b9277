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
  std::size_t begin = 0;
  while (begin <= value.size()) {
    const std::size_t end = std::min(value.find(';', begin), value.size());
    const std::string_view param = value.substr(begin, end - begin);
    begin = end + 1;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::ascii_lower(text::trim(param.substr(0, eq)));
    if (key.empty()) continue;
    std::string v = http::trim_quotes(text::trim(param.substr(eq + 1)));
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
