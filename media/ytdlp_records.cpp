/*
 * Turns the extractor's JSON text into typed records and picks the playlist entries that can be
 * offered. read_info and read_flat_list parse the text with a duplicate key check, then walk it
 * with read_record, which is driven by a table of fields for each record type. A table entry pairs
 * a key with a reader that checks the kind of the value and stores it; list fields go back through
 * read_list, so nesting needs no code of its own. A fault is returned as text, and each level it
 * passes on the way out puts its key or index in front.
 */
#include "media/ytdlp_records.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace ondrix::ytdlp {
namespace {

using Fault = std::string;

std::string kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::array: return "an array";
    case json::Value::value_t::object: return "an object";
    case json::Value::value_t::number_float: return "a floating-point number";
    // A signed value can still be zero or positive, for instance "-0" or a value built in code, so
    // the sign is tested rather than taken from the type.
    case json::Value::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case json::Value::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

Fault wrong_kind(const json::Value& v, std::string_view expected) {
  return "invalid type: " + kind_of(v) + ", expected " + std::string(expected);
}

// Faults carry the key they concern, innermost last: "formats: 2: height: ...".
Fault within(std::string_view where, const Fault& fault) { return std::string(where) + ": " + fault; }

// Joins a value reader to a field table: the member is written only on success, and a fault is
// handed on with the member left as it was.
template <class T>
std::optional<Fault> assign(Result<T, Fault> r, T& out) {
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// The result has three outcomes: a fault, success without a value for null, and success with a
// number. Floating-point literals are refused even when whole, so 1080.0 is a fault where 1080 is
// not. For a 32-bit field, 5000000000 exceeds the limit of 4294967295 and gives "invalid value:
// integer 5000000000, expected an unsigned 32-bit integer".
Result<std::optional<std::uint64_t>, Fault> read_opt_unsigned(const json::Value& v, std::uint64_t max,
                                                              std::string_view expected) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  // A non-negative integer literal is parsed as unsigned; "-0" as a signed zero.
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    n = 0;
  } else {
    return Err{wrong_kind(v, expected)};
  }
  if (n > max) return Err{"invalid value: integer " + std::to_string(n) + ", expected " + std::string(expected)};
  return std::optional<std::uint64_t>{n};
}

Result<std::optional<std::uint32_t>, Fault> read_opt_u32(const json::Value& v) {
  auto r = read_opt_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer");
  if (!r) return Err{std::move(r.error())};
  // The outer test was for a fault; this one is for null, which must stay "no value" and not
  // become 0.
  if (!*r) return std::optional<std::uint32_t>{};
  // The narrowing loses nothing, since the limit passed above has already refused larger numbers.
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(**r)};
}

Result<std::optional<std::uint64_t>, Fault> read_opt_u64(const json::Value& v) {
  return read_opt_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

// Takes integers as well as floating-point numbers, so 128 and 128.5 are both accepted; integers
// beyond 2^53 may be rounded by the conversion.
Result<std::optional<double>, Fault> read_opt_number(const json::Value& v) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return Err{wrong_kind(v, "a number")};
  return std::optional<double>{v.get<double>()};
}

Result<std::optional<bool>, Fault> read_drm_flag(const json::Value& v) {
  // "maybe": the extractor could not tell; such a format is treated as protected.
  if (v.is_string() && v.get_ref<const std::string&>() == "maybe") return std::optional<bool>{true};
  // Any other text ends here and is refused as "invalid type: a string, expected a boolean"; null
  // stays "no value".
  return read_opt_flag(v);
}

Result<std::map<std::string, std::string>, Fault> read_headers(const json::Value& v) {
  if (!v.is_object()) return Err{wrong_kind(v, "a map of header names to texts")};
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // One header with a value that is not a string fails the whole map, and the fault names that
    // header. Null is no exception here, unlike in the optional readers.
    if (!it.value().is_string()) return Err{within(it.key(), wrong_kind(it.value(), "a string"))};
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// One key of a record: its name and how its value is stored.
template <class R>
struct Field {
  // A view, so it must point at text that outlives the table; the tables below use string
  // literals.
  std::string_view key;
  std::function<std::optional<Fault>(const json::Value&, R&)> read;
};

// Reads a record given as an object (by key) or as an array (by position).
template <class R>
std::optional<Fault> read_record(const json::Value& v, const std::vector<Field<R>>& fields, std::string_view name,
                                 R& out, std::set<std::string_view>& seen) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A key that matches no field runs off the end of this loop, and its value is never looked
      // at.
      for (const auto& f : fields) {
        if (f.key != it.key()) continue;
        // Stores the table's own key, not the document's, so the views in `seen` stay valid
        // whatever happens to the parsed document. It records presence only: a key holding null is
        // seen too.
        seen.insert(f.key);
        if (auto fault = f.read(it.value(), out)) return within(f.key, *fault);
        break;
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // Checked before any element is read, because the loop below indexes the table by position.
    // Format has 13 fields, so an array of 14 gives "invalid length 14, expected Format with 13
    // elements".
    if (v.size() > fields.size()) {
      return "invalid length " + std::to_string(v.size()) + ", expected " + std::string(name) + " with " +
             std::to_string(fields.size()) + " elements";
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Fields past the end of a short array are not marked as seen, so a required one among them
      // is still reported by read_list.
      seen.insert(fields[i].key);
      if (auto fault = fields[i].read(v[i], out)) return within(fields[i].key, *fault);
    }
    return std::nullopt;
  }
  return wrong_kind(v, std::string(name));
}

