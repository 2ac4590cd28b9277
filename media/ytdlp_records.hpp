// The extractor's JSON documents: the single-video analysis (`Info` with its `Format`
// list) and the flat playlist (`FlatList` of `FlatEntry`), and the playlist entries the
// page is shown.
//
// Reading is all or nothing: a value of the wrong kind, a key given twice in one object,
// a missing "format_id" or malformed text fails the whole document with a one-line
// description (valid UTF-8, never empty). Keys are case-sensitive; unknown keys are
// skipped whatever they hold. An absent key or a null scalar is "no value"; lists and
// the header object have no null form. A record may also be given as an array holding
// its values in field order: missing trailing values are absent, extra ones a fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::ytdlp {

// One format of the extractor's analysis. An absent value is "not said".
struct Format {
  std::string format_id;
  std::optional<std::string> url;
  std::optional<std::string> ext;
  std::optional<std::string> vcodec;  // "none": no picture; absent: the extractor cannot tell
  std::optional<std::string> acodec;  // "none": no sound; absent: the extractor cannot tell
  std::optional<std::uint32_t> height;
  std::optional<double> tbr;  // kbit/s
  std::optional<std::uint64_t> filesize;
  std::optional<std::uint64_t> filesize_approx;
  std::optional<std::string> protocol;
  // The extractor also writes "maybe"; a format that may be protected cannot be relied on,
  // so "maybe" is read as true.
  std::optional<bool> has_drm;
  std::optional<std::uint32_t> audio_channels;
  std::map<std::string, std::string> http_headers;  // ordered by name

  friend bool operator==(const Format&, const Format&) = default;
};

// The single-video document (-J --no-playlist).
struct Info {
  std::optional<std::string> title;
  std::optional<std::string> type;  // "_type"; "playlist" marks a playlist
  std::optional<bool> is_live;
  std::vector<Format> formats;

  friend bool operator==(const Info&, const Info&) = default;
};

// One entry of a flat playlist.
struct FlatEntry {
  std::optional<std::string> url;
  std::optional<std::string> type;  // "_type"; "playlist" marks a nested playlist
  std::optional<std::string> title;
  std::optional<std::string> webpage_url;
  std::optional<double> duration;  // seconds

  friend bool operator==(const FlatEntry&, const FlatEntry&) = default;
};

// The flat playlist document (-J --flat-playlist).
struct FlatList {
  std::optional<std::string> type;  // "_type"
  std::vector<FlatEntry> entries;
  std::optional<std::string> title;

  friend bool operator==(const FlatList&, const FlatList&) = default;
};

// One video of a playlist as the page lists it.
struct PlaylistItem {
  std::string url;
  std::string title;
  std::optional<double> duration;

  // {"duration": number or null (absent or not finite), "title", "url"}, keys sorted.
  json::Value to_value() const;
  friend bool operator==(const PlaylistItem&, const PlaylistItem&) = default;
};

// The whole standard output of a run.
Result<Info, std::string> read_info(std::string_view text);
Result<FlatList, std::string> read_flat_list(std::string_view text);

// Value readers over an already parsed document (duplicate keys cannot be seen there:
// the document readers above check them while parsing).
Result<std::optional<std::string>, std::string> read_opt_string(const json::Value& v);
Result<std::optional<bool>, std::string> read_opt_flag(const json::Value& v);
Result<std::vector<Format>, std::string> read_formats(const json::Value& v);
Result<std::vector<FlatEntry>, std::string> read_flat_entry(const json::Value& v);

// The entries the page can offer, in order: nested playlists and entries without an
// http(s) address are left out; a blank or "[...]" title (such as "[Private video]")
// becomes "video".
std::vector<PlaylistItem> playlist_items(std::vector<FlatEntry> entries);

// The title of a playlist whose document has none.
std::string default_playlist_title();

}  // namespace ondrix::ytdlp
