// Reads arbitrary bytes as the extractor's two documents and checks what must hold for
// every input: reading never crashes, a fault is a non-empty valid UTF-8 text (it is shown
// to the user and sent to the page as JSON), and every text read is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "media/ytdlp_records.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_text(const std::optional<std::string>& s) { check(!s || ondrix::text::is_valid_utf8(*s)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = ondrix::ytdlp::read_info(text)) {
    check_text(info->title);
    for (const auto& f : info->formats) {
      check(ondrix::text::is_valid_utf8(f.format_id));
      check_text(f.url);
      for (const auto& [name, value] : f.http_headers)
        check(ondrix::text::is_valid_utf8(name) && ondrix::text::is_valid_utf8(value));
    }
  } else {
    check(!info.error().empty() && ondrix::text::is_valid_utf8(info.error()));
  }
  if (auto list = ondrix::ytdlp::read_flat_list(text)) {
    for (const auto& item : ondrix::ytdlp::playlist_items(list->entries)) {
      check(item.url.size() >= 4 && item.url.compare(0, 4, "http") == 0);
      check(!item.title.empty() && ondrix::text::is_valid_utf8(item.title));
      (void)item.to_value().dump();
    }
  } else {
    check(!list.error().empty() && ondrix::text::is_valid_utf8(list.error()));
  }
  return 0;
}
