#include "media/ytdlp_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace ondrix::ytdlp {
namespace {

using ::testing::HasSubstr;

Format read_one(const std::string& format_json) {
  auto info = read_info(R"({"formats":[)" + format_json + "]}");
  EXPECT_TRUE(info) << (info ? "" : info.error());
  if (!info || info->formats.size() != 1) return {};
  return info->formats[0];
}

TEST(ExtractorInfo, BareFormatHasOnlyItsId) {
  Format expected;
  expected.format_id = "18";
  EXPECT_EQ(read_one(R"({"format_id":"18"})"), expected);
}

TEST(ExtractorInfo, EveryFormatFieldIsRead) {
  const Format f = read_one(R"({"format_id":"137","url":"https://cdn.test/v","ext":"mp4","vcodec":"avc1",
    "acodec":"none","height":1080,"tbr":1500,"filesize":18446744073709551615,"filesize_approx":12,
    "protocol":"https","has_drm":false,"audio_channels":2,
    "http_headers":{"User-Agent":"UA","Accept":"*/*"},"fragments":[{"url":"x"}]})");
  EXPECT_EQ(f.format_id, "137");
  EXPECT_EQ(f.url, "https://cdn.test/v");
  EXPECT_EQ(f.ext, "mp4");
  EXPECT_EQ(f.vcodec, "avc1");
  EXPECT_EQ(f.acodec, "none");
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.tbr, 1500.0);
  EXPECT_EQ(f.filesize, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(f.filesize_approx, 12u);
  EXPECT_EQ(f.protocol, "https");
  EXPECT_EQ(f.has_drm, false);
  EXPECT_EQ(f.audio_channels, 2u);
  // Ordered by name, whatever the document's order.
  const std::map<std::string, std::string> headers{{"Accept", "*/*"}, {"User-Agent", "UA"}};
  EXPECT_EQ(f.http_headers, headers);
  EXPECT_EQ(f.http_headers.begin()->first, "Accept");
}

TEST(ExtractorInfo, NullScalarsAreNoValue) {
  const Format f = read_one(R"({"format_id":"1","url":null,"height":null,"tbr":null,"filesize":null,
    "has_drm":null,"audio_channels":null})");
  EXPECT_FALSE(f.url);
  EXPECT_FALSE(f.height);
  EXPECT_FALSE(f.tbr);
  EXPECT_FALSE(f.filesize);
  EXPECT_FALSE(f.has_drm);
}

TEST(ExtractorInfo, CodecsNoneAndUnknown) {
  // "none" says the stream is absent; a missing or null codec is one the extractor could
  // not tell, as for a plain <video src> page.
  struct Case {
    const char* format;
    std::optional<std::string> vcodec;
    std::optional<std::string> acodec;
  };
  const std::vector<Case> cases = {
      {R"({"format_id":"0"})", std::nullopt, std::nullopt},
      {R"({"format_id":"0","vcodec":null})", std::nullopt, std::nullopt},
      {R"({"format_id":"0","vcodec":null,"acodec":null})", std::nullopt, std::nullopt},
      {R"({"format_id":"0","vcodec":"none","acodec":"mp4a.40.2"})", "none", "mp4a.40.2"},
      {R"({"format_id":"0","vcodec":"avc1","acodec":"none"})", "avc1", "none"},
      {R"({"format_id":"0","acodec":"none"})", std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    const Format f = read_one(c.format);
    EXPECT_EQ(f.vcodec, c.vcodec) << c.format;
    EXPECT_EQ(f.acodec, c.acodec) << c.format;
  }
  // The document the extractor writes for a page with one <video src>: its other keys
  // ("video_ext", "audio_ext": "none", "resolution": null...) are not the codecs.
  auto info = read_info(
      R"J({"title":"Plain clip (1)","_type":"video","formats":[{"url":"http://127.0.0.1:8/clip.mp4",
    "vcodec":null,"ext":"mp4","http_headers":{"Referer":"http://127.0.0.1:8/page.html"},"protocol":"http",
    "resolution":null,"dynamic_range":"SDR","aspect_ratio":null,"video_ext":"mp4","audio_ext":"none",
    "format_id":"0","format":"0 - unknown"}]})J");
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->formats.size(), 1u);
  EXPECT_FALSE(info->formats[0].vcodec);
  EXPECT_FALSE(info->formats[0].acodec);
  EXPECT_EQ(info->formats[0].protocol, "http");
}

