/*
 * Reads one basket operation from JSON and reports the first fault as text. The page's value,
 * object or array, is first turned into a list of members, so both input forms share one reader.
 * That reader settles the "op" tag, refuses repeated keys the operation declares, then takes the
 * fields one by one through Fields. The tag list, the declared keys and the branches of the reader
 * must be kept in step.
 */
#include "apps/desktop/basket/op.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace ondrix::basket {

namespace {

// The order is the one the "unknown variant" message lists. A tag added here without a branch in
// read_op would fall through to the last case and be read as a send.
constexpr std::array<std::string_view, 8> kTags = {"get", "add", "rename", "move", "remove", "number", "clear", "send"};

std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() supplies the quotes and escapes, so the text reads: string "abc".
    case json::Value::value_t::string: return "string " + v.dump();
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "value";
  }
}

// A number 5 where text is due gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The fields of one operation: each looked up by name, the first missing one named.
class Fields {
 public:
  explicit Fields(const Members& members) : members_(members) {}

  // Returns the first match, which is the only one for declared keys, as read_op refuses their
  // repeats beforehand. The pointer leads into the members and lives as long as they do.
  const json::Value* find(std::string_view key) const {
    for (const auto& [k, v] : members_) {
      if (k == key) return &v;
    }
    return nullptr;
  }

  Result<std::string, std::string> text(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return Err{"missing field `" + std::string(key) + "`"};
    // A null is present but of the wrong type here, so it is reported as "invalid type: null" and
    // not as a missing field.
    if (!v->is_string()) return Err{invalid_type(*v, "a string")};
    return v->get<std::string>();
  }

  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const json::Value* v = find(key);
    // Absent and null mean the same for an optional text; any other non-string is still an error.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Err{invalid_type(*v, "a string")};
    return std::optional<std::string>(v->get<std::string>());
  }

  // `max` and `kind` go together, the kind being the name shown in the message. For "u32",
  // 4294967296 gives an invalid value, while 1.5 gives an invalid type.
  Result<std::uint64_t, std::string> number(std::string_view key, std::uint64_t max, std::string_view kind) const {
    const json::Value* v = find(key);
    if (!v) return Err{"missing field `" + std::string(key) + "`"};
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n > max) return Err{"invalid value: " + describe(*v) + ", expected " + std::string(kind)};
      return n;
    }
    // Unsigned numbers have already returned above, so this catches signed ones: -1 is an integer,
    // and is refused for its value rather than its type.
    if (v->is_number_integer()) return Err{"invalid value: " + describe(*v) + ", expected " + std::string(kind)};
    return Err{invalid_type(*v, kind)};
  }

  const json::Value* value(std::string_view key) const { return find(key); }

 private:
  // Held by reference: the member list must outlive this object.
  const Members& members_;
};

template <class T>
Result<BasketOp, std::string> done(Result<T, std::string>&& r) {
  if (!r) return Err{std::move(r).error()};
  return BasketOp{std::move(r).value()};
}

// The declared keys of each operation, in order (the array form's positions).
std::vector<std::string_view> declared(std::string_view tag) {
  // The order here fixes the positions of the array form, and the same list decides which repeated
  // keys are refused. A new field of an operation therefore belongs here as well as in its branch
  // of read_op.
  if (tag == "add") return {"name", "choice", "pageUrl", "pageTitle"};
  if (tag == "rename") return {"id", "name"};
  if (tag == "move") return {"id", "to"};
  if (tag == "remove") return {"id"};
  if (tag == "number") return {"pattern", "start", "digits"};
  if (tag == "send") return {"dir"};
  // Reached by "get" and "clear", which have no fields, and by unknown names, which read_op
  // refuses later.
  return {};
}

}  // namespace

