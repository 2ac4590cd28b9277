/*
 * Checks the text helpers byte by byte: UTF-8 validation and lossy decoding, Unicode trimming, and
 * case handling limited to ASCII.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace ondrix::text {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // U+FFFD in UTF-8. A cut-off but well-begun sequence gives one (E2 82), while ED A0 80 gives
  // three, because A0 may not follow ED and each byte is then rejected alone.
  const std::string r = "\xEF\xBF\xBD";
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xFFb" would be read as one escape.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                   // overlong '/'
      {"\xED\xA0\x80", false, r + r + r},           // surrogate half
      {"\xF4\x90\x80\x80", false, r + r + r + r},   // past U+10FFFF
      {"\xE2\x82", false, r},                       // truncated: one maximal subpart
      {"\xE2\x82x", false, r + "x"},
      {"\xF0\x9F\x98", false, r},
      {std::string("\0", 1), true, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(decode_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r x \v\f", "x"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},       // NBSP, ideographic space
      {"\xE2\x80\x83" "a\xE2\x80\xA8", "a"},      // em space, line separator
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},  // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
}

TEST(Ascii, CaseHelpers) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(iequals_ascii("ETag", "etag"));
  EXPECT_FALSE(iequals_ascii("ETag", "etags"));
  // These are É and é: letters outside ASCII are compared as bytes, so their case still counts.
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace ondrix::text
