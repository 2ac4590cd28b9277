// The HLS playlist model (master or media playlist) and the reader of its text.
// Every address in the model is absolute, resolved against the address that was asked
// for (never a redirect's target). Only the tags below are read; the rest is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "media/error.hpp"
#include "media/hls_text.hpp"

namespace ondrix::hls_download {

struct Variant {
  std::string uri;
  std::optional<std::string> codecs;
  std::optional<std::string> audio;  // the id of an audio rendition group
  std::uint64_t bandwidth = 0;       // 0: absent or not a number
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
  friend bool operator==(const Variant&, const Variant&) = default;
};

struct AudioRendition {
  std::string group;
  std::string name;
  std::optional<std::string> language;
  std::optional<std::string> uri;  // absent: the sound is inside the variants' streams
  bool is_default = false;
  friend bool operator==(const AudioRendition&, const AudioRendition&) = default;
};

struct MasterPlaylist {
  std::vector<Variant> variants;
  std::vector<AudioRendition> audio;  // TYPE=AUDIO renditions only
  friend bool operator==(const MasterPlaylist&, const MasterPlaylist&) = default;
};

struct MediaSegment {
  std::optional<ByteRange> range;  // absent: the whole resource
  std::string uri;
  double duration = 0;  // seconds; 0 when none was given
  friend bool operator==(const MediaSegment&, const MediaSegment&) = default;
};

struct InitSection {
  std::optional<ByteRange> range;
  std::string uri;
  friend bool operator==(const InitSection&, const InitSection&) = default;
};

struct MediaPlaylist {
  std::vector<MediaSegment> segments;  // a segment's number is its index here
  std::optional<InitSection> init;
  bool encrypted = false;
  bool ended = false;  // false: a live stream
  friend bool operator==(const MediaPlaylist&, const MediaPlaylist&) = default;
};

using HlsPlaylist = std::variant<MasterPlaylist, MediaPlaylist>;

// Playlist bodies larger than this are refused before they are read whole.
inline constexpr std::uint64_t kMaxPlaylistBytes = std::uint64_t{32} << 20;

// The most addresses one playlist may hold (segments, initialization sections, variants
// and sound tracks together), far above any real stream (a day of 1 s segments is
// 86,400): it bounds the records and the address resolutions a playlist costs, which its
// byte limit alone does not (one-letter lines).
inline constexpr std::uint64_t kMaxPlaylistEntries = 200'000;

// Reads a playlist's text (bytes, decoded as UTF-8 with invalid sequences replaced)
// against the address it was asked for: NotHls when it does not begin with "#EXTM3U"
// after byte-order marks and white space; BadUri for the first address that does not
// resolve; TooLong at the address past `limit`. A master playlist is one that mentions
// "#EXT-X-STREAM-INF" anywhere. Pure; a long playlist takes a good part of a second, so
// callers on the runtime run it on the blocking pool.
Result<HlsPlaylist, PlaylistError> parse_playlist_text(std::string_view text, std::string_view base,
                                                        std::uint64_t limit = kMaxPlaylistEntries);

// What the page is shown of a playlist before it is added.
struct MediaSummary {
  double duration = 0;  // sum of the segments' durations
  std::uint64_t segments = 0;
  bool encrypted = false;
  bool live = false;
  friend bool operator==(const MediaSummary&, const MediaSummary&) = default;
};
using PlaylistSummary = std::variant<MasterPlaylist, MediaSummary>;

PlaylistSummary summarize(const HlsPlaylist& playlist);

// {"kind":"master","master":{"variants":[...],"audio":[...]}} or
// {"kind":"media","duration":..,"segments":..,"encrypted":..,"live":..}, keys in this order.
json::Value to_value(const PlaylistSummary& summary);

}  // namespace ondrix::hls_download
