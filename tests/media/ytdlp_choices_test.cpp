/*
 * Exercises the rules that turn a list of formats into what is offered: naming a height, picking
 * out direct sound, choosing the best sound for a container, then ordering and thinning the
 * choices. `sound()` and `choice()` build records that are accepted as they stand, and a test
 * changes only the fields it is about. `ids()` reduces a result to its ids, so one comparison
 * checks both content and order. The tests share no state and can run in any order.
 */
#include "media/ytdlp_choices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrix::ytdlp {
namespace {

TEST(ResolutionLabel, EachBandFromItsFirstHeight) {
  struct Case {
    std::uint32_t height;
    const char* label;
  };
  // Both sides of each band edge are listed, such as 1079 and 1080. The label shows the real
  // height, not the band's nominal one, so 1439 stays "1439p Full HD". The last row is the largest
  // 32-bit value: the top band has no upper end.
  for (const auto& c : {Case{0, "0p"}, Case{719, "719p"}, Case{720, "720p HD"}, Case{1079, "1079p HD"},
                        Case{1080, "1080p Full HD"}, Case{1439, "1439p Full HD"}, Case{1440, "2K (1440p)"},
                        Case{2159, "2K (2159p)"}, Case{2160, "4K (2160p)"}, Case{4319, "4K (4319p)"},
                        Case{4320, "8K (4320p)"}, Case{4294967295u, "8K (4294967295p)"}}) {
    EXPECT_EQ(resolution_label(c.height), c.label) << c.height;
  }
}

Format sound(std::string id, std::string ext, double tbr) {
  Format f;
  f.format_id = std::move(id);
  // Reads `f.format_id`, because `id` has already been moved from.
  f.url = "https://cdn.example/" + f.format_id;
  f.ext = std::move(ext);
  f.acodec = "opus";
  f.vcodec = "none";
  f.protocol = "https";
  f.tbr = tbr;
  return f;
}

TEST(AudioOnlyFormats, OnlyDirectUnprotectedSoundPasses) {
  struct Case {
    const char* what;
    void (*change)(Format&);
    bool passes;
  };
  // A missing vcodec passes but a missing acodec fails: sound has to be stated, the absence of
  // picture does not. The protocol has to match as a whole and in lower case, so a prefix test
  // would wrongly let "httpsx" through.
  const Case cases[] = {
      {"plain", [](Format&) {}, true},
      {"no vcodec", [](Format& f) { f.vcodec.reset(); }, true},
      {"http", [](Format& f) { f.protocol = "http"; }, true},
      {"has_drm false", [](Format& f) { f.has_drm = false; }, true},
      {"m3u8", [](Format& f) { f.protocol = "m3u8_native"; }, false},
      // Segmented protocols start with "http" too, but their address is a manifest.
      {"dash segments", [](Format& f) { f.protocol = "http_dash_segments"; }, false},
      {"https+m3u8 lookalike", [](Format& f) { f.protocol = "httpsx"; }, false},
      {"upper case", [](Format& f) { f.protocol = "HTTPS"; }, false},
      {"no protocol", [](Format& f) { f.protocol.reset(); }, false},
      {"protected", [](Format& f) { f.has_drm = true; }, false},
      {"no url", [](Format& f) { f.url.reset(); }, false},
      {"no acodec", [](Format& f) { f.acodec.reset(); }, false},
      {"acodec none", [](Format& f) { f.acodec = "none"; }, false},
      {"has picture", [](Format& f) { f.vcodec = "vp9"; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change cannot leak into the next.
    Format f = sound("251", "webm", 130);
    c.change(f);
    const auto out = audio_only_formats({f});
    EXPECT_EQ(out.size(), c.passes ? 1u : 0u) << c.what;
  }

  // List order is kept and failing formats are left out.
  Format video = sound("18", "mp4", 500);
  // The acodec is still "opus"; the picture alone rules this format out.
  video.vcodec = "avc1";
  const auto out = audio_only_formats({sound("a", "m4a", 1), video, sound("b", "webm", 2)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].format_id, "a");
  EXPECT_EQ(out[1].format_id, "b");
}

TEST(BestAudio, ContainerThenChannelsThenDrcThenRate) {
  EXPECT_EQ(best_audio({}, "mp4"), nullptr);

  const std::vector<Format> mixed = {sound("webm50", "webm", 50), sound("m4a160", "m4a", 160)};
  // The container outweighs the rate: 50 wins over 160 because its ext is webm.
  EXPECT_EQ(best_audio(mixed, "webm")->format_id, "webm50");
  EXPECT_EQ(best_audio(mixed, "mp4")->format_id, "m4a160");
  EXPECT_EQ(best_audio(mixed, "mkv")->format_id, "m4a160");

  Format surround = sound("surround", "m4a", 384);
  surround.audio_channels = 6;
  Format stereo = sound("stereo", "m4a", 128);
  stereo.audio_channels = 2;
  // The braced list is a temporary that lives until the end of this full expression, so the
  // returned pointer is read here and not kept. Six channels lose to two despite 384 against 128.
  EXPECT_EQ(best_audio({surround, stereo}, "mp4")->format_id, "stereo");

  // The "-drc" ending of the id costs more than double the rate gains.
  EXPECT_EQ(best_audio({sound("140-drc", "m4a", 200), sound("140", "m4a", 100)}, "mp4")->format_id, "140");
  EXPECT_EQ(best_audio({sound("low", "m4a", 48), sound("high", "m4a", 129.9)}, "mp4")->format_id, "high");

  // Equal scores: the later one. Rates that differ below 1 bit/s truncate to one value.
  EXPECT_EQ(best_audio({sound("first", "m4a", 128), sound("second", "m4a", 128)}, "mp4")->format_id, "second");
  // 128.0000009 kbit/s is 128000.0009 bit/s, which truncates to 128000 and ties with the second;
  // comparing the raw doubles would pick "first".
  EXPECT_EQ(best_audio({sound("first", "m4a", 128.0000009), sound("second", "m4a", 128)}, "mp4")->format_id, "second");

  // No rate, a negative one and an enormous one.
  Format none = sound("none", "m4a", 0);
  none.tbr.reset();
  // `none` stands last, so it would win a tie too: this shows only that a negative rate does not
  // beat a missing one.
  EXPECT_EQ(best_audio({sound("neg", "m4a", -5), none}, "mp4")->format_id, "none");
  // "huge" stands first and a tie goes to the later format, so it has to score strictly higher.
  // 1e300 fits no 64-bit integer, and C++ leaves such a conversion undefined, so the score needs a
  // bound before any cast.
  EXPECT_EQ(best_audio({sound("huge", "m4a", 1e300), sound("big", "m4a", 1e12)}, "mp4")->format_id, "huge");
}

Choice choice(std::string id, std::string kind, std::optional<std::uint32_t> height, bool audio_only = false) {
  Choice c;
  c.id = std::move(id);
  c.label = c.id;
  c.kind = std::move(kind);
  c.url = "https://cdn.example/" + c.id;
  c.height = height;
  c.audio_only = audio_only;
  c.available = true;
  return c;
}

std::vector<std::string> ids(const std::vector<Choice>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(SortChoices, AvailableThenHeightThenSizeStable) {
  auto unavailable = choice("2160", "file", 2160);
  unavailable.available = false;
  auto with_size = choice("720sized", "file", 720);
  with_size.size = 1;
  auto big = choice("720big", "file", 720);
  big.size = 5000;
  // The unavailable choice has the greatest height and stands first, yet has to end last. At 720
  // an unknown size ranks below a size of 1, and `none-a` before `none-b` shows that equal choices
  // keep their order.
  std::vector<Choice> list = {unavailable,         choice("360", "file", 360), choice("720nosize", "file", 720),
                              with_size,           big,
                              choice("none-a", "file", std::nullopt),
                              choice("none-b", "file", std::nullopt)};
  sort_choices(list);
  EXPECT_EQ(ids(list),
            (std::vector<std::string>{"720big", "720sized", "720nosize", "360", "none-a", "none-b", "2160"}));
}

TEST(DropDrcFormats, KeepsTheSimplestOfEachHeightInPlace) {
  struct Case {
    const char* what;
    std::vector<Choice> in;
    std::vector<std::string> out;
  };
  // At one height "file" beats "split", which beats "hls", and the winner takes the slot of the
  // one it replaces: `c` moves to the front in place of `a`. Sound-only choices share a single
  // slot that the first one keeps whatever its kind, while pictures without a height are not
  // merged.
  const std::vector<Case> cases = {
      {"hls then file", {choice("hls", "hls", 720), choice("file", "file", 720)}, {"file"}},
      {"file then split", {choice("file", "file", 720), choice("split", "split", 720)}, {"file"}},
      {"split then hls", {choice("split", "split", 720), choice("hls", "hls", 720)}, {"split"}},
      {"replaced in place",
       {choice("a", "hls", 1080), choice("b", "file", 720), choice("c", "file", 1080)},
       {"c", "b"}},
      {"two sound-only", {choice("s1", "file", std::nullopt, true), choice("s2", "file", std::nullopt, true)}, {"s1"}},
      {"sound-only never replaced",
       {choice("s1", "hls", std::nullopt, true), choice("s2", "file", std::nullopt, true)},
       {"s1"}},
      {"sound and picture of one height",
       {choice("v", "file", 720), choice("s", "file", 720, true)},
       {"v", "s"}},
      {"no height", {choice("x", "hls", std::nullopt), choice("y", "file", std::nullopt)}, {"x", "y"}},
      {"drc only", {choice("251-drc", "file", 720)}, {}},
      {"drc left out before duplicates",
       {choice("140-drc", "file", std::nullopt, true), choice("140", "file", std::nullopt, true)},
       {"140"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(drop_drc_formats(c.in)), c.out) << c.what;

  auto off = choice("off", "file", 720);
  off.available = false;
  // A "file" would beat the "hls" of the same height, so `off` has to be dropped for being
  // unavailable before it can compete.
  EXPECT_EQ(ids(drop_drc_formats({off, choice("hls", "hls", 720)})), std::vector<std::string>{"hls"});

  // The kept record is the whole replacing choice, not a mix.
  auto file = choice("file", "file", 720);
  file.headers = {{"Referer", "https://page.example/"}};
  // The "hls" comes first to force a replacement, and only `file` carries headers, so copying just
  // some fields would fail the comparison below.
  const auto out = drop_drc_formats({choice("hls", "hls", 720), file});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], file);
}

}  // namespace
}  // namespace ondrix::ytdlp
