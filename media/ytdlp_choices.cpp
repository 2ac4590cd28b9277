/*
 * Reduces the extractor's format records to what a user can pick from: one part selects sound
 * formats, the other orders and prunes finished choices. No state is kept between calls. Pruning
 * keeps the first of two equals, so its result depends on the order it is given; after
 * sort_choices, that is the larger file of one height and kind.
 */
#include "media/ytdlp_choices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ondrix::ytdlp {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// kbit/s to bit/s as an unsigned integer, truncated; anything unusable counts as 0.
std::uint64_t bit_rate(const std::optional<double>& tbr) {
  if (!tbr || std::isnan(*tbr)) return 0;
  const double bits = *tbr * 1000.0;
  // Zero and negative rates end here, as converting a negative double to an unsigned integer is
  // undefined. A rate of 129.5 gives 129500.
  if (!(bits > 0.0)) return 0;
  // 2^64 as a double; every double below it converts without overflow.
  if (bits >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bits);
}

// A lower weight is preferred among pictures of one height.
int kind_weight(std::string_view kind) {
  if (kind == "file") return 0;
  if (kind == "split") return 1;
  if (kind == "hls") return 2;
  return 3;
}

// Any two sound-only choices match, whatever their size; a sound-only one never matches a picture.
// Pictures without a height match nothing, so they all stay.
bool duplicates(const Choice& c, const Choice& r) {
  if (c.audio_only || r.audio_only) return c.audio_only && r.audio_only;
  return c.height && r.height && *c.height == *r.height;
}

}  // namespace

std::string resolution_label(std::uint32_t height) {
  const std::string h = std::to_string(height);
  // Each bound is a minimum, tested from the tallest down: 1600 gives "2K (1600p)", 1079 gives
  // "1079p HD".
  if (height >= 4320) return "8K (" + h + "p)";
  if (height >= 2160) return "4K (" + h + "p)";
  if (height >= 1440) return "2K (" + h + "p)";
  if (height >= 1080) return h + "p Full HD";
  if (height >= 720) return h + "p HD";
  return h + "p";
}

bool is_direct_download(const Format& format) {
  return format.protocol && (*format.protocol == "http" || *format.protocol == "https");
}

std::vector<Format> audio_only_formats(const std::vector<Format>& formats) {
  std::vector<Format> out;
  for (const auto& f : formats) {
    if (!f.url) continue;
    if (f.has_drm.value_or(false)) continue;
    if (!f.acodec || *f.acodec == "none") continue;
    // An absent video codec counts as no picture, while an absent sound codec rules the format
    // out.
    if (f.vcodec && *f.vcodec != "none") continue;
    if (!is_direct_download(f)) continue;
    out.push_back(f);
  }
  return out;
}

const Format* best_audio(const std::vector<Format>& formats, std::string_view video_ext) {
  const std::string_view preferred = video_ext == "webm" ? "webm" : "m4a";
  const auto score = [&](const Format& f) {
    // Tuples compare left to right, so for an mp4 video an m4a at 48 kbit/s beats a webm at 160.
    // An unknown channel count passes as stereo.
    return std::make_tuple(f.ext && *f.ext == preferred, !f.audio_channels || *f.audio_channels < 3,
                           !ends_with(f.format_id, "-drc"), bit_rate(f.tbr));
  };
  const Format* best = nullptr;
  for (const auto& f : formats) {
    // ">=" so that the last of equal scores wins.
    if (best == nullptr || score(f) >= score(*best)) best = &f;
  }
  return best;
}

void sort_choices(std::vector<Choice>& choices) {
  std::stable_sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
    // A missing height or size counts as 0 and sorts last within its group.
    return std::make_tuple(a.available, a.height.value_or(0), a.size.value_or(0)) >
           std::make_tuple(b.available, b.height.value_or(0), b.size.value_or(0));
  });
}

std::vector<Choice> drop_drc_formats(std::vector<Choice> choices) {
  std::vector<Choice> out;
  for (auto& c : choices) {
    if (!c.available || ends_with(c.id, "-drc")) continue;
    const auto r = std::find_if(out.begin(), out.end(), [&](const Choice& kept) { return duplicates(c, kept); });
    if (r == out.end()) {
      out.push_back(std::move(c));
    } else if (!c.audio_only && kind_weight(c.kind) < kind_weight(r->kind)) {
      *r = std::move(c);
    }
  }
  return out;
}

}  // namespace ondrix::ytdlp