Result<BasketOp, std::string> read_op(const Members& members) {
  const json::Value* tag_value = nullptr;
  // Goes through all the members even after a hit, so that a second "op" is refused instead of one
  // silently winning.
  for (const auto& [k, v] : members) {
    if (k != "op") continue;
    if (tag_value) return Err{std::string("duplicate field `op`")};
    tag_value = &v;
  }
  if (!tag_value) return Err{std::string("missing field `op`")};
  if (!tag_value->is_string()) return Err{invalid_type(*tag_value, "a string")};
  const std::string tag = tag_value->get<std::string>();
  // Must come before the field branches, since the last of them does not test its tag.
  if (std::find(kTags.begin(), kTags.end(), tag) == kTags.end()) {
    std::string list;
    for (auto t : kTags) list += (list.empty() ? "`" : ", `") + std::string(t) + "`";
    return Err{"unknown variant `" + tag + "`, expected one of " + list};
  }
  // A repeated key of the operation's own is refused (the page road has none).
  const auto keys = declared(tag);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Keys the operation does not declare are skipped even when repeated; a rename with two "id"
    // members is refused, one with two "x" members is not.
    if (std::find(keys.begin(), keys.end(), members[i].first) == keys.end()) continue;
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[j].first == members[i].first) return Err{"duplicate field `" + members[i].first + "`"};
    }
  }

  const Fields f(members);
  if (tag == "get") return BasketOp{Get{}};
  if (tag == "clear") return BasketOp{Clear{}};
  if (tag == "add") {
    Add op;
    auto name = f.text("name");
    if (!name) return Err{std::move(name).error()};
    op.name = std::move(name).value();
    const json::Value* choice = f.value("choice");
    if (!choice) return Err{std::string("missing field `choice`")};
    // Taken whatever its type, null included; apply() is what refuses a choice it cannot use.
    op.choice = *choice;
    auto page_url = f.optional_text("pageUrl");
    if (!page_url) return Err{std::move(page_url).error()};
    op.page_url = std::move(page_url).value();
    auto page_title = f.optional_text("pageTitle");
    if (!page_title) return Err{std::move(page_title).error()};
    op.page_title = std::move(page_title).value();
    return BasketOp{std::move(op)};
  }
  if (tag == "rename") {
    auto id = f.text("id");
    if (!id) return Err{std::move(id).error()};
    auto name = f.text("name");
    if (!name) return Err{std::move(name).error()};
    return BasketOp{Rename{std::move(id).value(), std::move(name).value()}};
  }
  if (tag == "move") {
    auto id = f.text("id");
    if (!id) return Err{std::move(id).error()};
    // The full 64-bit range is allowed, as apply() holds a position past the end to the last
    // place.
    auto to = f.number("to", std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!to) return Err{std::move(to).error()};
    return BasketOp{Move{std::move(id).value(), to.value()}};
  }
  if (tag == "remove") {
    auto id = f.text("id");
    if (!id) return Err{std::move(id).error()};
    return BasketOp{Remove{std::move(id).value()}};
  }
  if (tag == "number") {
    auto pattern = f.text("pattern");
    if (!pattern) return Err{std::move(pattern).error()};
    // This bound is what lets the value be narrowed to 32 bits below without loss.
    auto start = f.number("start", std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!start) return Err{std::move(start).error()};
    auto digits = f.number("digits", std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!digits) return Err{std::move(digits).error()};
    return BasketOp{Number{std::move(pattern).value(), static_cast<std::uint32_t>(start.value()), digits.value()}};
  }
  // Only "send" gets this far: each other known tag has returned and unknown ones were refused.
  auto dir = f.optional_text("dir");
  if (!dir) return Err{std::move(dir).error()};
  return BasketOp{Send{std::move(dir).value()}};
}

Result<BasketOp, std::string> read_op(const json::Value& value) {
  Members members;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), it.value());
    return read_op(members);
  }
  // An empty array has no name to read and falls through to the error at the end, described as a
  // sequence.
  if (value.is_array() && !value.empty()) {
    if (!value[0].is_string()) return Err{invalid_type(value[0], "a string")};
    const std::string tag = value[0].get<std::string>();
    members.emplace_back("op", value[0]);
    const auto keys = declared(tag);
    // Keeps the key lookup below in range. ["rename","a","b","c"] has three fields for two keys
    // and gives: invalid length 4, expected at most 3 elements.
    if (value.size() - 1 > keys.size()) {
      return Err{"invalid length " + std::to_string(value.size()) + ", expected at most " +
                 std::to_string(keys.size() + 1) + " elements"};
    }
    // Pairs values with keys by position: ["move","a",2] becomes op, id "a", to 2. A shorter array
    // just lacks its last members, so ["send"] is valid while ["move","a"] is refused for the
    // missing `to`.
    for (std::size_t i = 1; i < value.size(); ++i) members.emplace_back(std::string(keys[i - 1]), value[i]);
    return read_op(members);
  }
  return Err{invalid_type(value, "an object")};
}

}  // namespace ondrix::basket
