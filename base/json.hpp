// JSON helpers over nlohmann-json.
//
// Reading is strict: a key given twice, trailing text, a wrong type, or a negative or
// fractional number where an unsigned one is expected refuses the record with a message.
// Writing keeps a record's field order (ordered values) or sorts keys on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ondrix::json {

// Objects keep their insertion order, so a record is written in its field order.
using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a text may have. Writing and copying a value
// recurse once per level, so an unbounded depth from outside would run out of stack;
// no record of ours comes near this.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON text. Refuses duplicate keys (at any depth), nesting deeper than
// kMaxDepth, trailing non-space text, a NUL byte and invalid UTF-8. The error is a
// one-line message naming the place.
Result<Value, std::string> parse_strict(std::string_view text);

// The top-level elements of a JSON array text, cut apart without reading them, so that
// each can be read on its own and one bad element does not cost the others.
struct ArrayParts {
  bool is_array = false;  // the text opens with "[" after white space
  bool whole = false;     // closed by "]" with nothing but white space after it
  std::vector<std::string_view> elements;  // views into the given text
};
ArrayParts split_array(std::string_view text);

// 2-space indented text (no trailing newline).
std::string dump_pretty(const Value& v);
// Compact text, no spaces.
std::string dump_compact(const Value& v);
// Keys of every object sorted (byte order); indented with 2 spaces when `indent`.
std::string dump_sorted(const Value& v, bool indent);

// Reads typed fields out of one JSON object, collecting the first error.
//
//   json::ObjectReader r(v, "settings");
//   r.required("maxParallel", s.max_parallel);
//   r.optional("proxy", s.proxy_url);       // absent or null -> std::nullopt
//   r.deny_unknown();                       // any key not asked for is an error
//   if (!r.ok()) return Err{r.error()};
//
// Supported field types: bool, std::string, every integer type (range checked; unsigned
// refuses negatives), double, Value (taken as it is), std::vector of those, and
// std::optional of those (null or absent is nullopt).
class ObjectReader {
 public:
  // Keeps a reference: `object` must outlive the reader.
  ObjectReader(const Value& object, std::string context = {});
  ObjectReader(Value&&, std::string = {}) = delete;

  template <class T>
  ObjectReader& required(std::string_view key, T& out);
  // Absent: `out` keeps its value (a default) and no error.
  template <class T>
  ObjectReader& defaulted(std::string_view key, T& out);
  template <class T>
  ObjectReader& optional(std::string_view key, std::optional<T>& out);
  // Fails when the object has a key that none of the calls above asked for.
  ObjectReader& deny_unknown();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Value* find(std::string_view key);
  void fail(std::string message);

  const Value& object_;
  std::string context_;
  std::vector<std::string> seen_;
  std::string error_;
};

// Converts one JSON value to T with the strict rules above; the error names `what`.
template <class T>
Result<T, std::string> convert(const Value& v, std::string_view what);

// Writes `content` whole to `<file>.tmp` (a private 0600 file, never through a symbolic
// link) and renames it over `file`. With `sync`, the
// temporary file's data is flushed (fsync) before the rename and the folder after it,
// so a power loss leaves either the old or the new file.
Result<void, std::string> write_atomic(const std::filesystem::path& file, std::string_view content,
                                       bool sync = false);

}  // namespace ondrix::json

#include "base/detail/json_convert.hpp"
