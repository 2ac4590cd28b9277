/*
 * Reads the arguments of one command strictly from its JSON object and turns a problem into the
 * text that refuses the call. The readers start with find(), whose null pointer means an absent
 * key: required readers answer with missing(), optional ones with an empty result. A value of the
 * wrong type or range is described by describe(), worded by invalid_type or invalid_value, and
 * wrapped by refusal() with the key and command. Nothing is converted between types, so the number
 * 1 is no boolean and "5" is no integer.
 */
#include "apps/desktop/commands/args.hpp"

#include <limits>

namespace ondrix::commands {

namespace {

// For a value of the wrong JSON type: 5 sent for a string gives "invalid type: integer `5`,
// expected a string".
std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// For the right type with an unacceptable value: 300 sent for connections gives "invalid value:
// integer `300`, expected u8".
std::string invalid_value(const json::Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// An unsigned integer of at most `max`, with the reason of a refusal.
Result<std::uint64_t, std::string> unsigned_of(const json::Value& v, std::uint64_t max, std::string_view expected) {
  // Values built in code (not parsed) hold small non-negative numbers as signed ones.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    // Only non-negative integers get here, so the conversion cannot wrap.
    const auto n = v.get<std::uint64_t>();
    if (n > max) return Err{invalid_value(v, expected)};
    return n;
  }
  if (v.is_number_integer()) return Err{invalid_value(v, expected)};  // negative
  // Floating-point values land here even when whole: 5.0 is refused for its type, while -1 was
  // refused above for its value.
  return Err{invalid_type(v, expected)};
}

// Used only in refusal texts; manager::parse_kind decides what is accepted, so a change of kinds
// there must be repeated here.
constexpr std::string_view kKindNames = R"(one of "file", "split", "hls", "page")";

}  // namespace

// Scalars are quoted with their value, but arrays and objects are named by kind alone, which keeps
// large contents out of the error text.
std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::Value::value_t::string:
      // Dumping as JSON adds the quotes and escapes line breaks, so the reason stays on one line.
      return "string " + json::dump_compact(v);
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The pointer leads into args_ and is valid only while this reader lives. A key sent as null gives
// a non-null pointer to a null value, which lets callers tell it from a missing key. Arguments
// that are not an object behave as if no key were there.
const json::Value* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::refusal(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

// The key appears twice in the full text: "invalid args `op` for command `basket`: command basket
// missing required key op".
std::string Args::missing(std::string_view key) const {
  return refusal(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string, std::string> Args::text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return Err{missing(key)};
  // An explicit null is refused here as a wrong type, not as a missing key; an empty string
  // passes.
  if (!v->is_string()) return Err{refusal(key, invalid_type(*v, "a string"))};
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Err{refusal(key, invalid_type(*v, "a string"))};
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool, std::string> Args::flag(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return Err{missing(key)};
  if (!v->is_boolean()) return Err{refusal(key, invalid_type(*v, "a boolean"))};
  return v->get<bool>();
}

// Absent stays distinct from false, so the caller can choose its own default.
Result<std::optional<bool>, std::string> Args::optional_flag(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return Err{refusal(key, invalid_type(*v, "a boolean"))};
  return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t, std::string> Args::id(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return Err{missing(key)};
  // With the full 64-bit limit the upper bound never refuses; only negative integers give "invalid
  // value".
  auto n = unsigned_of(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return Err{refusal(key, n.error())};
  return n.value();
}

// All or nothing: one bad element refuses the whole list. Order and duplicates are kept, and an
// empty array gives an empty list.
Result<std::vector<std::uint64_t>, std::string> Args::ids(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return Err{missing(key)};
  if (!v->is_array()) return Err{refusal(key, invalid_type(*v, "a sequence"))};
  std::vector<std::uint64_t> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    auto n = unsigned_of(element, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return Err{refusal(key, n.error())};
    out.push_back(n.value());
  }
  return out;
}

Result<std::uint8_t, std::string> Args::connections(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return Err{missing(key)};
  auto n = unsigned_of(*v, 255, "u8");
  if (!n) return Err{refusal(key, n.error())};
  // The limit of 255 was checked above, so the cast loses nothing; 0 is accepted as well.
  return static_cast<std::uint8_t>(n.value());
}

Result<manager::HeaderPairs, std::string> Args::headers(std::string_view key) const {
  const json::Value* v = find(key);
  manager::HeaderPairs out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Err{refusal(key, invalid_type(*v, "a sequence"))};
  for (const auto& pair : *v) {
    if (!pair.is_array()) return Err{refusal(key, invalid_type(pair, "a pair of strings"))};
    // The length must be settled before pair[0] and pair[1] are read below; a triple gives
    // "invalid length 3, expected a pair of strings".
    if (pair.size() != 2)
      return Err{refusal(key, "invalid length " + std::to_string(pair.size()) + ", expected a pair of strings")};
    // Both parts are checked before either is read as a string, so the reads below cannot fail on
    // type.
    for (const auto& part : pair)
      if (!part.is_string()) return Err{refusal(key, invalid_type(part, "a string"))};
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

Result<std::optional<manager::ItemKind>, std::string> Args::kind(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::optional<manager::ItemKind>();
  if (!v->is_string()) return Err{refusal(key, invalid_type(*v, kKindNames))};
  auto parsed = manager::parse_kind(v->get<std::string>());
  // A string that names no kind is a wrong value, not a wrong type: "zip" is quoted back with the
  // accepted names.
  if (!parsed) return Err{refusal(key, invalid_value(*v, kKindNames))};
  return std::optional<manager::ItemKind>(*parsed);
}

Result<json::Value, std::string> Args::record(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return Err{missing(key)};
  // The caller gets its own copy, independent of this reader's lifetime.
  return *v;
}

}  // namespace ondrix::commands
