/*
 * Gathers the headers of a capture and passes them through the same filter that is offered for
 * other lists, and separately writes a list as JSON and cuts an address to its origin.
 */
#include "apps/desktop/requests/headers.hpp"

#include <algorithm>

namespace ondrix::ipc {

namespace {

// The length is given because the literal holds a NUL: without it the view would end after CR and
// LF.
bool breaks_a_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

HeaderList safe_headers(HeaderList headers) {
  std::erase_if(headers, [](const auto& pair) { return breaks_a_line(pair.first) || breaks_a_line(pair.second); });
  return headers;
}

HeaderList capture_headers(const Capture& capture) {
  HeaderList list;
  if (capture.cookies && !capture.cookies->empty()) list.emplace_back("Cookie", *capture.cookies);
  if (capture.referrer && capture.referrer->size() >= 4 && capture.referrer->compare(0, 4, "http") == 0)
    list.emplace_back("Referer", *capture.referrer);
  if (capture.user_agent && !capture.user_agent->empty()) list.emplace_back("User-Agent", *capture.user_agent);
  return safe_headers(std::move(list));
}

std::optional<std::string> origin(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto end = address.find_first_of("/?#", scheme_end + 3);
  return std::string(address.substr(0, end));
}

json::Value headers_json(const HeaderList& headers) {
  json::Value list = json::Value::array();
  for (const auto& [name, value] : headers) list.push_back(json::Value::array({name, value}));
  return list;
}

}  // namespace ondrix::ipc