TEST(ExtractorInfo, MaybeProtectedReadsAsProtected) {
  // The extractor writes "maybe" when it cannot tell; the page must still be readable.
  EXPECT_EQ(read_one(R"({"format_id":"1","has_drm":"maybe"})").has_drm, true);
  EXPECT_EQ(read_one(R"({"format_id":"1","has_drm":true})").has_drm, true);
}

TEST(ExtractorInfo, InfoFields) {
  auto info = read_info(R"({"id":"x","title":"Clip \u00e9","_type":"video","is_live":false,
    "thumbnails":[{"a":{"b":[[[{"c":null}]]]}}],"formats":[{"format_id":"a"},["b","https://x"]]})"
                        "\n");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "Clip \xc3\xa9");
  EXPECT_EQ(info->type, "video");
  EXPECT_EQ(info->is_live, false);
  ASSERT_EQ(info->formats.size(), 2u);
  EXPECT_EQ(info->formats[1].format_id, "b");
  EXPECT_EQ(info->formats[1].url, "https://x");
}

TEST(ExtractorInfo, AbsentFormatsIsEmpty) {
  auto info = read_info(R"({"title":"t"})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->formats.empty());
  EXPECT_FALSE(info->is_live);
}

TEST(ExtractorInfo, PositionalForm) {
  auto info = read_info(R"(["T", "playlist", true, [["7", null, "webm"]]])");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "T");
  EXPECT_EQ(info->type, "playlist");
  EXPECT_EQ(info->is_live, true);
  ASSERT_EQ(info->formats.size(), 1u);
  EXPECT_EQ(info->formats[0].ext, "webm");
  EXPECT_TRUE(read_info("[]"));
}

struct Refused {
  const char* document;
  const char* fault;  // a part of the description
};

TEST(ExtractorInfo, FaultsFailTheWholeDocument) {
  const Refused cases[] = {
      Refused{R"({"formats":[{"url":"https://x"}]})", "missing field `format_id`"},
      Refused{R"({"formats":[{"format_id":null}]})", "format_id"},
      Refused{R"({"formats":[{"format_id":18}]})", "format_id"},
      Refused{R"({"formats":[{"format_id":"1","has_drm":"yes"}]})", "has_drm"},
      Refused{R"({"formats":[{"format_id":"1","filesize":1.5e6}]})", "filesize"},
      Refused{R"({"formats":[{"format_id":"1","filesize":1500000.0}]})", "filesize"},
      Refused{R"({"formats":[{"format_id":"1","filesize":-1}]})", "filesize"},
      Refused{R"({"formats":[{"format_id":"1","filesize":18446744073709551616}]})", "filesize"},
      Refused{R"({"formats":[{"format_id":"1","height":4294967296}]})", "height"},
      Refused{R"({"formats":[{"format_id":"1","audio_channels":-2}]})", "audio_channels"},
      Refused{R"({"formats":[{"format_id":"1","tbr":"1500"}]})", "tbr"},
      Refused{R"({"formats":[{"format_id":"1","http_headers":null}]})", "http_headers"},
      Refused{R"({"formats":[{"format_id":"1","http_headers":{"A":1}}]})", "http_headers: A"},
      Refused{R"({"formats":[{"format_id":"1","http_headers":{"A":null}}]})", "http_headers: A"},
      Refused{R"({"formats":null})", "formats"},
      Refused{R"({"formats":{}})", "formats"},
      Refused{R"({"formats":[7]})", "formats: 0"},
      Refused{R"({"is_live":"maybe"})", "is_live"},
      Refused{R"({"title":5})", "title"},
      Refused{R"({"title":"a","title":"b"})", "duplicate field `title`"},
      Refused{R"({"formats":[{"format_id":"1","format_id":"2"}]})", "duplicate field `format_id`"},
      Refused{R"({"formats":[{"format_id":"1","http_headers":{"A":"x","A":"y"}}]})", "duplicate field `A`"},
      Refused{R"(["t", null, null, [], "extra"])", "invalid length 5"},
      Refused{R"("just text")", "expected Info"},
      Refused{R"({"title":"t"} trailing)", "parse error"},
      Refused{"", "parse error"},
      Refused{"{\"title\":\"\xff\"}", "parse error"},
      Refused{"{\"title\":\"a\",\"title\":\"b\"", "duplicate field `title`"}};
  for (const auto& c : cases) {
    auto info = read_info(c.document);
    ASSERT_FALSE(info) << c.document;
    EXPECT_THAT(info.error(), HasSubstr(c.fault)) << c.document;
    EXPECT_TRUE(text::is_valid_utf8(info.error()));
  }
}

TEST(ExtractorInfo, KeysAreCaseSensitive) {
  auto info = read_info(R"({"title":"a","Title":5,"TITLE":{"x":[1,2]}})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "a");
}

TEST(ExtractorFlatList, Reads) {
  auto list = read_flat_list(R"({"_type":"playlist","title":"Mix","extra":[{}],
    "entries":[{"url":"https://a","_type":"url","title":"One","webpage_url":"https://w","duration":12},
               {"duration":null},["u","playlist"]]})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->type, "playlist");
  EXPECT_EQ(list->title, "Mix");
  ASSERT_EQ(list->entries.size(), 3u);
  EXPECT_EQ(list->entries[0].duration, 12.0);
  EXPECT_EQ(list->entries[0].webpage_url, "https://w");
  EXPECT_EQ(list->entries[1], FlatEntry{});
  EXPECT_EQ(list->entries[2].type, "playlist");
  EXPECT_TRUE(read_flat_list("{}")->entries.empty());
}

