/*
 * Parses one JSON text into a tree of nodes by recursive descent, with at_ as the single read
 * position the steps share. value() looks at the first byte and hands over to literal(), number(),
 * string_body(), array() or object(), and the last two call value() again one level deeper. A step
 * that succeeds leaves at_ just past what it read; one that fails returns its fault at once and
 * the callers pass it up unchanged. value() stops after one value, so a caller that wants the
 * whole text checked has to call end() afterwards. describe() and to_value() work on a finished
 * tree and need no reader.
 */
#include "apps/desktop/requests/request_json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ondrix::ipc::wire {

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// About the decimal exponent of a JSON number's first significant digit: positive for a
// magnitude of 10 and more, so that an out-of-range read tells overflow from underflow.
long magnitude_exponent(std::string_view number) {
  std::size_t i = number.empty() || number.front() != '-' ? 0 : 1;
  long integer_digits = 0, leading_zeros = 0;
  bool significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') significant = true;
    if (significant) ++integer_digits;
  }
  if (i < number.size() && number[i] == '.')
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      // Zeros count only while no other digit has come, in the integer part either: "1.001" adds
      // none.
      if (!significant && number[i] == '0')
        ++leading_zeros;
      else
        significant = true;
    }
  long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool down = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    // The cap stops the loop at six digits at most, so a very long exponent cannot overflow the
    // long and still lies far outside the range of a double.
    for (; i < number.size() && is_digit(number[i]) && exponent < 100000; ++i)
      exponent = exponent * 10 + (number[i] - '0');
    if (down) exponent = -exponent;
  }
  return (integer_digits > 0 ? integer_digits - 1 : -leading_zeros - 1) + exponent;
}

// Expects a code point that is no surrogate and at most U+10FFFF, which string_body() ensures.
// U+00E9 takes the second branch and becomes the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string format_double(double d) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double, independent of the
  // locale and without a closing NUL, so the end comes from r.ptr. 1.0 is written as "1".
  const auto r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}

}  // namespace

