// Which numeric addresses lie inside the user's own machine or networks: the test that
// keeps fetches started by an outside party (a page's links, an extension's request) away
// from loopback services and the local network.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/asio.hpp"

namespace ondrix::httpclient {

// The numeric address of `text` ("127.0.0.1", "::1", no brackets), an IPv4-mapped IPv6
// address turned into its IPv4 form; nothing for text that is no address.
std::optional<asio::ip::address> numeric_address(std::string_view text);

// True for loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// carrier-grade shared (100.64/10), benchmarking (198.18/15), link-local (169.254/16,
// fe80::/10), multicast (224/4, ff00::/8), unspecified (0/8, ::) and IPv4-compatible
// (::/96) addresses, and for the NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms of
// such an IPv4 address.
bool is_internal(const asio::ip::address& address);

// is_internal of the numeric address `text`; false for text that is no address.
bool is_internal_address(std::string_view text);

// True for a host name that only the user's own machine or networks answer: one label
// alone ("localhost", "nas"), and names in localhost, local, internal, home.arpa and lan
// (case and one final dot ignored). For names a proxy resolves, where no address is seen;
// meant for names, not IP literals ("::1" has no dot).
bool is_internal_name(std::string_view host);

struct ConnectAttempt;

// Whether a connection would reach into the user's own machine or networks: direct, to
// an internal address; through a proxy, which resolves names itself, to an internal IP
// literal or to a name is_internal_name holds for. The one rule for fetches an outside
// party names (a page's links and playlists).
bool reaches_internal(const ConnectAttempt& attempt);

}  // namespace ondrix::httpclient
