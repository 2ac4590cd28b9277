#include "engine/disposition.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "engine/http.hpp"

namespace ondrix::download {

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
      const auto first = v.find('\'');
      if (first != std::string::npos) {
        const auto second = v.find('\'', first + 1);
        if (second != std::string::npos) v = v.substr(second + 1);
      }
      return http::percent_decode(v);
    }
    if (key == "filename") candidate = std::move(v);
  }
  return candidate;
}

}  // namespace ondrix::download