// The order of the entries is part of the accepted input, since an array is matched to them by
// position: element 0 is format_id, element 5 is height. A field inserted in the middle would
// shift the meaning of all later elements. The table is built once, on first use, and shared by
// every call.
const std::vector<Field<Format>>& format_fields() {
  static const std::vector<Field<Format>> fields = {
      {"format_id",
       [](const json::Value& v, Format& f) -> std::optional<Fault> {
         if (!v.is_string()) return wrong_kind(v, "a string");
         f.format_id = v.get<std::string>();
         return std::nullopt;
       }},
      {"url", [](const json::Value& v, Format& f) { return assign(read_opt_string(v), f.url); }},
      {"ext", [](const json::Value& v, Format& f) { return assign(read_opt_string(v), f.ext); }},
      {"vcodec", [](const json::Value& v, Format& f) { return assign(read_opt_string(v), f.vcodec); }},
      {"acodec", [](const json::Value& v, Format& f) { return assign(read_opt_string(v), f.acodec); }},
      {"height", [](const json::Value& v, Format& f) { return assign(read_opt_u32(v), f.height); }},
      {"tbr", [](const json::Value& v, Format& f) { return assign(read_opt_number(v), f.tbr); }},
      {"filesize", [](const json::Value& v, Format& f) { return assign(read_opt_u64(v), f.filesize); }},
      {"filesize_approx", [](const json::Value& v, Format& f) { return assign(read_opt_u64(v), f.filesize_approx); }},
      {"protocol", [](const json::Value& v, Format& f) { return assign(read_opt_string(v), f.protocol); }},
      {"has_drm", [](const json::Value& v, Format& f) { return assign(read_drm_flag(v), f.has_drm); }},
      {"audio_channels", [](const json::Value& v, Format& f) { return assign(read_opt_u32(v), f.audio_channels); }},
      {"http_headers", [](const json::Value& v, Format& f) { return assign(read_headers(v), f.http_headers); }},
  };
  return fields;
}

const std::vector<Field<FlatEntry>>& flat_entry_fields() {
  static const std::vector<Field<FlatEntry>> fields = {
      {"url", [](const json::Value& v, FlatEntry& e) { return assign(read_opt_string(v), e.url); }},
      {"_type", [](const json::Value& v, FlatEntry& e) { return assign(read_opt_string(v), e.type); }},
      {"title", [](const json::Value& v, FlatEntry& e) { return assign(read_opt_string(v), e.title); }},
      {"webpage_url", [](const json::Value& v, FlatEntry& e) { return assign(read_opt_string(v), e.webpage_url); }},
      {"duration", [](const json::Value& v, FlatEntry& e) { return assign(read_opt_number(v), e.duration); }},
  };
  return fields;
}

// The "formats" entry hands its value to read_formats, so a bad height in the third format comes
// out as "formats: 2: height: ...".
const std::vector<Field<Info>>& info_fields() {
  static const std::vector<Field<Info>> fields = {
      {"title", [](const json::Value& v, Info& i) { return assign(read_opt_string(v), i.title); }},
      {"_type", [](const json::Value& v, Info& i) { return assign(read_opt_string(v), i.type); }},
      {"is_live", [](const json::Value& v, Info& i) { return assign(read_opt_flag(v), i.is_live); }},
      {"formats", [](const json::Value& v, Info& i) { return assign(read_formats(v), i.formats); }},
  };
  return fields;
}

const std::vector<Field<FlatList>>& flat_list_fields() {
  static const std::vector<Field<FlatList>> fields = {
      {"_type", [](const json::Value& v, FlatList& l) { return assign(read_opt_string(v), l.type); }},
      {"entries", [](const json::Value& v, FlatList& l) { return assign(read_flat_entry(v), l.entries); }},
      {"title", [](const json::Value& v, FlatList& l) { return assign(read_opt_string(v), l.title); }},
  };
  return fields;
}

