/*
 * Checks the HLS playlist reader and its JSON summary on texts held in memory, with no server or
 * files. Small helpers build expected playlists whose addresses are already resolved against
 * kBase; cases() pairs each text with its whole expected result or error, and ParseTable compares
 * them. The other tests call the reader directly for line endings, the address limit and the
 * summary.
 */
#include "media/hls_playlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrix::hls_download {
namespace {

// Resolving a relative address drops index.m3u8 and keeps the folder, which is the prefix u()
// writes out. The two must change together.
const std::string kBase = "http://h.example/live/x/index.m3u8";

std::string u(std::string_view rel) { return "http://h.example/live/x/" + std::string(rel); }

MediaPlaylist ended(std::vector<MediaSegment> segments) {
  MediaPlaylist m;
  m.segments = std::move(segments);
  m.ended = true;
  return m;
}

// MediaSegment is filled by position as range, address, duration, so the arguments change order
// here. A duration of 0 stands for a missing or unreadable EXTINF.
MediaSegment seg(std::string_view rel, double d = 0, std::optional<ByteRange> r = std::nullopt) {
  return MediaSegment{r, u(rel), d};
}

// The fields not set here keep their defaults, so a comparison also checks that the reader left
// resolution, codecs and audio group unset.
Variant var(std::string_view rel, std::uint64_t bw) {
  Variant v;
  v.uri = u(rel);
  v.bandwidth = bw;
  return v;
}

struct Case {
  std::string name;
  std::string text;
  Result<HlsPlaylist, PlaylistError> expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const auto add = [&](std::string name, std::string text, Result<HlsPlaylist, PlaylistError> expected) {
    out.push_back(Case{std::move(name), std::move(text), std::move(expected)});
  };
  // A playlist is wrapped twice, first as one of the two HlsPlaylist kinds and then as a
  // successful Result.
  const auto media = [](MediaPlaylist m) { return Result<HlsPlaylist, PlaylistError>(HlsPlaylist{std::move(m)}); };
  const auto master = [](MasterPlaylist m) { return Result<HlsPlaylist, PlaylistError>(HlsPlaylist{std::move(m)}); };
  const auto not_hls = Result<HlsPlaylist, PlaylistError>(Err{PlaylistError::not_hls()});

