/*
 * Checks the playlist text helpers through tables of input and exact expected result. Each loop
 * prints the row's text on failure, so a broken row can be found without a debugger. Attribute
 * lists and byte ranges go through their parsers directly, while addresses are resolved against a
 * base and come back as a result that is either a string or an error. The last test covers how
 * segment files and work folders are named on disk.
 */
#include "media/hls_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ondrix::hls_download {
namespace {

TEST(HlsAttributes, ReaderTable) {
  struct Case {
    std::string text;
    Attributes expected;
  };
  const std::vector<Case> cases{
      {R"(BANDWIDTH=1280000,RESOLUTION=1280x720,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="aac")",
       {{"BANDWIDTH", "1280000"}, {"RESOLUTION", "1280x720"}, {"CODECS", "avc1.4d401f,mp4a.40.2"}, {"AUDIO", "aac"}}},
      // Names are uppercased, values keep their case.
      {R"(method=AES-128,uri="Key.Bin")", {{"METHOD", "AES-128"}, {"URI", "Key.Bin"}}},
      // A quote counts only directly after "=": the value keeps the blank and both quotes.
      {R"( NAME = "x")", {{"NAME", R"( "x")"}}},
      // Two commas between attributes; a trailing name without "=" is dropped.
      {"A=1,,B=2,C", {{"A", "1"}, {"B", "2"}}},
      // An unclosed quote runs to the end of the line.
      {R"(URI="a,b,c)", {{"URI", "a,b,c"}}},
      // Blanks after a comma are dropped before the next name; values are not trimmed.
      {"A=1 ,  B= 2", {{"A", "1 "}, {"B", " 2"}}},
      // Duplicates are kept in order.
      {"TYPE=AUDIO,TYPE=VIDEO", {{"TYPE", "AUDIO"}, {"TYPE", "VIDEO"}}},
      {"", {}},
      {"no equals sign", {}},
      {R"(A="",B=)", {{"A", ""}, {"B", ""}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_attributes(c.text), c.expected) << c.text;
}

// Lookup compares names byte for byte: parsing has already turned type2 into TYPE2, so the caller
// must ask in upper case. A prefix such as TYP finds nothing, and of two TYPE entries the earlier
// one wins.
TEST(HlsAttributes, LookupTakesTheFirstExactName) {
  const Attributes a = parse_attributes("TYPE=AUDIO,TYPE=VIDEO,type2=x");
  EXPECT_EQ(find_attribute(a, "TYPE"), "AUDIO");
  EXPECT_EQ(find_attribute(a, "TYPE2"), "x");
  EXPECT_EQ(find_attribute(a, "type"), std::nullopt);
  EXPECT_EQ(find_attribute(a, "TYP"), std::nullopt);
}

TEST(HlsByteRange, ReaderTable) {
  struct Case {
    std::string text;
    // The end of the range before this one. It supplies the start only when the text has no "@":
    // "1024" with 5000 gives start 5000, while "500@1000" with 7 still starts at 1000.
    std::optional<std::uint64_t> previous_end;
    std::optional<ByteRange> expected;
  };
  const std::vector<Case> cases{
      {"1024", std::nullopt, ByteRange{0, 1024}},
      {"1024", 5000, ByteRange{5000, 1024}},
      {"500@1000", std::nullopt, ByteRange{1000, 500}},
      {"500@1000", 7, ByteRange{1000, 500}},
      {" +500 @ +1000 ", std::nullopt, ByteRange{1000, 500}},
      {"0@0", std::nullopt, ByteRange{0, 0}},
      {"18446744073709551615@18446744073709551615", std::nullopt,
       ByteRange{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}},
      {"18446744073709551616", std::nullopt, std::nullopt},  // overflow
      {"500@", std::nullopt, std::nullopt},
      {"@1000", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"5-", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"5@6@7", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byterange(c.text, c.previous_end), c.expected) << c.text;
}

TEST(HlsByteRange, EndSaturates) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ByteRange{1000, 500}.end()), 1500u);
  // Plain addition would wrap here: 2^64-2 plus 5 comes out as 3, an end far before the start. The
  // expected result is the largest value instead.
  EXPECT_EQ((ByteRange{std::numeric_limits<std::uint64_t>::max() - 1, 5}.end()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(HlsResolve, AgainstThePlaylistAddress) {
  // The query in the base matters: relative paths must drop it, and a reference that is only a
  // query replaces it but keeps index.m3u8.
  const std::string base = "https://cdn.example/v/hls/index.m3u8?token=1";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"seg0.ts", "https://cdn.example/v/hls/seg0.ts"},
      {"  seg0.ts\t", "https://cdn.example/v/hls/seg0.ts"},
      {"../720/a.m3u8", "https://cdn.example/v/720/a.m3u8"},
      {"/root.ts", "https://cdn.example/root.ts"},
      {"//other.example/x.ts", "https://other.example/x.ts"},
      {"http://abs.example/A.ts?q=1", "http://abs.example/A.ts?q=1"},
      {"?token=2", "https://cdn.example/v/hls/index.m3u8?token=2"},
      {"seg 1.ts", "https://cdn.example/v/hls/seg%201.ts"},
  };
  for (const auto& c : cases) {
    auto r = resolve_uri(base, c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(HlsResolve, FailureCarriesTheTextAsWritten) {
  for (const std::string text : {" http://[::1/x ", "http://a:99999/", "https://exa mple.com/"}) {
    auto r = resolve_uri("http://h.example/p.m3u8", text);
    ASSERT_FALSE(r.ok()) << text;
    // The error holds the input untouched, including the blanks around the first text, although
    // resolving ignores outer blanks.
    EXPECT_EQ(r.error(), PlaylistError::bad_uri(text));
  }
}

TEST(HlsFiles, SegmentPathAndWorkFolder) {
  const std::filesystem::path w = "/v/clip.mp4.ondrix-hls";
  // Six digits is a minimum width, not a limit: 7 is padded to 000007, and 1234567 keeps all seven
  // digits.
  EXPECT_EQ(segment_path(w, 0), w / "000000.seg");
  EXPECT_EQ(segment_path(w, 7), w / "000007.seg");
  EXPECT_EQ(segment_path(w, 123456), w / "123456.seg");
  EXPECT_EQ(segment_path(w, 1234567), w / "1234567.seg");
  EXPECT_EQ(work_folder("/v/clip.mp4", ".ondrix-hls"), std::filesystem::path("/v/clip.mp4.ondrix-hls"));
  EXPECT_EQ(work_folder("/v/clip", ".ondrix-mux"), std::filesystem::path("/v/clip.ondrix-mux"));
}

}  // namespace
}  // namespace ondrix::hls_download