// Reads a list of records and stops at the first fault, so a partly read list is never returned.
// `required` names one key that each record must carry; left empty, nothing is demanded.
template <class R>
Result<std::vector<R>, Fault> read_list(const json::Value& v, const std::vector<Field<R>>& fields,
                                        std::string_view name, std::string_view required = {}) {
  if (!v.is_array()) return Err{wrong_kind(v, "a list of " + std::string(name))};
  std::vector<R> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    R record;
    // Fresh for each record; if it were shared, a key given in one record would satisfy the
    // requirement for the ones after it.
    std::set<std::string_view> seen;
    if (auto fault = read_record(v[i], fields, name, record, seen)) return Err{within(std::to_string(i), *fault)};
    // Tests presence, not value; a null format_id has already been refused by its own reader. An
    // empty object or array reaches this point and gives "missing field `format_id`".
    if (!required.empty() && !seen.contains(required)) {
      return Err{within(std::to_string(i), "missing field `" + std::string(required) + "`")};
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Parses the text, refusing a key given twice in one object (the DOM would keep only one).
Result<json::Value, Fault> parse_document(std::string_view text) {
  // Works as a stack that follows the nesting, so a key may recur in sibling or nested objects:
  // {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open;  // the keys of each object being read
  std::optional<std::string> duplicate;
  const json::Value::parser_callback_t check = [&](int, json::Value::parse_event_t event, json::Value& parsed) {
    switch (event) {
      case json::Value::parse_event_t::object_start: open.emplace_back(); break;
      case json::Value::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::Value::parse_event_t::key:
        // insert reports false when the key is already in the innermost open object. Only the
        // first duplicate is kept, so the message names the earliest one in the text.
        if (!duplicate && !open.empty() && parsed.is_string() &&
            !open.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning false would make the parser drop the value, so everything is kept and the
    // duplicate is reported once parsing has ended.
    return true;
  };
  json::Value doc;
  try {
    doc = json::Value::parse(text.begin(), text.end(), check);
  } catch (const json::Value::exception& e) {
    // A duplicate met before the syntax error takes precedence, as it comes earlier in the text.
    if (duplicate) return Err{"duplicate field `" + text::decode_lossy(*duplicate) + "`"};
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (const auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    // The reader quotes the bytes it stopped at, which need not be UTF-8.
    return Err{text::decode_lossy(what)};
  }
  if (duplicate) return Err{"duplicate field `" + *duplicate + "`"};
  return doc;
}

// Parses, then reads the top-level record. No key is demanded at this level, so `seen` is filled
// but not consulted: "{}" gives a record with no values and empty lists, while "null" is refused
// as the wrong kind.
template <class R>
Result<R, Fault> read_document(std::string_view text, const std::vector<Field<R>>& fields, std::string_view name) {
  auto doc = parse_document(text);
  if (!doc) return Err{std::move(doc.error())};
  R out;
  std::set<std::string_view> seen;
  if (auto fault = read_record(*doc, fields, name, out, seen)) return Err{std::move(*fault)};
  return out;
}

// Tests only the first four characters, so https passes too; an absent or shorter text does not.
bool is_http_address(const std::optional<std::string>& s) {
  return s && s->size() >= 4 && s->compare(0, 4, "http") == 0;
}

}  // namespace

Result<std::optional<std::string>, std::string> read_opt_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return Err{wrong_kind(v, "a string")};
  return std::optional<std::string>{v.get<std::string>()};
}

Result<std::optional<bool>, std::string> read_opt_flag(const json::Value& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return Err{wrong_kind(v, "a boolean")};
  return std::optional<bool>{v.get<bool>()};
}

Result<std::vector<Format>, std::string> read_formats(const json::Value& v) {
  // The one key demanded of a format; the other members may all be absent.
  return read_list(v, format_fields(), "Format", "format_id");
}

Result<std::vector<FlatEntry>, std::string> read_flat_entry(const json::Value& v) {
  // Nothing is demanded of an entry, so one without an address is read without a fault and left
  // out later by playlist_items.
  return read_list(v, flat_entry_fields(), "FlatEntry");
}

Result<Info, std::string> read_info(std::string_view text) { return read_document(text, info_fields(), "Info"); }

Result<FlatList, std::string> read_flat_list(std::string_view text) {
  return read_document(text, flat_list_fields(), "FlatList");
}

json::Value PlaylistItem::to_value() const {
  json::Value v = json::Value::object();
  // JSON has no way to write infinity or NaN, so those become null. isfinite is evaluated only
  // when a duration is present.
  v["duration"] = duration && std::isfinite(*duration) ? json::Value(*duration) : json::Value(nullptr);
  v["title"] = title;
  v["url"] = url;
  return v;
}

// Takes the entries by value so that their texts can be moved into the result instead of copied.
std::vector<PlaylistItem> playlist_items(std::vector<FlatEntry> entries) {
  std::vector<PlaylistItem> out;
  for (auto& e : entries) {
    if (e.type && *e.type == "playlist") continue;
    std::string address;
    if (is_http_address(e.webpage_url)) {
      address = std::move(*e.webpage_url);
    } else if (is_http_address(e.url)) {
      address = std::move(*e.url);
    } else {
      continue;
    }
    // The order of the tests matters: front() needs a non-empty text, which the trim test has
    // established by then. Trimming serves the test only, and an accepted title keeps its
    // surrounding spaces.
    const bool usable_title = e.title && !text::trim(*e.title).empty() && e.title->front() != '[';
    out.push_back({std::move(address), usable_title ? std::move(*e.title) : std::string("video"), e.duration});
  }
  return out;
}

std::string default_playlist_title() { return "Playlist"; }

}  // namespace ondrix::ytdlp