// Copies the tree and leaves the node as it was. The recursion goes as deep as the node is nested,
// which kMaxDepth bounds for nodes made by the reader.
json::Value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return json::Value(nullptr);
    case Node::Kind::boolean: return json::Value(node.boolean);
    case Node::Kind::unsigned_integer: return json::Value(node.unsigned_value);
    case Node::Kind::negative_integer: return json::Value(node.negative_value);
    case Node::Kind::floating: return json::Value(node.floating_value);
    case Node::Kind::string: return json::Value(node.text);
    case Node::Kind::array: {
      json::Value out = json::Value::array();
      for (const Node& item : node.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Kind::object: {
      json::Value out = json::Value::object();
      for (const Member& m : node.members) out[m.first] = to_value(m.second);
      return out;
    }
  }
  return json::Value(nullptr);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::unsigned_integer: return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::negative_integer: return "integer `" + std::to_string(node.negative_value) + "`";
    case Node::Kind::floating: return "floating point `" + format_double(node.floating_value) + "`";
    case Node::Kind::string: return "string \"" + node.text + "\"";
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

// Moves at_ although it only looks: white space is gone for good afterwards. Code inside a string,
// number or literal therefore reads text_[at_] directly, where a space must count.
int Reader::peek() {
  while (at_ < text_.size() && is_space(static_cast<unsigned char>(text_[at_]))) ++at_;
  // The cast keeps a byte 0xFF apart from the -1 that stands for the end; as a signed char both
  // would be -1.
  return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1;
}

void Reader::advance() {
  if (at_ < text_.size()) ++at_;
}

// Counts the byte at hand as read, and at the end of the text falls back to the last byte. For
// "[1,]" the fault falls on the bracket at index 3, which gives column 4.
std::string Reader::fault(std::string_view what) const { return located(what, std::min(at_ + 1, text_.size())); }

std::string Reader::fault_after(std::string_view what) const { return located(what, at_); }

// The place of byte `upto` - 1 as a line count and a count of bytes into its line.
std::string Reader::located(std::string_view what, std::size_t upto) const {
  int line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(upto - line_start);
}

Result<void, std::string> Reader::end() {
  if (peek() != -1) return Err{fault("trailing characters")};
  return {};
}

// The first byte decides the kind. Lists and objects pass depth + 1 to what they hold, while
// scalars ignore the depth, so a number inside the deepest allowed list is still read.
Result<Node, std::string> Reader::value(int depth) {
  const int c = peek();
  switch (c) {
    case -1: return Err{fault("EOF while parsing a value")};
    case 'n': return literal("null", Node{});
    case 't': {
      Node n;
      n.kind = Node::Kind::boolean;
      n.boolean = true;
      return literal("true", std::move(n));
    }
    case 'f': {
      Node n;
      n.kind = Node::Kind::boolean;
      return literal("false", std::move(n));
    }
    case '"': {
      advance();
      auto s = string_body();
      if (!s) return Err{std::move(s).error()};
      Node n;
      n.kind = Node::Kind::string;
      n.text = std::move(s).value();
      return n;
    }
    case '[':
    case '{':
      // Checked before the bracket is consumed and before any recursion, so the fault points at
      // the bracket that goes too deep.
      if (depth > kMaxDepth) return Err{fault("recursion limit exceeded")};
      advance();
      return c == '[' ? array(depth) : object(depth);
    default:
      if (c == '-' || is_digit(c)) return number();
      return Err{fault("expected value")};
  }
}

// Takes the finished node and returns it once the word matches. It does not look past the word: in
// "nullx" the x is left for the next step, which finds neither a comma, a closing bracket nor the
// end.
Result<Node, std::string> Reader::literal(std::string_view word, Node node) {
  for (char expected : word) {
    if (at_ >= text_.size()) return Err{fault("EOF while parsing a value")};
    if (text_[at_] != expected) return Err{fault("expected ident")};
    ++at_;
  }
  return node;
}

// Walks the JSON grammar first and converts afterwards, because from_chars has a different grammar
// and would accept forms such as "01".
Result<Node, std::string> Reader::number() {
  const std::size_t start = at_;
  const auto cur = [&]() -> int { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; };
  const bool negative = cur() == '-';
  if (negative) ++at_;
  if (!is_digit(cur())) return Err{fault("invalid number")};
  if (cur() == '0') {
    ++at_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is a fault at the 1.
    if (is_digit(cur())) return Err{fault("invalid number")};
  } else {
    while (is_digit(cur())) ++at_;
  }
  bool integral = true;
  if (cur() == '.') {
    integral = false;
    ++at_;
    if (!is_digit(cur())) return Err{fault("invalid number")};
    while (is_digit(cur())) ++at_;
  }
  if (cur() == 'e' || cur() == 'E') {
    integral = false;
    ++at_;
    if (cur() == '+' || cur() == '-') ++at_;
    if (!is_digit(cur())) return Err{fault("invalid number")};
    while (is_digit(cur())) ++at_;
  }
  const std::string_view digits = text_.substr(start, at_ - start);
  Node n;
  if (integral) {
    if (!negative) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // Up to 18446744073709551615 the value stays exact; one more fails here and falls through to
      // the double below.
      if (r.ec == std::errc()) {
        n.kind = Node::Kind::unsigned_integer;
        n.unsigned_value = v;
        return n;
      }
    } else {
      std::int64_t v = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (r.ec == std::errc()) {
        // "-0" becomes the unsigned 0, so that a negative_integer node is below zero whenever this
        // reader makes it. "-0.0" takes the floating path and keeps its sign.
        if (v == 0) {
          n.kind = Node::Kind::unsigned_integer;
        } else {
          n.kind = Node::Kind::negative_integer;
          n.negative_value = v;
        }
        return n;
      }
    }
  }
  // A fraction, an exponent, or an integer beyond 64 bits: a floating-point number. Read
  // without the C locale, which GTK takes from the environment ("123.45" is 123 under a
  // comma locale for strtod).
  double d = 0;
  // The sign is left out here and put back at the end, so a zero set for an underflow gets it too:
  // "-1e-400" becomes -0.0.
  const char* first = digits.data() + (negative ? 1 : 0);
  const auto r = std::from_chars(first, digits.data() + digits.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars gives the same error for too large and too small. "1e400" estimates to 400 and is
    // refused, "1e-400" to -400 and becomes zero.
    if (magnitude_exponent(digits) > 0) return Err{fault("number out of range")};
    d = 0;  // below the smallest double: zero, as strtod gave
  } else if (r.ec != std::errc()) {
    return Err{fault("invalid number")};
  }
  if (negative) d = -d;
  n.kind = Node::Kind::floating;
  n.floating_value = d;
  return n;
}