  add("plain media", "#EXTM3U\n#EXTINF:9.009,\na.ts\n#EXTINF:4\nb.ts\n#EXT-X-ENDLIST\n",
      media(ended({seg("a.ts", 9.009), seg("b.ts", 4)})));
  // Marks, line breaks and blanks ahead of #EXTM3U are skipped, and a last line without a line
  // break still counts.
  add("two byte-order marks and a blank line",
      "\xEF\xBB\xBF\xEF\xBB\xBF\n  #EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST", media(ended({seg("a.ts", 1)})));
  add("CR LF endings and blanks after addresses", "#EXTM3U\r\n#EXTINF:2,\r\na.ts  \r\n\r\n#EXT-X-ENDLIST\r\n",
      media(ended({seg("a.ts", 2)})));
  // The first line that isn't blank must be the header; finding it further down is not enough.
  add("first line a comment", "# hello\n#EXTM3U\n", not_hls);
  add("empty text", "", not_hls);
  add("html", "<html>#EXTM3U</html>", not_hls);
  // The lower-case tags are passed over like comments, so a.ts has duration 0 and the playlist is
  // not ended.
  add("tag case as written only", "#EXTM3U\n#extinf:3,\na.ts\n#ext-x-endlist\n", media([] {
        MediaPlaylist m;
        m.segments = {seg("a.ts")};
        return m;
      }()));
  add("no segments, no end", "#EXTM3U\n#EXT-X-VERSION:3\n", media(MediaPlaylist{}));
  // "abc" gives a.ts 0, b.ts has no EXTINF of its own and gets 0, 1e1 reads as 10, and +2.5 is
  // read up to the comma before the title.
  add("duration never carries over, bad number gives 0",
      "#EXTM3U\n#EXTINF:abc,\na.ts\nb.ts\n#EXTINF:1e1\nc.ts\n#EXTINF:+2.5,title, with comma\nd.ts\n#EXT-X-ENDLIST",
      media(ended({seg("a.ts"), seg("b.ts"), seg("c.ts", 10), seg("d.ts", 2.5)})));
  // The first range covers bytes 0 to 999, so the next starts at 1000 and the third at 1000 + 500
  // = 1500.
  add("byte ranges chain from the previous segment",
      "#EXTM3U\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXT-X-BYTERANGE:500\nall.ts\n#EXT-X-BYTERANGE:300\nall.ts\n"
      "#EXT-X-ENDLIST",
      media(ended({seg("all.ts", 0, ByteRange{0, 1000}), seg("all.ts", 0, ByteRange{1000, 500}),
                   seg("all.ts", 0, ByteRange{1500, 300})})));
  // a.ts has no range to continue from, so b.ts starts at 0. The unreadable "x" leaves c.ts
  // without a range rather than failing the playlist.
  add("a length alone after a segment without range starts at 0",
      "#EXTM3U\na.ts\n#EXT-X-BYTERANGE:500\nb.ts\n#EXT-X-BYTERANGE:x\nc.ts\n#EXT-X-ENDLIST",
      media(ended({seg("a.ts"), seg("b.ts", 0, ByteRange{0, 500}), seg("c.ts")})));
  // init.mp4 replaces old.mp4, and its 720 alone means offset 0. The third MAP has no URI and is
  // ignored, so it doesn't clear the section already read.
  add("MAP with a length alone starts at 0, a later MAP replaces",
      "#EXTM3U\n#EXT-X-MAP:URI=\"old.mp4\"\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720\"\n#EXT-X-MAP:BYTERANGE=\"1\"\n"
      "#EXTINF:1,\ns.m4s\n#EXT-X-ENDLIST",
      media([] {
        MediaPlaylist m = ended({seg("s.m4s", 1)});
        m.init = InitSection{ByteRange{0, 720}, u("init.mp4")};
        return m;
      }()));
  // The section takes bytes 0 to 719, yet the segment starts at 0 and not at 720: only segments
  // move the running offset.
  add("MAP with an offset, segment ranges unaffected by it",
      "#EXTM3U\n#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"720@0\"\n#EXT-X-BYTERANGE:100\nf.mp4\n#EXT-X-ENDLIST",
      media([] {
        MediaPlaylist m = ended({seg("f.mp4", 0, ByteRange{0, 100})});
        m.init = InitSection{ByteRange{0, 720}, u("f.mp4")};
        return m;
      }()));
  // One flag covers the whole playlist, and a later NONE doesn't clear it.
  add("KEY: AES-128 then NONE stays encrypted",
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-KEY:METHOD=NONE\na.ts\n#EXT-X-ENDLIST", media([] {
        MediaPlaylist m = ended({seg("a.ts")});
        m.encrypted = true;
        return m;
      }()));
  add("KEY without METHOD or with NONE changes nothing",
      "#EXTM3U\n#EXT-X-KEY:URI=\"k\"\n#EXT-X-KEY:METHOD=NONE\na.ts\n#EXT-X-ENDLIST", media(ended({seg("a.ts")})));
  // A comma inside quotes doesn't split an attribute. TYPE=audio in lower case and SUBTITLES give
  // no rendition, while a track without group or address is kept.
  add("master: attribute forms, resolution, audio renditions",
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"a/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"Main\",DEFAULT=yes\n"
      "#EXT-X-MEDIA:TYPE=audio,GROUP-ID=\"x\",NAME=\"lower\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"subs\",URI=\"s.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=+800000,RESOLUTION=1920x1080,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"aac\"\n"
      "1080/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1e6,RESOLUTION=1920X1080\n"
      "b.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=-5,RESOLUTION=1920-1080\n"
      "c.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=18446744073709551616,RESOLUTION=x1080\n"
      "d.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=+1920x1080\n"
      "e.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=1920x+1080\n"
      "f.m3u8\n",
      master([] {
        MasterPlaylist m;
        AudioRendition en;
        en.group = "aac";
        en.name = "English";
        en.language = "en";
        en.uri = u("a/en.m3u8");
        en.is_default = true;
        // DEFAULT=yes is not the exact YES, so is_default stays unset.
        AudioRendition main;
        main.name = "Main";
        m.audio = {en, main};
        Variant a = var("1080/index.m3u8", 800000);
        a.resolution = std::pair{1920u, 1080u};
        a.codecs = "avc1.64001f,mp4a.40.2";
        a.audio = "aac";
        // Capital X separates a resolution as well as x does, but 1e6 is no whole number and gives
        // bandwidth 0. So do -5 and 18446744073709551616, one more than 64 bits hold. A sign is
        // accepted in front of a bandwidth but not in either half of a resolution.
        Variant b = var("b.m3u8", 0);
        b.resolution = std::pair{1920u, 1080u};
        m.variants = {a, b, var("c.m3u8", 0), var("d.m3u8", 0), var("e.m3u8", 1), var("f.m3u8", 2)};
        return m;
      }()));
  // The second description replaces the first, so v.m3u8 has bandwidth 2. An address with no
  // description before it and a description with no address after it give no variant.
  add("master: two descriptions in a row, an address without one",
      "#EXTM3U\nlonely.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\nv.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3\n",
      master(MasterPlaylist{{var("v.m3u8", 2)}, {}}));
  // The tag anywhere in the text makes it a master, and then a.ts, having no description, is not a
  // variant.
  add("a media playlist naming STREAM-INF in a comment is a master",
      "#EXTM3U\n# not really #EXT-X-STREAM-INF\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n", master(MasterPlaylist{}));
  add("absolute and rooted addresses",
      "#EXTM3U\nhttps://other.example/a.ts\n/root/b.ts\n#EXT-X-ENDLIST\n", media([] {
        MediaPlaylist m;
        m.ended = true;
        m.segments = {MediaSegment{std::nullopt, "https://other.example/a.ts", 0},
                      MediaSegment{std::nullopt, "http://h.example/root/b.ts", 0}};
        return m;
      }()));
  // One bad address fails the whole playlist, even after a good one, and the error carries the
  // address as written.
  add("bad segment address", "#EXTM3U\na.ts\nhttp://[::1/b.ts\n#EXT-X-ENDLIST\n",
      Err{PlaylistError::bad_uri("http://[::1/b.ts")});
  // Blanks inside the quotes are part of the value, unlike those after an address on its own line.
  add("bad MAP address keeps its blanks", "#EXTM3U\n#EXT-X-MAP:URI=\" http://[x \"\na.ts\n",
      Err{PlaylistError::bad_uri(" http://[x ")});
  // Port 99999 is past the highest port, 65535.
  add("bad variant address", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://a:99999/\n",
      Err{PlaylistError::bad_uri("http://a:99999/")});
  // The STREAM-INF line is needed to make this a master, where sound tracks are read.
  add("bad audio address", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"http://[\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv\n",
      Err{PlaylistError::bad_uri("http://[")});
  // Each bad byte becomes U+FFFD, whose UTF-8 bytes EF BF BD are percent-encoded in the address.
  add("invalid UTF-8 is replaced, not refused", "#EXTM3U\n#EXTINF:1,\xff\na\xff.ts\n#EXT-X-ENDLIST\n",
      media(ended({seg("a%EF%BF%BD.ts", 1)})));
  return out;
}

