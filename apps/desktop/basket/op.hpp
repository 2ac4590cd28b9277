// One operation on the link basket, tagged by its "op" key, and its reader. Two roads
// bring one: the page's `basket` command (a JSON object, or an array whose first element
// is the operation's name) and the socket's "basket" request (the members beside "type").
// The reader checks only the form; what each operation does is basket::apply's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::basket {

struct Get {};
struct Add {
  std::string name;
  json::Value choice;  // any value; apply() accepts only an object with an http "url"
  std::optional<std::string> page_url;
  std::optional<std::string> page_title;
};
struct Rename {
  std::string id;
  std::string name;
};
struct Move {
  std::string id;
  std::uint64_t to = 0;
};
struct Remove {
  std::string id;
};
struct Number {
  std::string pattern;
  std::uint32_t start = 0;
  std::uint64_t digits = 0;
};
struct Clear {};
struct Send {
  std::optional<std::string> dir;
};

using BasketOp = std::variant<Get, Add, Rename, Move, Remove, Number, Clear, Send>;

// An object's members in input order, a repeated key kept (the socket's road).
using Members = std::vector<std::pair<std::string, json::Value>>;

// Reads the members as one operation. Faults, worded as the extension's peers expect:
// "missing field `k`", "duplicate field `k`", "unknown variant `x`, expected one of
// `get`, ...", "invalid type: <what>, expected <kind>", "invalid value: <what>, expected
// <kind>". Keys the operation does not declare are ignored.
Result<BasketOp, std::string> read_op(const Members& members);

// The page's road: an object (its members), or an array [name, fields in declared
// order...]; any other value is an invalid type.
Result<BasketOp, std::string> read_op(const json::Value& value);

}  // namespace ondrix::basket
