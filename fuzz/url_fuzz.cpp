// Parse and serialise arbitrary bytes, optionally against one of a few bases,
// and check what must hold for every address: the href is ASCII and parsing
// it again gives the same href and components.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

using ondrix::url::Url;

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  __builtin_trap();
}

void check(const Url& u) {
  const std::string href = u.href();
  for (char c : href) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) broken("href holds a byte that should have been encoded", href, href);
  }
  auto again = ondrix::url::parse(href);
  if (!again) broken("href does not parse", href, again.error().reason);
  if (again->href() != href) broken("href is not stable", href, again->href());
  if (again->pathname() != u.pathname()) broken("pathname changed", u.pathname(), again->pathname());
  if (again->host() != u.host()) broken("host changed", u.host(), again->host());
  if (again->search() != u.search() || again->hash() != u.hash()) broken("query or fragment changed", href, href);
  if (again->origin() != u.origin()) broken("origin changed", u.origin(), again->origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Url bases[] = {
      *ondrix::url::parse("http://user:pass@example.com:8080/dir/page.html?q=1#f"),
      *ondrix::url::parse("file:///C:/dir/file"),
      *ondrix::url::parse("sc://host/a/b"),
      *ondrix::url::parse("mailto:someone@example.com"),
  };
  // The first byte picks the base (or none); the rest is the input.
  const std::size_t pick = data[0] % 5;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = ondrix::url::parse(input, pick < 4 ? &bases[pick] : nullptr);
  if (parsed) check(*parsed);
  return 0;
}
