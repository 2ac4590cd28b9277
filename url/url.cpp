// The WHATWG URL parser: percent-encoding, the host parsers, the basic parser's state
// machine and the Url accessors. Past 800 lines on purpose: one state machine and the
// helpers only it calls, in the standard's order so the two read side by side.
#include "url/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>

namespace ondrix::url {
namespace {

// Sits outside 0 to 255, the values the at() helpers give for real bytes, so end of input can pass
// through the same comparisons as a byte. The character tests below take int for this reason and
// answer false for it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first. Setting bit 0x20 folds upper case to lower: 'F' is
// 0x46, becomes 0x66 ('f'), and gives 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

Err<ParseError> fail(std::string reason) { return Err{ParseError{std::move(reason)}}; }

// --- Percent-encode sets -------------------------------------------------
// Each set includes the previous one; every byte >= 0x80 (the UTF-8 form of
// a non-ASCII code point) is in all of them.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// special_query and path build on query, and userinfo builds on path. The fragment set stands
// apart: it has the backtick, which query lacks, but not '#', so a second '#' stays literal inside
// a fragment. '%' is in no set, which lets escapes already present in the input pass through
// without being encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Works on single bytes, so a multi-byte UTF-8 character comes out as one escape per byte: "é"
// (0xC3 0xA9) becomes "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "100%" and "%zz" come
    // through unchanged. The output may hold arbitrary bytes, NUL included, which is why
    // parse_host passes it on through utf8_lossy and the forbidden code point checks.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// UTF-8 decoding that replaces each maximal invalid subpart with U+FFFD, so
// any byte string becomes the scalar-value string the algorithms expect.
std::string utf8_lossy(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int needed = 0;
    // The narrowed bounds apply to the first continuation byte only and are widened again after
    // it. They shut out overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED) and values
    // above U+10FFFF (after 0xF4). Lead bytes 0xC0, 0xC1 and 0xF5 upwards match no branch and are
    // replaced one by one.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (int k = 0; k < needed; ++k, ++j) {
      if (j >= in.size()) { valid = false; break; }
      const auto cb = static_cast<unsigned char>(in[j]);
      if (cb < lower || cb > upper) { valid = false; break; }
      lower = 0x80;
      upper = 0xBF;
    }
    if (valid) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;  // the bytes read so far form the invalid subpart
    }
    // On failure j rests on the offending byte, which is not consumed and gets decoded afresh. E2
    // 82 41 thus gives one U+FFFD followed by 'A', so a truncated sequence does not swallow the
    // character after it.
    i = j;
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// --- Hosts -----------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque-host check: '%' is refused too. Domains are percent-decoded before they
// are tested, so a '%' still there came from a malformed or doubly encoded escape.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Reads one IPv4 part ("0x1F", "017", "31"). nullopt on failure; values are
// clamped just above 2^32 so that any oversize part still fails the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  // Only a bare prefix gets here, and it counts as zero: "0x" is 0. A lone "0" is too short for
  // either prefix branch and is read as decimal.
  if (in.empty()) return 0;
  // Clamping after each digit also keeps the arithmetic from wrapping: the largest intermediate is
  // about 16 times 2^32, far inside 64 bits, however many digits the part has.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char ch : in) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && is_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// Returns at least one part, so callers may use back() without a check: "" gives one empty part,
// and "a." gives "a" and an empty one. The views point into the argument and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is numeric must be an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric. If the label before it is
  // empty as well, as in "a..", the answer is false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // All-digit labels count even when they are not valid numbers. "09" fails as octal, yet
  // returning true here sends the host to parse_ipv4, which refuses it, rather than letting it
  // pass as a name. The call below adds the hexadecimal forms, such as "0x7f".
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, ParseError> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  // The last part fills all the bytes the earlier parts leave over. With four parts the limit is
  // 2^8, with two it is 2^24, with one it is 2^32. "127.1" therefore passes, and the loop below
  // adds 127 << 24 to 1, giving 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. piece_index is the next of the eight 16-bit pieces to fill,
// and compress is the index just after a "::", or -1 while none has been seen. Pieces after the
// "::" are first stored directly behind it and moved to the end once their number is known.
Result<Ipv6, ParseError> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto invalid = [] { return fail("invalid IPv6 address"); };

