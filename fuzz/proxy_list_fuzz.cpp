// The system proxy list and the bypass matcher over arbitrary text. The input holds up to
// three parts cut at LF: a list, a scheme or target, and a host.
// - parse_proxy_list: an answer is one of its proxy URLs ("http://", "socks4a://" or
//   "socks5h://" and an address with no separator of the list in it);
// - wildcard_match agrees with a plain recursive matcher (kept here, bounded to short
//   texts, since it is exponential in the stars) and takes linear passes for any length;
// - bypassed: an entry made of the target's own host always matches it, and so does
//   "*"; a target that is no address never does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/desktop/proxy/proxy.hpp"
#include "fuzz/fuzz_check.hpp"
#include "url/url.hpp"

namespace {

using namespace ondrix;
using ondrix::fuzz::check;

bool is_utf8_start(unsigned char c) { return (c & 0xC0) != 0x80; }

// The matcher's meaning, written the obvious way.
bool reference_match(std::string_view pattern, std::string_view host) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == host;
  const std::string_view prefix = pattern.substr(0, star);
  if (host.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest_pattern = pattern.substr(star + 1);
  const std::string_view rest_host = host.substr(prefix.size());
  for (std::size_t at = 0; at <= rest_host.size(); ++at) {
    if (at < rest_host.size() && !is_utf8_start(static_cast<unsigned char>(rest_host[at]))) continue;
    if (reference_match(rest_pattern, rest_host.substr(at))) return true;
  }
  return false;
}

void proxy_list(std::string_view list, std::string_view scheme) {
  const auto answer = proxy::parse_proxy_list(list, scheme);
  if (!answer) return;
  std::string_view rest = *answer;
  bool known = false;
  for (std::string_view prefix : {"http://", "socks4a://", "socks5h://"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      known = true;
      break;
    }
  }
  check(known, "an answer with another scheme", *answer);
  check(rest.find_first_of("; ") == std::string_view::npos, "an answer holds a list separator", *answer);
  check(list.find(rest) != std::string_view::npos, "an answer address that is not in the list", *answer);
}

void matcher(std::string_view pattern, std::string_view host) {
  const bool fast = proxy::wildcard_match(pattern, host);
  std::size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  if (stars <= 4 && host.size() <= 64) {
    check(fast == reference_match(pattern, host), "the matcher disagrees with its meaning",
          std::string(pattern) + " | " + std::string(host));
  }
  if (pattern.find('*') == std::string_view::npos) check(fast == (pattern == host), "a plain pattern differs");
}

void bypass(std::string_view list, std::string_view target) {
  const bool hit = proxy::bypassed(list, target);
  auto parsed = url::parse(target);
  if (!parsed || parsed->hostname().empty()) {
    check(!hit, "a target with no host was bypassed", target);
    return;
  }
  std::string host(parsed->hostname());
  for (auto& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (host.find_first_of(" ,;") == std::string::npos && !host.empty()) {
    check(proxy::bypassed(host, target), "a host does not bypass itself", target);
  }
  check(proxy::bypassed("*", target), "\"*\" does not bypass a target", target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = bytes.find('\n');
  const std::string_view a = bytes.substr(0, first);
  const std::string_view tail = first == std::string_view::npos ? std::string_view() : bytes.substr(first + 1);
  const auto second = tail.find('\n');
  const std::string_view b = tail.substr(0, second);
  const std::string_view c = second == std::string_view::npos ? std::string_view() : tail.substr(second + 1);
  proxy_list(a, b);
  matcher(a, c.empty() ? b : c);
  bypass(a, b);
  return 0;
}
