// Playlist text, tag attribute lists and byte ranges from arbitrary bytes: nothing may
// crash or read out of bounds, and what the readers return must hold for any input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "media/hls_playlist.hpp"
#include "media/hls_text.hpp"
#include "url/url.hpp"

namespace {

using namespace ondrix::hls_download;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

// Parses with no base, so a relative reference that the playlist reader left unresolved fails
// here.
void absolute(const std::string& address) {
  if (!ondrix::url::parse(address)) broken("a stored address is not absolute", address);
}

// Refused text is a valid outcome and ends the check. The fixed base address lets relative
// references in the input resolve to absolute ones.
void playlist(std::string_view text) {
  auto parsed = parse_playlist_text(text, "https://cdn.example/path/index.m3u8?token=1");
  if (!parsed) return;
  if (const auto* media = std::get_if<MediaPlaylist>(&*parsed)) {
    for (const auto& s : media->segments) absolute(s.uri);
    if (media->init) absolute(media->init->uri);
  } else {
    const auto& master = std::get<MasterPlaylist>(*parsed);
    for (const auto& v : master.variants) absolute(v.uri);
    for (const auto& a : master.audio) {
      // An audio entry may come without an address, and only one that is present is checked.
      if (a.uri) absolute(*a.uri);
    }
  }
  (void)to_value(summarize(*parsed)).dump();
}

void attributes(std::string_view text) {
  for (const auto& [name, value] : parse_attributes(text)) {
    for (char c : name) {
      if (c >= 'a' && c <= 'z') broken("a name kept a small letter", name);
    }
    // The whole input is handed over as one line, so its size bounds each value.
    if (value.size() > text.size()) broken("a value longer than its line", value);
  }
}

void byterange(std::string_view text, std::uint8_t flags) {
  // Bit 0 is independent of the modulo 3 choice that leads here: selector 2 gives no previous end,
  // selector 5 gives 12345.
  const std::optional<std::uint64_t> previous = (flags & 1) ? std::optional<std::uint64_t>(12345) : std::nullopt;
  const auto range = parse_byterange(text, previous);
  if (!range) return;
  // The written form reads back to the same range.
  const std::string again = std::to_string(range->length) + "@" + std::to_string(range->offset);
  // The offset is written out, so no previous end is needed; a refusal also compares unequal and
  // fails.
  if (parse_byterange(again, std::nullopt) != range) broken("a range does not read back", again);
  // Catches an end that wrapped around; an end equal to the offset passes.
  if (range->end() < range->offset) broken("a range ends before it starts", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector takes the first byte, so a one-byte input still tests a reader with empty text.
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (selector % 3) {
    case 0: playlist(text); break;
    case 1: attributes(text); break;
    default: byterange(text, selector); break;
  }
  return 0;
}
