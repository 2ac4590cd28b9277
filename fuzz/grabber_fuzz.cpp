// Scans arbitrary bytes as a crawled page and lays out every candidate that resolves, as
// the crawl does; checks what must hold for any page: each component a saved path adds
// below the root is one non-empty name, never "." or "..", and no separator inside.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/grabber/layout.hpp"
#include "apps/desktop/grabber/scan.hpp"
#include "base/text.hpp"
#include "url/url.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  __builtin_trap();
}

void check_layout(const ondrix::url::Url& u, bool page) {
  const std::filesystem::path root("/root");
  const auto path = ondrix::grabber::local_path(root, u, page);
  const auto rel = path.lexically_relative(root);
  if (rel.empty()) broken("path outside the root", path.string());
  std::size_t parts = 0;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\\') != std::string::npos) {
      broken("bad component", path.string());
    }
    ++parts;
  }
  if (parts < 2) broken("no site folder and name", path.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string page = ondrix::text::decode_lossy(bytes);
  static const auto base = ondrix::url::parse("http://site.test:8080/dir/page.html?q=1").value();
  ondrix::grabber::scan_links(page, [&](ondrix::grabber::RawLink&& link) {
    if (link.value.empty() || link.value.front() == '#' || link.value.starts_with("javascript:")) {
      broken("candidate that should have been dropped", link.value);
    }
    if (!link.text.empty() && link.tag != "a") broken("link text off an a tag", link.tag);
    auto u = ondrix::url::parse(link.value, &base);
    if (!u || (u->scheme() != "http" && u->scheme() != "https")) return;
    check_layout(*u, link.tag == "a");
    check_layout(*u, false);
  });
  if (auto direct = ondrix::url::parse(page); direct && (direct->scheme() == "http" || direct->scheme() == "https")) {
    check_layout(*direct, true);
  }
  return 0;
}
