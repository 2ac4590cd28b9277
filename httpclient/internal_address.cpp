/*
 * Decides from bytes and spelling alone whether a destination is internal; no name is looked up.
 * Text is parsed into an address, and mapped, NAT64 and 6to4 addresses are unwrapped so that they
 * meet the same IPv4 range test as plain ones. Host names are judged by their labels, and only for
 * connections through a proxy whose target is not numeric.
 */
#include "httpclient/internal_address.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "httpclient/client.hpp"

namespace ondrix::httpclient {

namespace {

bool internal_v4(const asio::ip::address_v4::bytes_type& b) {
  return b[0] == 127 || b[0] == 10 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
         (b[0] == 198 && (b[1] & 0xFE) == 18) || (b[0] & 0xF0) == 224;
}

}  // namespace

std::optional<asio::ip::address> numeric_address(std::string_view text) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

bool is_internal(const asio::ip::address& a) {
  if (a.is_v4()) return internal_v4(a.to_v4().to_bytes());
  const auto v6 = a.to_v6();
  // Callers may pass an address that never went through numeric_address, so the mapped form is
  // unwrapped here too.
  if (v6.is_v4_mapped()) return internal_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  const auto b = v6.to_bytes();
  // ::/96 holds :: and ::1, and the deprecated IPv4-compatible form ::a.b.c.d, which some
  // stacks still route to the IPv4 address.
  static constexpr unsigned char kZero[12] = {};
  if (std::equal(std::begin(kZero), std::end(kZero), b.begin()) || (b[0] & 0xFE) == 0xFC ||
      (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF)
    return true;
  // The translated forms reach the IPv4 address they carry: 64:ff9b::a.b.c.d through a
  // NAT64 gateway, 2002:aabb:ccdd:: through a 6to4 relay.
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin())) return internal_v4({b[12], b[13], b[14], b[15]});
  if (b[0] == 0x20 && b[1] == 0x02) return internal_v4({b[2], b[3], b[4], b[5]});
  return false;
}

bool is_internal_address(std::string_view text) {
  const auto a = numeric_address(text);
  return a && is_internal(*a);
}

bool is_internal_name(std::string_view host) {
  std::string name;
  name.reserve(host.size());
  for (const char c : host) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // Must precede the search for a dot, or "nas." would not count as a single label.
  if (name.ends_with('.')) name.pop_back();
  if (name.find('.') == std::string::npos) return true;  // "localhost", "nas", or nothing at all
  for (const std::string_view zone : {".localhost", ".local", ".internal", ".home.arpa", ".lan"}) {
    if (name.ends_with(zone)) return true;
  }
  return false;
}

bool reaches_internal(const ConnectAttempt& attempt) {
  // The literal test comes first: a public IPv6 literal has no dot and would otherwise pass for a
  // one-label name.
  if (const auto address = numeric_address(attempt.address)) return is_internal(*address);
  return attempt.through_proxy && is_internal_name(attempt.address);
}

}  // namespace ondrix::httpclient
