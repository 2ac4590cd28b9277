// The download record: one Item per known download, its two JSON forms (compact for the
// page, 2-space indented for downloads.json) and the all-or-nothing reader of the list.
//
// Keys are written in the field order below, every key always present, absent values
// as null. Texts that are not valid UTF-8 (a server's raw file name, a path on disk)
// never stop a write: texts are written with each invalid sequence replaced by U+FFFD,
// and a nullable path that is not valid UTF-8 (`path`, `work_dir`) is written as null,
// so one odd item cannot cost the rest of the list its save or its event.
//
// Threads: plain values; the Manager guards its list with its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/i18n.hpp"
#include "engine/segments.hpp"

namespace ondrix::manager {

enum class ItemStatus { Queued, Downloading, Paused, Completed, Error };
enum class ItemKind { File, Split, Hls, Page };

std::string_view to_string(ItemStatus s) noexcept;
std::string_view to_string(ItemKind k) noexcept;
std::optional<ItemStatus> parse_status(std::string_view s) noexcept;
std::optional<ItemKind> parse_kind(std::string_view s) noexcept;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct Scan {
  std::string state;  // "running", "clean", "threat", "unavailable" (any text is read)
  std::string message;
  friend bool operator==(const Scan&, const Scan&) = default;
};

struct Item {
  std::uint64_t id = 0;
  std::string url;
  std::filesystem::path dir;
  std::string filename;
  std::optional<std::filesystem::path> path;
  std::optional<std::uint64_t> size;
  std::uint64_t downloaded = 0;
  ItemStatus status = ItemStatus::Paused;
  std::optional<std::string> error;
  std::uint64_t added = 0;
  std::uint8_t max_connections = 1;
  HeaderPairs headers;
  std::optional<std::string> filename_override;
  double speed = 0;
  std::uint64_t connections = 0;
  std::uint64_t wait_seconds = 0;  // left of a wait the server asked for (download::Progress)
  std::optional<bool> resumable;
  std::vector<segments::Segment> segments;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> parts;
  ItemKind kind = ItemKind::File;
  std::optional<std::string> audio_url;
  std::optional<std::filesystem::path> work_dir;
  bool auto_dir = false;
  std::optional<std::string> quality;
  std::optional<Scan> scan;
  // Why the download failed, as its message, when it has one: `error` is its text in the
  // language of the moment, rendered anew when the language changes. Records of older
  // versions have none and keep their text.
  std::optional<i18n::Message> reason;

  // The record as a JSON object with the 26 keys in field order.
  json::Value serialize() const;
  // Reads one record: unknown keys skipped, the eight required keys checked, null only
  // where the field allows it. The error is a one-line message.
  static Result<Item, std::string> deserialize(const json::Value& object);

  friend bool operator==(const Item&, const Item&) = default;
};

// Sets the failure's text and its message together (`error` = the message rendered now).
void set_reason(Item& item, i18n::Message reason);
// Sets a failure's text that has no message (a system's text, an older record's).
void set_error_text(Item& item, std::string text);

// Appends the "headers" entry (the list of [name, value] arrays) to `object`.
void write_headers(json::Value& object, const HeaderPairs& headers);

// The list as compact text (the `downloads` event, the `list` reply) or as the indented
// text of downloads.json (no final line break; an empty list is "[]").
std::string serialize_list(const std::vector<Item>& items, bool indented);

// downloads.json's text: a JSON array of records and nothing but white space around it.
// Any error anywhere refuses the whole list.
Result<std::vector<Item>, std::string> read_list(std::string_view text);

// downloads.json's text read record by record: the records that read, the first of each
// id only, and whether the whole text read so (false: something was dropped, so the file
// is worth keeping aside).
struct PartialList {
  std::vector<Item> items;
  bool whole = false;
};
PartialList read_list_partial(std::string_view text);

// A JSON array's text read element by element with the deserialize of Partial's record
// type: the elements that read, and whether the whole text read. Serves every file kept
// as such an array (downloads.json, basket.json), so that a damaged one loses only what
// no longer reads.
template <class Partial>
Partial read_partial(std::string_view text) {
  using Record = typename decltype(Partial::items)::value_type;
  Partial out;
  const json::ArrayParts parts = json::split_array(text);
  out.whole = parts.is_array && parts.whole;
  out.items.reserve(parts.elements.size());
  for (std::string_view element : parts.elements) {
    auto value = json::parse_strict(element);
    auto item = value ? Record::deserialize(*value) : Result<Record, std::string>(Err{value.error()});
    if (!item) {
      out.whole = false;
      continue;
    }
    out.items.push_back(std::move(*item));
  }
  return out;
}

// A path as text: its bytes when they are valid UTF-8, else nothing.
std::optional<std::string> path_text(const std::filesystem::path& p);

}  // namespace ondrix::manager