TEST(ExtractorFlatList, Faults) {
  for (const char* doc : {R"({"entries":null})", R"({"entries":[{"duration":"12"}]})",
                          R"({"entries":[{"url":"a","url":"b"}]})", R"({"_type":true})", R"([null,[],null,1])"}) {
    EXPECT_FALSE(read_flat_list(doc)) << doc;
  }
}

FlatEntry entry(std::optional<std::string> url, std::optional<std::string> webpage_url,
                std::optional<std::string> title = "T", std::optional<std::string> type = std::nullopt) {
  FlatEntry e;
  e.url = std::move(url);
  e.webpage_url = std::move(webpage_url);
  e.title = std::move(title);
  e.type = std::move(type);
  return e;
}

TEST(PlaylistItems, AddressChoiceAndSkips) {
  const std::vector<FlatEntry> in = {
      entry("https://u/1", "https://w/1"),                        // webpage_url wins
      entry("https://u/2", "//w/2"),                              // webpage_url not http: url
      entry("HTTPS://u/3", std::nullopt),                         // case-sensitive: skipped
      entry("https://u/4", std::nullopt, "T", "playlist"),        // nested playlist: skipped
      entry("https://u/5", std::nullopt, "T", "Playlist"),        // other case: kept
      entry("htt", "http"),                                       // "http" itself passes
      entry(std::nullopt, std::nullopt),                          // nothing: skipped
  };
  const auto items = playlist_items(in);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].url, "https://w/1");
  EXPECT_EQ(items[1].url, "https://u/2");
  EXPECT_EQ(items[2].url, "https://u/5");
  EXPECT_EQ(items[3].url, "http");
}

TEST(PlaylistItems, Titles) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "video"}, {"", "video"},     {"   ", "video"},         {"\xe2\x80\x83", "video"},
      {"[Private video]", "video"}, {" [x]", " [x]"}, {"  Clip  ", "  Clip  "},
  };
  for (const auto& [title, expected] : cases) {
    const auto items = playlist_items({entry("https://u", std::nullopt, title)});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, expected) << title.value_or("<absent>");
  }
}

TEST(PlaylistItems, JsonForm) {
  PlaylistItem item{"https://u", "T", 61.5};
  EXPECT_EQ(item.to_value().dump(), R"({"duration":61.5,"title":"T","url":"https://u"})");
  item.duration = std::nullopt;
  EXPECT_EQ(item.to_value().dump(), R"({"duration":null,"title":"T","url":"https://u"})");
  item.duration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(item.to_value().dump(), R"({"duration":null,"title":"T","url":"https://u"})");
  item.duration = std::nan("");
  EXPECT_EQ(item.to_value().dump(), R"({"duration":null,"title":"T","url":"https://u"})");
  EXPECT_EQ(default_playlist_title(), "Playlist");
}

}  // namespace
}  // namespace ondrix::ytdlp