  if (at(0) == ':') {
    if (at(1) != ':') return invalid();
    pointer = 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    // Guards the array writes below: any further input once eight pieces are filled is an error.
    if (piece_index == 8) return invalid();
    if (at(pointer) == ':') {
      // A second "::" would leave the lengths of both gaps ambiguous, so only one is accepted.
      if (compress != -1) return invalid();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits. A fifth is neither '.' nor ':', so it falls into the error branch
    // below and "12345::" is refused.
    while (length < 4 && is_hex(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return invalid();
      // The digits just read as hexadecimal were really the first decimal part of an embedded IPv4
      // address. Step back over them and read them again as decimal.
      pointer -= length;
      // The dotted form fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        if (!is_digit(at(pointer))) return invalid();
        while (is_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid();
          ++pointer;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single ':' must be followed by another piece, so "1:" is invalid. A closing "::" is
      // still fine, because its second colon is handled at the top of the loop.
      if (at(pointer) == kEof) return invalid();
    } else if (at(pointer) != kEof) {
      return invalid();
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces stored after the "::" to the end, last one first, leaving zeros in the gap.
    // For "1::2" compress is 2 and piece_index is 3, so swaps is 1: piece 2 changes places with
    // piece 7, giving 1, six zeros and 2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  // Starting at 1 means a lone zero piece is not compressed, and the strict comparison below keeps
  // the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const auto piece = address[static_cast<std::size_t>(i)];
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A piece before the gap has already written its own ':', so one more completes the "::". At
      // the very start nothing has been written yet and both are needed: 1, six zeros, 2 gives
      // "[1::2]", seven zeros and 1 gives "[::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so a zero piece outside the compressed run
      // prints as "0".
      if (digit || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The string comes from libidn2's allocator, so it has to go back through idn2_free rather than
// delete or free.
struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII through libidn2 (non-transitional, NFC input, no STD3
// rules). Pure-ASCII domains without A-labels skip it: there the mapping
// is exactly ASCII lower-casing.
Result<std::string, ParseError> domain_to_ascii(const std::string& domain) {
  bool needs_idna = !is_ascii(domain);
  if (!needs_idna) {
    for (auto label : split_dots(domain)) {
      // An "xn--" label is plain ASCII but claims to be Punycode, so the library has to check it.
      // Lower-casing alone would let malformed labels through.
      if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) needs_idna = true;
    }
  }
  std::string result;
  if (!needs_idna) {
    result = domain;
    std::transform(result.begin(), result.end(), result.begin(), to_lower);
  } else {
    // ASCII forbidden code points survive the mapping unchanged, so refusing
    // them here is the same as refusing them afterwards, and it keeps an
    // embedded NUL from silently cutting the C string short.
    for (char c : domain) {
      if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
        return fail("forbidden code point in host");
      }
    }
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, Idn2Free> owned(out);
    if (rc != IDN2_OK || !out) return fail(std::string("invalid international domain name: ") + idn2_strerror(rc));
    result = out;
  }
  if (result.empty()) return fail("empty host");
  return result;
}

Result<std::string, ParseError> parse_opaque_host(std::string_view in) {
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_code_point(c)) return fail("forbidden code point in host");
    append_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

// Returns the serialised host.
Result<std::string, ParseError> parse_host(std::string_view in, bool is_opaque) {
  // Brackets are looked at before is_opaque, so IPv6 literals work for every scheme and are
  // written back in one canonical form.
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return fail("unclosed IPv6 address");
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return Err{std::move(address).error()};
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(in);
  // Decoding comes before the domain checks so that escapes cannot hide anything from them:
  // "%41.com" becomes "a.com", while "a%2Fb" turns into "a/b" and is refused below.
  const std::string domain = utf8_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // For plain ASCII domains this is the only check for forbidden code points. For the others it
  // catches those that the mapping itself may have produced.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("forbidden code point in host");
  }
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return Err{std::move(ipv4).error()};
    return serialize_ipv4(*ipv4);
  }
  return ascii;
}

// --- Schemes and paths -------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  // A drive letter counts only if it is the whole first segment: "C:/x" and "C|" do, "C:x" does
  // not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// --- The basic parser ---------------------------------------------------------

class Parser {
 public:
  // The base is borrowed, may be null, and must stay alive until run() returns. run() moves the
  // result out of the parser, so call it only once on each object.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url, ParseError> run();

 private:
  // Each pass of run() hands one position to one state. A state that looks at a byte without
  // consuming it steps the pointer back by one, so that the loop's increment shows the same byte
  // to the next state.
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // The cast matters: where char is signed, a raw 0xFF byte would otherwise compare equal to kEof
  // and end the parse early.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining_from(std::size_t i) const {
    return i < in_.size() ? std::string_view(in_).substr(i) : std::string_view();
  }
  // Depends on url_.scheme_, so any state that asks must have the scheme set first. The relative
  // state copies it from the base before anything else for this reason.
  bool special() const { return is_special_scheme(url_.scheme_); }
  // The code points that end the authority, host, port and path states.
  bool ends_component(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copy_authority_from_base() {
    // Callers reach this only with a base present. The four parts travel together, since the
    // base's credentials and port belong to its host.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void copy_path_from_base() {
    url_.opaque_path_ = base_->opaque_path_;
    url_.opaque_ = base_->opaque_;
    url_.segments_ = base_->segments_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

Result<Url, ParseError> Parser::run() {
  State state = State::scheme_start;
  // Holds raw input bytes in the scheme, authority, host and port states, but bytes that are
  // already percent-encoded in the path state. Each state leaves it empty for the next one, except
  // where file_host hands over a drive letter.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // A '?' or '#' opens the query or the fragment; false for any other code point.
  const auto open_query_or_fragment = [&](int ch) {
    if (ch == '?') {
      url_.query_.emplace();
      state = State::query;
    } else if (ch == '#') {
      url_.fragment_.emplace();
      state = State::fragment;
    } else {
      return false;
    }
    return true;
  };

  // The pointer may step back before 0 ("start over"), so it is signed.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const auto p = static_cast<std::size_t>(pointer);
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme had no ':' after it, as in "foo/bar". The loop's increment
          // turns -1 into 0, and the whole input is read again as a relative address.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path, such as "mailto:a", has no segments to resolve against. Only
        // a fragment can be put on it: "#x" gives "mailto:a#x".
        if (!base_ || (base_->opaque_path_ && c != '#')) return fail("relative address without a usable base");
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          copy_path_from_base();
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          copy_path_from_base();
          // The base's query survives only if the input is empty or starts with '#'. A '?'
          // replaces it with a new empty one, and a path drops it below.
          url_.query_ = base_->query_;
          if (!open_query_or_fragment(c) && c != kEof) {
            url_.query_.reset();
            // The base's last segment gives way to the new path: "d" against "/a/b/c" leaves a and
            // b, and the result is "/a/b/d".
            shorten_path();
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' separates name from password. The flag outlives the buffer, so
            // later colons, even those after another '@', are encoded as part of the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_component(c)) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host: {
        // The colons inside an IPv6 literal belong to the host, so only one outside the brackets
        // starts a port.
        const bool port_follows = c == ':' && !inside_brackets;
        if (port_follows || ends_component(c)) {
          if (!port_follows) --pointer;
          if ((port_follows || special()) && buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return Err{std::move(host).error()};
          url_.host_ = std::move(*host);
          buffer.clear();
          state = port_follows ? State::port : State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      }

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_component(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after every digit keeps the sum from overflowing on long input. Leading
              // zeros do no harm: "00080" is 80.
              if (port > 65535) return fail("invalid port");
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) {
              url_.port_.reset();
            } else {
              url_.port_ = value;
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return fail("invalid port");
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          copy_path_from_base();
          url_.query_ = base_->query_;
          if (!open_query_or_fragment(c) && c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(remaining_from(p)) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0])) {
              url_.segments_.push_back(base_->segments_[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_.emplace();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return Err{std::move(host).error()};
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (!open_query_or_fragment(c) && c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (ends_component(c)) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end leaves a trailing slash behind: "/a/b/.." becomes "/a/" and
            // "/a/." becomes "/a/". With a slash after it, the next segment supplies that.
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.segments_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer)) {
              // "C|" is stored as "C:", the only form shorten_path and the base's drive check
              // recognise.
              buffer[1] = ':';
            }
            url_.segments_.push_back(std::move(buffer));
          }
          // The buffer may have been moved from just above, so it is cleared to a known state
          // before the next segment.
          buffer.clear();
          // A slash or end of input matches neither branch and leaves the state as it is, ready
          // for the next segment.
          open_query_or_fragment(c);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (!open_query_or_fragment(c) && c != kEof) {
          append_encoded(url_.opaque_, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url_.query_, static_cast<unsigned char>(c),
                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // Tested after the state has run, so each state sees kEof once. A state that stepped back at
    // the end sits below the size here, and the loop goes round again for its successor. Empty
    // input relies on this too.
    if (pointer >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

// --- Url ------------------------------------------------------------------------

std::string Url::host() const {
  if (!host_) return {};
  std::string out = *host_;
  // A port is present only if it differs from the scheme's default, because the parser drops the
  // others.
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // The slash goes before each segment, so no segments give "", while one empty segment gives "/".
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

// The view points into this object and is valid only while the Url lives and its query is
// unchanged.
std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}
std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "//x" in the path from reading back as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

namespace {
// With credentials but an empty host, or in a file address, the text from href() could not be
// parsed again: the authority state refuses the first, and file_host reads '@' as part of the
// host.
bool cannot_have_credentials(const std::optional<std::string>& host, std::string_view scheme) {
  return !host || host->empty() || scheme == "file";
}

// '@', ':' and '/' are escaped so that the value cannot end the user info early: "p@s:" becomes
// "p%40s%3A". A '%' is left alone, so a value that already holds escapes keeps them.
std::string encode_userinfo(std::string_view value) {
  const std::string text = utf8_lossy(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), EncodeSet::userinfo);
  return out;
}
}  // namespace

// On refusal the address stays unchanged. The value is raw text rather than a piece of an address,
// so a ':' in it does not start a password.
bool Url::set_username(std::string_view value) {
  if (cannot_have_credentials(host_, scheme_)) return false;
  username_ = encode_userinfo(value);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (cannot_have_credentials(host_, scheme_)) return false;
  password_ = encode_userinfo(value);
  return true;
}

namespace {
// Unlike is_special_scheme this leaves out "file", whose addresses therefore have the origin
// "null".
bool has_tuple_origin(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}
}  // namespace

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!has_tuple_origin(scheme_)) return "null";
  return scheme_ + "://" + host();
}

Url Url::without_fragment() const {
  Url copy = *this;
  // The fragment becomes absent rather than empty, so href() writes no trailing '#'.
  copy.fragment_.reset();
  return copy;
}

Result<Url, ParseError> parse(std::string_view input, const Url* base) {
  // Trim C0 controls and spaces, then drop tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // The base is needed only during this call, since the parts taken from it are copied into the
  // result.
  return Parser(utf8_lossy(cleaned), base).run();
}

Result<Url, ParseError> parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  // An invalid base is an error even if the input is absolute and would not have needed it.
  if (!parsed_base) return Err{ParseError{"invalid base address: " + parsed_base.error().reason}};
  return parse(input, &*parsed_base);
}

// "null" stands for an origin that matches nothing, so an address with that origin is not even of
// the same origin as itself: two equal file addresses give false.
bool same_origin(const Url& a, const Url& b) {
  const auto origin_a = a.origin();
  return origin_a != "null" && origin_a == b.origin();
}

}  // namespace ondrix::url
