// Hand-made MP4 boxes for the merge tests: small byte strings, each a box or a whole file,
// so that every field the merge reads can be set to the value a test needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/mux.hpp"

namespace ondrix::testing::mp4 {

// The first leaf of that type anywhere below `b`, depth first.
inline const mux::Mp4Box* find_deep(const mux::Mp4Box& b, const mux::FourCC& type) {
  if (b.type == type) return &b;
  if (!b.container) return nullptr;
  for (const mux::Mp4Box& c : b.children)
    if (const mux::Mp4Box* hit = find_deep(c, type)) return hit;
  return nullptr;
}

inline std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v)); }
inline std::uint32_t get32(std::string_view s, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(s[at])} << 24 | std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8 | std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}
inline std::uint64_t get64(std::string_view s, std::size_t at) {
  return std::uint64_t{get32(s, at)} << 32 | get32(s, at + 4);
}

// A box with a 32-bit header around `body`.
inline std::string box(std::string_view type, std::string_view body) {
  return u32(static_cast<std::uint32_t>(body.size() + 8)) + std::string(type) + std::string(body);
}
inline std::string box(std::string_view type, std::initializer_list<std::string> children) {
  std::string body;
  for (const auto& c : children) body += c;
  return box(type, body);
}
// A box with a 64-bit header.
inline std::string large_box(std::string_view type, std::string_view body) {
  return u32(1) + std::string(type) + u64(body.size() + 16) + std::string(body);
}
// A full box payload start: version and 24-bit flags.
inline std::string full(std::uint8_t version, std::uint32_t flags = 0) {
  return std::string(1, static_cast<char>(version)) + u32(flags).substr(1);
}

// mvhd version 0: time scale, duration; next_track_ID last (100 bytes in all).
inline std::string mvhd(std::uint32_t timescale, std::uint32_t duration, std::uint32_t next_track = 2) {
  return box("mvhd", full(0) + u32(0) + u32(0) + u32(timescale) + u32(duration) + std::string(76, '\0') +
                         u32(next_track));
}
inline std::string mvhd1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", full(1) + u64(0) + u64(0) + u32(timescale) + u64(duration) + std::string(76, '\0') + u32(2));
}
// tkhd version 0: track_ID at 12, duration at 20 (84 bytes).
inline std::string tkhd(std::uint32_t id, std::uint32_t duration) {
  return box("tkhd", full(0, 3) + u32(0) + u32(0) + u32(id) + u32(0) + u32(duration) + std::string(60, '\0'));
}
inline std::string mdhd(std::uint32_t timescale, std::uint32_t duration = 0) {
  return box("mdhd", full(0) + u32(0) + u32(0) + u32(timescale) + u32(duration) + u32(0));
}
inline std::string elst(const std::vector<std::uint32_t>& durations, std::optional<std::uint32_t> count = {}) {
  std::string body = full(0) + u32(count.value_or(static_cast<std::uint32_t>(durations.size())));
  for (auto d : durations) body += u32(d) + u32(0) + u32(0x00010000);
  return box("elst", body);
}
inline std::string stco(const std::vector<std::uint32_t>& offsets, std::optional<std::uint32_t> count = {}) {
  std::string body = full(0) + u32(count.value_or(static_cast<std::uint32_t>(offsets.size())));
  for (auto o : offsets) body += u32(o);
  return box("stco", body);
}
inline std::string co64(const std::vector<std::uint64_t>& offsets, std::optional<std::uint32_t> count = {}) {
  std::string body = full(0) + u32(count.value_or(static_cast<std::uint32_t>(offsets.size())));
  for (auto o : offsets) body += u64(o);
  return box("co64", body);
}
inline std::string trex(std::uint32_t id) { return box("trex", full(0) + u32(id) + u32(1) + u32(0) + u32(0) + u32(0)); }
inline std::string ftyp() { return box("ftyp", std::string("isom") + u32(512) + "isomiso2mp41"); }

// A trak around a chunk-offset table (or any sample-table boxes) and optional extra boxes.
inline std::string trak(std::uint32_t id, std::uint32_t duration, std::uint32_t media_timescale,
                        const std::string& stbl_body, const std::string& extra = {}) {
  return box("trak", tkhd(id, duration) + extra +
                         box("mdia", mdhd(media_timescale) + box("minf", box("stbl", stbl_body))));
}

// A moof with one traf: mfhd, tfhd (flags), tfdt (version 1) and a trun naming its data.
inline std::string moof(std::uint32_t sequence, std::uint32_t track, std::uint64_t decode_time,
                        std::uint32_t tfhd_flags = 0x020000) {
  return box("moof", box("mfhd", full(0) + u32(sequence)) +
                         box("traf", box("tfhd", full(0, tfhd_flags) + u32(track)) +
                                         box("tfdt", full(1) + u64(decode_time)) +
                                         box("trun", full(0, 1) + u32(1) + u32(0))));
}

}  // namespace ondrix::testing::mp4
