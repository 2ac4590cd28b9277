/*
 * Checks the parsing of HTTP header values, numbers and percent escapes, and the file name drawn
 * from a Content-Disposition value. Tables pair an input with its expected result, std::nullopt
 * standing for a refused one, and the failing input is printed on a mismatch. The tests share no
 * state, so they can run in any order.
 */
#include "engine/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "engine/disposition.hpp"

namespace ondrix::http {
namespace {

// An empty expected means the value is refused as a whole. That differs from an answer whose total
// is empty, which is what '*' gives.
struct RangeCase {
  std::string value;
  std::optional<RangeAnswer> expected;
};

// The answer keeps the start and the total but not the end, so "bytes   7-/300" is accepted
// without one and gives 7 and 300. The unit must be lower-case "bytes" followed by a blank. A
// total of 2^64-1 still fits; one more is refused, not wrapped.
TEST(ContentRange, ReadsStartAndTotal) {
  const RangeCase cases[] = {
      {"bytes 0-99/1000", RangeAnswer{0, 1000}},
      {"bytes 0-99/*", RangeAnswer{0, std::nullopt}},
      {"bytes   7-/300", RangeAnswer{7, 300}},
      {"bytes +3-9/10", RangeAnswer{3, 10}},
      {"  bytes 5-9/10  ", RangeAnswer{5, 10}},
      {"bytes 0-1/18446744073709551615", RangeAnswer{0, 18446744073709551615ull}},
      {"bytes=0-99/1000", std::nullopt},
      {"Bytes 0-99/1000", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes -5/100", std::nullopt},
      {"bytes 0-99/abc", std::nullopt},
      {"bytes 0-99/18446744073709551616", std::nullopt},
      {"bytes */0", std::nullopt},
      {"byte", std::nullopt},
      {"bytes 0-99/1000\x80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_range(c.value), c.expected) << "value: " << c.value;
    // Going through the headers must give the same answer as the bare parser, refusals included.
    // The lower-case name here and the capitalised one in the next test must both be found.
    EXPECT_EQ(content_range(Headers{{"content-range", c.value}}), c.expected) << "value: " << c.value;
  }
}

TEST(ContentRange, UsesTheFirstValueAndNeedsTheHeader) {
  EXPECT_EQ(content_range(Headers{}), std::nullopt);
  EXPECT_EQ(content_range(Headers{{"Content-Type", "x"}, {"Content-Range", "bytes 1-2/3"},
                                  {"Content-Range", "bytes 0-2/3"}}),
            (RangeAnswer{1, 3}));
  // The end has its own reader. It needs no known total, but a missing end gives nothing, although
  // content_range accepts such a value.
  EXPECT_EQ(content_range_last(Headers{{"Content-Range", "bytes 0-99/*"}}), 99u);
  EXPECT_EQ(content_range_last(Headers{{"Content-Range", "bytes 0-/*"}}), std::nullopt);
}

// The whole string must be decimal digits after at most one '+'. Leading zeros are harmless,
// blanks are not skipped, and 2^64 gives nullopt where plain arithmetic would wrap to 0.
TEST(ParseU64, Table) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_u64(input), expected) << "input: " << input;
}

// Quotes are stripped from both ends however many there are, paired or not, and inner ones stay. A
// string of nothing but quotes becomes empty.
TEST(TrimQuotes, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\"b\"", "a\"b"}, {"\"\"\"", ""}, {"", ""}, {"abc", "abc"}, {"\"\"x\"\"\"", "x"}, {"a\"", "a"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_quotes(input), expected) << "input: " << input;
}

// An escape needs two hex digits, in either case; otherwise its '%' stays as text. In "%%41" the
// first '%' is kept and "%41" becomes 'A'. The decoded bytes must form UTF-8, so a lone FF turns
// into U+FFFD. '+' is not a space here.
TEST(PercentDecode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a+b", "a+b"},
      {"r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << "input: " << input;
}

// Names match without regard to case and the first value wins. A tab is allowed, while another
// control character or a non-ASCII byte makes the whole value unavailable.
TEST(HeaderText, FirstValueWhenVisibleAscii) {
  const Headers headers{{"ETag", "\"v1\""}, {"etag", "\"v2\""}, {"X-Bin", "caf\xC3\xA9"}, {"X-Tab", "a\tb"},
                        {"X-Ctl", "a\x01"}};
  EXPECT_EQ(header_text(headers, "etag"), "\"v1\"");
  EXPECT_EQ(header_text(headers, "x-bin"), std::nullopt);
  EXPECT_EQ(header_text(headers, "X-Tab"), "a\tb");
  EXPECT_EQ(header_text(headers, "X-Ctl"), std::nullopt);
  EXPECT_EQ(header_text(headers, "Last-Modified"), std::nullopt);
}

}  // namespace
}  // namespace ondrix::http

namespace ondrix::download {
namespace {

// filename* names in the charset they declare: ISO-8859-1 byte by byte, anything else as
// UTF-8 (invalid bytes become U+FFFD).
TEST(DispositionName, DecodesTheDeclaredCharset) {
  // E9 is é in ISO-8859-1 and becomes C3 A9, but alone it is invalid UTF-8. The charset name
  // ignores case and the language between the quotes is dropped. With a single quote mark there is
  // no charset prefix, so that text stays in the name.
  const std::pair<std::string, std::string> cases[] = {
      {"attachment; filename*=ISO-8859-1''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=iso-8859-1'fr'%C9t%E9%20%FF.txt", "\xC3\x89t\xC3\xA9 \xC3\xBF.txt"},
      {"attachment; filename*=\"ISO-8859-1''na%EFve.txt\"", "na\xC3\xAFve.txt"},
      {"attachment; filename*=ISO-8859-1''plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=UTF-8''%E9t%E9.txt", "\xEF\xBF\xBDt\xEF\xBF\xBD.txt"},
      {"attachment; filename*=windows-1252''%E9.txt", "\xEF\xBF\xBD.txt"},
      {"attachment; filename*=%E9.txt", "\xEF\xBF\xBD.txt"},  // no charset: as UTF-8
      {"attachment; filename*=ISO-8859-1'%E9.txt", "ISO-8859-1'\xEF\xBF\xBD.txt"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(name_from_disposition(value), expected) << value;
}

// A quoted value is read to its closing quote, escapes undone, before parameters are
// split at ';'.
TEST(DispositionName, ReadsQuotedStringsWhole) {
  // filename* wins over filename whichever comes first. Text between a closing quote and the next
  // ';' is ignored. Percent escapes are decoded after the split, so %3B can put a ';' in the name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"attachment; filename=\"a;b.pdf\"", "a;b.pdf"},
      {"attachment; filename=\"x; y.txt\"; size=3", "x; y.txt"},
      {"attachment; filename=\"q\\\"uote.txt\"", "q\"uote.txt"},
      {"attachment; filename=\"back\\\\slash.txt\"", "back\\slash.txt"},
      {"attachment; filename=\"a.txt\"junk; filename*=UTF-8''b%20c.txt", "b c.txt"},
      {"attachment; filename=\"x;filename*=UTF-8''evil.txt\"", "x;filename*=UTF-8''evil.txt"},
      {"attachment; filename=\"open; size=3", "open"},  // never closed: a token up to ';'
      {"attachment; filename=plain.txt; size=3", "plain.txt"},
      {"attachment; filename*=\"UTF-8''a%3Bb.txt\"; filename=\"z.txt\"", "a;b.txt"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(name_from_disposition(value), expected) << value;
}

}  // namespace
}  // namespace ondrix::download
