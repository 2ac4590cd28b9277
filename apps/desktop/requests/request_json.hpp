// The JSON reader behind the socket's requests: one value per text, members kept in
// input order with repeated keys (the records decide what a repeated key means), faults
// worded "<what> at line <l> column <c>".
//
// Nesting is bounded (127 levels of objects and arrays; the 128th is a fault), so deep
// input never deepens the stack. Reading is a pure function of its text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::ipc::wire {

inline constexpr int kMaxDepth = 127;

struct Member;

struct Node {
  enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double floating_value = 0;
  std::string text;  // decoded escapes
  std::vector<Node> items;
  std::vector<Member> members;  // in input order, repeated keys kept
};

// One member of an object: its key (decoded) and its value.
struct Member {
  std::string first;
  Node second;
};

// What a value is, in the words of the faults: `null`, `boolean \`true\``,
// `integer \`3\``, `floating point \`1.5\``, `string "x"`, `sequence`, `map`.
std::string describe(const Node& node);

// The node as a JSON value: each number keeps its kind, members their order (a key
// repeated inside the node keeps its last value).
json::Value to_value(const Node& node);

// Position in the text: 1-based line, column of the last byte read on it (0 before any).
struct Position {
  int line = 1;
  int column = 0;
};

// A streaming reader over one text; the request layer drives its top-level object.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space (space, tab, LF, CR); the next byte, or -1 at the end.
  int peek();
  // Reads one value of any kind at nesting `depth` (the value itself counting as depth).
  Result<Node, std::string> value(int depth);
  // Reads a string's body after its opening quote.
  Result<std::string, std::string> string_body();
  // Consumes one byte.
  void advance();
  // "<what> at line l column c" at the byte at hand (the one that does not fit).
  std::string fault(std::string_view what) const;
  // The same at the last byte read (a fault found once a key or value is complete).
  std::string fault_after(std::string_view what) const;
  // At an object member: its key, after the opening quote that must come next.
  Result<std::string, std::string> key();
  // The ':' after a member's key.
  Result<void, std::string> colon();
  // After an element of a list or object ending with `close`: true once `close` is
  // consumed, false after a ',' that another element follows; `eof` is the fault at the
  // end of the text.
  Result<bool, std::string> after_element(char close, std::string_view eof);
  // Fails with "trailing characters" unless only white space is left.
  Result<void, std::string> end();

 private:
  Result<Node, std::string> number();
  Result<Node, std::string> literal(std::string_view word, Node node);
  Result<Node, std::string> array(int depth);
  Result<Node, std::string> object(int depth);

  std::string located(std::string_view what, std::size_t upto) const;

  std::string_view text_;
  std::size_t at_ = 0;
  Position pos_;
};

}  // namespace ondrix::ipc::wire