TEST(HlsPlaylistText, ParseTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto got = parse_playlist_text(c.text, kBase);
    // Must come first: a value can be read only from a success and an error only from a failure.
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(HlsPlaylistText, LfAndCrLfGiveTheSameResult) {
  const std::string lf =
      "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:4,\n#EXT-X-BYTERANGE:10@5\na.m4s\n#EXT-X-ENDLIST\n";
  std::string crlf;
  // Every line of `lf`, including the MAP and BYTERANGE tags, gets the longer ending.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse_playlist_text(lf, kBase);
  auto b = parse_playlist_text(crlf, kBase);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// Every address the reader resolves counts against its limit: segments and
// initialization sections of a media playlist, variants and sound tracks of a master;
// other lines cost none. The limit itself is read. (The download's own limit is read
// end to end by the HLS run tests.)
TEST(HlsPlaylistText, MoreAddressesThanTheLimitAreRefused) {
  constexpr std::uint64_t kLimit = 3;
  const auto repeated = [](std::string_view head, std::string_view entry, std::uint64_t n) {
    std::string text(head);
    for (std::uint64_t i = 0; i < n; ++i) text += entry;
    return text;
  };
  struct Case {
    std::string name;
    std::string head;   // before the entries
    std::string entry;  // one address each
  };
  // A segment entry has three lines but one address. Repeated MAP tags each count, though only the
  // last is kept. The bare STREAM-INF in the last head makes the text a master and costs nothing,
  // having no address.
  const std::vector<Case> cases{
      {"segments", "#EXTM3U\n", "#EXTINF:1,\n#EXT-X-BYTERANGE:1\na\n"},
      {"initialization sections", "#EXTM3U\n", "#EXT-X-MAP:URI=\"i\"\n"},
      {"variants", "#EXTM3U\n", "#EXT-X-STREAM-INF:BANDWIDTH=1\nv\n"},
      {"sound tracks", "#EXTM3U\n#EXT-X-STREAM-INF:\n", "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"s\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at_limit = parse_playlist_text(repeated(c.head, c.entry, kLimit), kBase, kLimit);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
    // Four addresses against a limit of three: the playlist is refused outright, not cut short,
    // and the error names the limit.
    auto past = parse_playlist_text(repeated(c.head, c.entry, kLimit + 1), kBase, kLimit);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), PlaylistError::too_long(kLimit));
  }
  // Exactly at the limit nothing is dropped: all three segments come back.
  auto media = parse_playlist_text(repeated("#EXTM3U\n", "a\n", kLimit), kBase, kLimit);
  ASSERT_TRUE(media.ok());
  EXPECT_EQ(std::get<MediaPlaylist>(*media).segments, (std::vector<MediaSegment>(kLimit, seg("a"))));
  // Mixed kinds share one count.
  EXPECT_FALSE(parse_playlist_text("#EXTM3U\n#EXT-X-MAP:URI=\"i\"\na\nb\nc\n", kBase, kLimit).ok());
}

TEST(HlsSummary, MediaAndMasterForms) {
  // Without an ENDLIST the summary says live, and the duration is the sum 4 + 4 + 2.5 = 10.5. A
  // METHOD without a URI is enough for encrypted.
  auto media = parse_playlist_text("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\na\n#EXTINF:4,\nb\n#EXTINF:2.5,\nc\n",
                                   kBase);
  ASSERT_TRUE(media.ok());
  EXPECT_EQ(json::dump_compact(to_value(summarize(*media))),
            R"({"kind":"media","duration":10.5,"segments":3,"encrypted":true,"live":true})");

  // The second variant and the track leave out optional attributes, which must appear in the JSON
  // as null, with default as false, rather than be missing. Addresses are printed resolved.
  auto master = parse_playlist_text(
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"n\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=900,RESOLUTION=1280x720,CODECS=\"c\",AUDIO=\"g\"\nhi.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=100\nlo.m3u8\n",
      kBase);
  ASSERT_TRUE(master.ok());
  EXPECT_EQ(json::dump_compact(to_value(summarize(*master))),
            R"({"kind":"master","master":{"variants":[)"
            R"({"uri":"http://h.example/live/x/hi.m3u8","bandwidth":900,"resolution":[1280,720],"codecs":"c","audio_group":"g"},)"
            R"({"uri":"http://h.example/live/x/lo.m3u8","bandwidth":100,"resolution":null,"codecs":null,"audio_group":null}],)"
            R"("audio":[{"group":"g","name":"n","language":null,"uri":null,"default":false}]}})");
}

}  // namespace
}  // namespace ondrix::hls_download
