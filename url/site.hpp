// Which hosts share a site, and which request headers may go to another host.
//
// The site of a host is its registrable domain by the Public Suffix List (libpsl):
// "cdn.example.co.uk" and "www.example.co.uk" are one site, "example.co.uk" and
// "other.co.uk" are two. An IP address, and a name that is itself a public suffix
// ("localhost", "co.uk"), is a site of its own.
//
// Credentials (Cookie, Authorization, Proxy-Authorization) given for one address go only
// to hosts of its site, and never from an https address to a plain one; every other
// header goes everywhere.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrix::url {

// The site of a serialised host (Url::hostname(): lower case, IPv6 in brackets).
std::string site_of(std::string_view hostname);

// True when both addresses parse, have a host, and their hosts are of one site.
bool same_site(std::string_view a, std::string_view b);

// Cookie, Authorization and Proxy-Authorization, the name compared without regard to case.
bool is_credential(std::string_view header_name);

// True when credentials that came with `origin` may be sent to `target`: both are of one
// site (same_site) and `target` is https whenever `origin` is.
bool credentials_may_go(std::string_view origin, std::string_view target);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The `headers` that came with `origin` as they may be sent to `target`: all of them
// when credentials_may_go, else all but the credentials. Order is kept.
HeaderList headers_for(const HeaderList& headers, std::string_view origin, std::string_view target);

}  // namespace ondrix::url
