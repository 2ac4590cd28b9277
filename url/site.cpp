#include "url/site.hpp"

#include <libpsl.h>

#include <algorithm>
#include <cstdlib>

#include "url/url.hpp"

namespace ondrix::url {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The serialised host of a parsed address is an IPv6 literal in brackets or, when its
// last label is a number, dotted IPv4 (the parser reads such hosts as IPv4 or refuses them).
bool is_ip(std::string_view host) {
  if (host.starts_with('[')) return true;
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  return !last.empty() &&
         std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The newest list the system has (the data package's file, else the library's own copy).
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

bool same_site_of(const Url& a, const Url& b) {
  const std::string_view host_a = a.hostname();
  const std::string_view host_b = b.hostname();
  if (host_a.empty() || host_b.empty()) return false;
  return host_a == host_b || site_of(host_a) == site_of(host_b);
}

}  // namespace

std::string site_of(std::string_view hostname) {
  std::string host(hostname);
  if (host.empty() || is_ip(host)) return host;
  const psl_ctx_t* list = suffix_list();
  // Without a list every host is a site of its own: credentials then never leave it.
  if (!list) return host;
  const char* registrable = psl_registrable_domain(list, host.c_str());
  return registrable ? std::string(registrable) : host;
}

bool same_site(std::string_view a, std::string_view b) {
  auto first = parse(a);
  auto second = parse(b);
  return first.ok() && second.ok() && same_site_of(*first, *second);
}

bool credentials_may_go(std::string_view origin, std::string_view target) {
  auto from = parse(origin);
  auto to = parse(target);
  if (!from.ok() || !to.ok()) return false;
  return same_site_of(*from, *to) && (from->scheme() != "https" || to->scheme() == "https");
}

bool is_credential(std::string_view header_name) {
  return iequals(header_name, "Cookie") || iequals(header_name, "Authorization") ||
         iequals(header_name, "Proxy-Authorization");
}

HeaderList headers_for(const HeaderList& headers, std::string_view origin,
                       std::string_view target) {
  const bool has_credentials = std::any_of(headers.begin(), headers.end(),
                                           [](const auto& h) { return is_credential(h.first); });
  if (!has_credentials || credentials_may_go(origin, target)) return headers;
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& h : headers)
    if (!is_credential(h.first)) out.push_back(h);
  return out;
}

}  // namespace ondrix::url