// Starts just after the opening quote and ends just after the closing one. Bytes from 0x80 up are
// copied unchecked, so the result is valid UTF-8 only if the input was.
Result<std::string, std::string> Reader::string_body() {
  std::string out;
  // Reads exactly four hex digits; at a wrong one at_ stays on it, so that the fault names that
  // byte.
  const auto hex4 = [&](char32_t& cp) -> Result<void, std::string> {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_ >= text_.size()) return Err{fault("EOF while parsing a string")};
      const char h = text_[at_];
      int v = -1;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      if (v < 0) return Err{fault("invalid escape")};
      cp = cp * 16 + static_cast<char32_t>(v);
      ++at_;
    }
    return {};
  };
  for (;;) {
    if (at_ >= text_.size()) return Err{fault("EOF while parsing a string")};
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      ++at_;
      return out;
    }
    if (c < 0x20) return Err{fault("control character (\\u0000-\\u001F) found while parsing a string")};
    if (c != '\\') {
      // Copy a run of plain bytes at once.
      std::size_t end = at_ + 1;
      while (end < text_.size()) {
        const auto d = static_cast<unsigned char>(text_[end]);
        if (d == '"' || d == '\\' || d < 0x20) break;
        ++end;
      }
      out.append(text_.substr(at_, end - at_));
      at_ = end;
      continue;
    }
    ++at_;
    if (at_ >= text_.size()) return Err{fault("EOF while parsing a string")};
    const char e = text_[at_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = 0;
        if (auto r = hex4(cp); !r) return Err{std::move(r).error()};
        // A low surrogate is valid only as the second half of a pair, which is read below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Err{fault("invalid unicode code point")};
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Both bytes must exist before they are looked at; the length test comes first for that
          // reason.
          if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u')
            return Err{fault("lone leading surrogate in hex escape")};
          at_ += 2;
          char32_t low = 0;
          if (auto r = hex4(low); !r) return Err{std::move(r).error()};
          if (low < 0xDC00 || low > 0xDFFF) return Err{fault("lone leading surrogate in hex escape")};
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // Steps back onto the escape letter, which was already consumed, so that the fault points
        // at it.
        --at_;
        return Err{fault("invalid escape")};
    }
  }
}

Result<std::string, std::string> Reader::key() {
  const int c = peek();
  if (c == -1) return Err{fault("EOF while parsing an object")};
  if (c != '"') return Err{fault("key must be a string")};
  advance();
  return string_body();
}

Result<void, std::string> Reader::colon() {
  const int c = peek();
  if (c == -1) return Err{fault("EOF while parsing an object")};
  if (c != ':') return Err{fault("expected `:`")};
  advance();
  return {};
}

Result<bool, std::string> Reader::after_element(char close, std::string_view eof) {
  int c = peek();
  if (c == -1) return Err{fault(eof)};
  if (c == close) {
    advance();
    return true;
  }
  if (c != ',') return Err{fault("expected `,` or `" + std::string(1, close) + "`")};
  advance();
  // At the end of the text this is -1 and false is returned; the value() or key() that follows
  // then reports the EOF.
  c = peek();
  if (c == close) return Err{fault("trailing comma")};
  return false;
}

Result<Node, std::string> Reader::array(int depth) {
  Node n;
  n.kind = Node::Kind::array;
  // The empty list is handled before the loop, since value() would refuse the bracket; after a
  // comma, after_element() has already ruled it out.
  if (peek() == ']') {
    advance();
    return n;
  }
  for (;;) {
    auto item = value(depth + 1);
    if (!item) return Err{std::move(item).error()};
    n.items.push_back(std::move(item).value());
    auto closed = after_element(']', "EOF while parsing a list");
    if (!closed) return Err{std::move(closed).error()};
    if (*closed) return n;
  }
}

Result<Node, std::string> Reader::object(int depth) {
  Node n;
  n.kind = Node::Kind::object;
  if (peek() == '}') {
    advance();
    return n;
  }
  for (;;) {
    auto key = this->key();
    if (!key) return Err{std::move(key).error()};
    if (auto colon = this->colon(); !colon) return Err{std::move(colon).error()};
    auto item = value(depth + 1);
    if (!item) return Err{std::move(item).error()};
    // Appended without comparing keys, which keeps repeats for the caller to judge.
    n.members.push_back(Member{std::move(key).value(), std::move(item).value()});
    auto closed = after_element('}', "EOF while parsing an object");
    if (!closed) return Err{std::move(closed).error()};
    if (*closed) return n;
  }
}

}  // namespace ondrix::ipc::wire
