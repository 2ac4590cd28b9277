// Addresses read and written by the WHATWG URL standard's rules: one parser
// for every module that parses, resolves or serialises an address, so that a
// crawled link, a playlist entry and a saved "final address" agree byte for
// byte with what a browser would make of the same text.
//
// Thread safety: a Url is a plain value; parse() is reentrant and may be
// called from any thread at once (libidn2 keeps no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ondrix::url {

// Why an input is not an address. `reason` is a short English text meant for
// logs and error messages ("invalid port", "relative address without a base").
struct ParseError {
  std::string reason;
};

class Url {
 public:
  // The whole address, serialised.
  std::string href() const;

  // Lower-case scheme without the ':' ("https").
  std::string_view scheme() const { return scheme_; }
  // Percent-encoded user name and password; empty when absent.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }

  // Serialised host plus ":port" when a non-default port is set, as the
  // address shows it ("example.com:8080", "[::1]"); "" when there is no host.
  std::string host() const;
  // Serialised host alone: domain, dotted IPv4, "[IPv6]" or opaque host; ""
  // when there is none (and also for the empty host of "file:///x").
  std::string_view hostname() const { return host_ ? std::string_view(*host_) : std::string_view(); }
  // True when the address has a host, even an empty one ("file:///x").
  bool has_host() const { return host_.has_value(); }

  // The port written in the address; default ports are dropped while parsing,
  // so "http://a:80/" has none.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port to connect to: the written one, else the scheme's default
  // (80 http/ws, 443 https/wss, 21 ftp); nullopt when neither exists.
  std::optional<std::uint16_t> port_or_default() const;

  // "/a/b" for hierarchical addresses, the opaque text for "mailto:x@y".
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_; }

  // "?q" or "" (also "" for an empty query, as the standard's getter does).
  std::string search() const;
  // "#f" or "" likewise.
  std::string hash() const;
  // The query or fragment without its mark; nullopt when absent, "" when the
  // mark is present with nothing after it.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // "scheme://host[:port]" for http, https, ws, wss, ftp and blobs of those;
  // "null" for every other (opaque) origin.
  std::string origin() const;

  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The standard's username and password setters: the value is percent-encoded with
  // the userinfo set (bytes that are not valid UTF-8 count as U+FFFD). An address that
  // cannot have credentials (no host, an empty host, or the "file" scheme) is left
  // unchanged and the setter returns false. An empty password drops the ':' from href().
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);

  // The same address without its fragment (what goes on the wire).
  Url without_fragment() const;
  void clear_fragment() { fragment_.reset(); }

  // Same href, fragment included.
  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised form
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;                 // path when opaque_path_
  std::vector<std::string> segments_;  // path otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` against an optional `base` (needed for relative references).
// Leading/trailing C0 controls and spaces, and every tab and newline, are
// removed first; bytes that are not valid UTF-8 are read as U+FFFD.
Result<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first; an unusable base is an error.
Result<Url, ParseError> parse(std::string_view input, std::string_view base);

// Same tuple origin (scheme, host, port). Opaque origins are never the same
// as another address's, so any "null" origin gives false.
bool same_origin(const Url& a, const Url& b);

}  // namespace ondrix::url
