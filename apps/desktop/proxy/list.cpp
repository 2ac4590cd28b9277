// The pure text readers of the proxy module: bypass lists and the static proxy list.
// They read outside text (the desktop's settings, the environment, a lookup's answer)
// and need nothing else, so they stand apart from the key file and GIO.
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/proxy/proxy.hpp"
#include "base/text.hpp"

namespace ondrix::proxy {
namespace {

bool is_separator(char c) { return c == ' ' || c == ',' || c == ';'; }

bool is_utf8_start(unsigned char c) { return (c & 0xC0) != 0x80; }

bool is_socks5(std::string_view address) {
  return address.starts_with("socks5://") || address.starts_with("socks5h://");
}

// The first position at or after `at` where a character starts (or the end).
std::size_t next_start(std::string_view s, std::size_t at) {
  while (at < s.size() && !is_utf8_start(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}

}  // namespace

// --- Bypass lists -----------------------------------------------------------------

// One pass with a single back-tracking point (the last '*' seen): a later '*' can take
// whatever an earlier one could, so retrying only the last one finds every match, and
// many stars cost no more than one (a recursive search is exponential in them).
// A '*' ends only where a character starts, so it never splits a UTF-8 sequence.
bool wildcard_match(std::string_view pattern, std::string_view host) {
  std::size_t p = 0;
  std::size_t h = 0;
  std::size_t star = std::string_view::npos;  // pattern index of the last '*'
  std::size_t taken = 0;                      // where the host text after that '*' begins
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      taken = next_start(host, h);
      h = taken;
      continue;
    }
    if (p < pattern.size() && pattern[p] == host[h]) {
      ++p;
      ++h;
      continue;
    }
    if (star == std::string_view::npos || taken >= host.size()) return false;
    taken = next_start(host, taken + 1);
    h = taken;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view list, std::string_view target) {
  auto parsed = url::parse(target);
  if (!parsed || parsed->hostname().empty()) return false;
  const std::string host = text::ascii_lower(parsed->hostname());

  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_separator(list[i])) ++i;
    std::size_t end = i;
    while (end < list.size() && !is_separator(list[end])) ++end;
    const std::string entry = text::ascii_lower(text::trim(list.substr(i, end - i)));
    i = end;
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (wildcard_match(entry, host)) return true;
    std::string_view suffix = entry;
    while (suffix.substr(0, 2) == "*.") suffix.remove_prefix(2);
    const std::string dotted = "." + std::string(suffix);
    if (host.size() >= dotted.size() && host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) {
      return true;
    }
  }
  return false;
}

// --- System proxy -------------------------------------------------------------------

std::optional<std::string> parse_proxy_list(std::string_view list, std::string_view scheme) {
  std::vector<std::string> entries;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = i;
    while (end < list.size() && list[end] != ';' && list[end] != ' ') ++end;
    std::string_view piece = text::trim(list.substr(i, end - i));
    if (!piece.empty()) entries.emplace_back(piece);
    i = end + 1;
  }
  const std::string wanted = std::string(scheme) + "=";
  std::optional<std::string> value;
  std::string prefix = "http://";
  for (const auto& e : entries) {
    if (e.compare(0, wanted.size(), wanted) == 0) {
      value = e.substr(wanted.size());
      break;
    }
  }
  if (!value) {
    for (const auto& e : entries) {
      if (e.find('=') == std::string::npos) {
        value = e;
        break;
      }
    }
  }
  if (!value) {
    for (const auto& e : entries) {
      if (e.compare(0, 6, "socks=") == 0) {
        value = e.substr(6);
        // A SOCKS entry is SOCKS4a unless it names SOCKS5 itself (the automatic lookup does).
        prefix = is_socks5(*value) ? "socks5h://" : "socks4a://";
        break;
      }
    }
  }
  if (!value) return std::nullopt;
  if (auto at = value->find("://"); at != std::string::npos) value->erase(0, at + 3);
  return prefix + *value;
}

}  // namespace ondrix::proxy
