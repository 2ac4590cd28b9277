/*
 * Checks how a request's detected media become the choices a page offers, against a local HTTP
 * server and an extractor that records its calls. A request passes first through the page address
 * check; its detected files and HLS playlists are then turned into choices, and the extractor is
 * asked when the request is deep or nothing usable came out. Headers are followed along the whole
 * path, since a cookie may go with an address only where it belongs. The fixture holds one
 * runtime, one server and one fake extractor per test, and labels depend on the process-wide
 * language, set to English before each of its tests and to French after.
 */
#include "apps/desktop/browser/media_options.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <mutex>

#include "apps/desktop/ipc/ipc.hpp"
#include "engine/i18n.hpp"
#include "media/names.hpp"
#include "runtime/runtime.hpp"
#include "httpclient/internal_address.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::ipc {
namespace {

using ondrix::testing::Resource;

// Size and type default to absent, as for media whose length or type is not known.
Detected detected(std::string url, std::string kind, std::optional<std::uint64_t> size = std::nullopt,
                  std::optional<std::string> mime = std::nullopt) {
  return Detected{std::move(url), std::move(kind), size, std::move(mime)};
}

Resource playlist(std::string text) {
  Resource r;
  r.body = std::move(text);
  r.content_type = "application/vnd.apple.mpegurl";
  return r;
}

// What the fake extractor was asked and what it answers.
struct FakeExtractor {
  // The callbacks run on the runtime's threads, not on the test's, so what they record is guarded.
  // Tests read the fields after run() has returned, when the coroutine is done.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<ytdlp::Error> install_error;
  // A failure by default: a test that reaches the extractor without setting an answer gets an
  // error reply and not an empty success.
  Result<ytdlp::PageChoices, ytdlp::Error> answer = Err{ytdlp::Error::other("nothing")};
  ytdlp::Headers headers_seen;

  // Both callbacks capture this, so the fake must outlive each use of the Extractor it returns; as
  // a fixture member it does. Neither awaits while holding the lock, so no lock is carried over a
  // suspension.
  Extractor make() {
    Extractor e;
    e.ensure_installed = [this](std::shared_ptr<httpclient::Client>,
                                std::filesystem::path tools) -> asio::awaitable<Result<std::filesystem::path, ytdlp::Error>> {
      std::lock_guard lock(mutex);
      calls.push_back("install " + tools.string());
      // A set install_error ends the request at this step, so the list of calls then holds the
      // install alone, without a probe.
      if (install_error) co_return Err{*install_error};
      co_return tools / "yt-dlp";
    };
    e.probe = [this](std::filesystem::path program, std::string page,
                     ytdlp::Headers headers) -> asio::awaitable<Result<ytdlp::PageChoices, ytdlp::Error>> {
      std::lock_guard lock(mutex);
      calls.push_back("probe " + program.string() + " " + page);
      headers_seen = headers;
      co_return answer;
    };
    return e;
  }
};

class MediaOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override { i18n::set_language("fr"); }

  // Each call makes a new client and target, so a test can run several requests with different
  // client options, such as a proxy or a certificate file. The tools folder need not exist: the
  // fake only joins it into the strings it records.
  json::Value run(OptionsRequest request, httpclient::Options options = {}) {
    MediaTarget target;
    target.client = std::make_shared<httpclient::Client>(rt.executor(), std::move(options));
    target.tools_dir = "/nonexistent/tools";
    target.extractor = fake.make();
    return asio::co_spawn(rt.executor(), media_options(std::move(target), std::move(request)), asio::use_future)
        .get();
  }
  OptionsRequest request(std::vector<Detected> items, bool deep = false) {
    OptionsRequest r;
    // The page lies on the test server, hence on this machine, and so may have local playlists
    // read. Tests about public pages replace this address.
    r.page_url = server.url("/watch");
    r.detected = std::move(items);
    r.deep = deep;
    return r;
  }
  // url | audio_url-or-"-" | Cookie-or-"-" for each choice.
  static std::vector<std::string> cookies(const json::Value& reply) {
    std::vector<std::string> out;
    for (const auto& c : reply.at("choices")) {
      std::string cookie = "-";
      for (const auto& h : c.at("headers")) {
        // A choice with no Cookie header keeps the "-", which makes a cookie that was removed
        // visible in the compared text.
        if (h.at(0) == "Cookie") cookie = h.at(1).get<std::string>();
      }
      out.push_back(c.at("url").get<std::string>() + " | " +
                    (c.at("audio_url").is_null() ? std::string("-") : c.at("audio_url").get<std::string>()) + " | " +
                    cookie);
    }
    return out;
  }
  // label | detail | kind | audio_url-or-"-" for each choice.
  static std::vector<std::string> rows(const json::Value& reply) {
    std::vector<std::string> out;
    for (const auto& c : reply.at("choices")) {
      out.push_back(c.at("label").get<std::string>() + " | " + c.at("detail").get<std::string>() + " | " +
                    c.at("kind").get<std::string>() + " | " +
                    (c.at("audio_url").is_null() ? std::string("-") : c.at("audio_url").get<std::string>()));
    }
    return out;
  }

  runtime::Runtime rt{2, 2};
  ondrix::testing::TestServer server;
  FakeExtractor fake;
};

TEST(FileChoice, ExtensionLabelAndSizeInFrenchAndEnglish) {
  struct Case {
    const char* language;
    Detected d;
    std::string ext, label, detail;
    bool audio;
  };
  // The extension comes from the path alone: "clip.MP4?x=1.webm#t" gives mp4, lower-cased, with
  // query and fragment cut off. Without one, the type's second half serves, so video/webm gives
  // webm, and a name ending in a dot leaves it empty. Sound is recognised by the prefix "audio/"
  // with its slash, so plain "audio" still counts as video. The label shows at least 1 MB, as for
  // 500 bytes, and 3 << 20 bytes shows 3.
  const Case cases[] = {
      {"en", detected("https://a/v/clip.MP4?x=1.webm#t", "file"), "mp4", "Video", "mp4 file", false},
      {"en", detected("https://a/v/stream", "file", std::nullopt, "video/webm"), "webm", "Video", "webm file", false},
      {"en", detected("https://a/v/clip.mpeg4", "file"), "mp4", "Video", "mp4 file", false},
      {"en", detected("https://a/v/clip.", "file"), "", "Video", " file", false},
      {"en", detected("https://a/s.m4a", "file", 500, "audio/mp4"), "m4a", "Audio only \u00b7 1 MB", "m4a file", true},
      {"en", detected("https://a/s.bin", "file", 3u << 20, "audio/"), "bin", "Audio only \u00b7 3 MB", "bin file",
       true},
      {"en", detected("https://a/s.bin", "file", std::nullopt, "audio"), "bin", "Video", "bin file", false},
      {"fr", detected("https://a/s.mp3", "file", 500, "audio/mpeg"), "mp3", "Audio seulement \u00b7 1 Mo",
       "Fichier mp3", true},
      {"fr", detected("https://a/v.webm", "file"), "webm", "Vidéo", "Fichier webm", false},
  };
  for (const auto& c : cases) {
    // Set before the call, because the label and detail are translated while the choice is built.
    i18n::set_language(c.language);
    const ytdlp::Choice choice = options::file_choice(c.d, {{"Referer", "https://p/"}});
    EXPECT_EQ(choice.ext, c.ext) << c.d.url;
    EXPECT_EQ(choice.label, c.label) << c.d.url;
    EXPECT_EQ(choice.detail, c.detail) << c.d.url;
    EXPECT_EQ(choice.audio_only, c.audio) << c.d.url;
    EXPECT_EQ(choice.size, c.d.size) << "the size is kept as sent, not raised to 1 MiB";
    EXPECT_EQ(choice.id, c.d.url);
    EXPECT_EQ(choice.kind, "file");
    EXPECT_TRUE(choice.available);
    EXPECT_EQ(choice.headers, (HeaderList{{"Referer", "https://p/"}}));
  }
  i18n::set_language("fr");
}

TEST(MediaHeaders, CookieOfTheExactOriginThenRefererThenUserAgent) {
  OptionsRequest r;
  r.page_url = "https://page.example/watch";
  r.user_agent = "UA/1";
  // The port belongs to the origin, so the first cookie serves port 8443 only. The empty cookie is
  // there to show that it yields no header at all, not a blank one.
  r.cookies = {{"https://cdn.example:8443", "a=1"}, {"https://other.example", "b=2"}, {"https://empty.example", ""}};
  EXPECT_EQ(media_headers(r, "https://cdn.example:8443/v.m3u8?x"),
            (HeaderList{{"Cookie", "a=1"}, {"Referer", "https://page.example/watch"}, {"User-Agent", "UA/1"}}));
  EXPECT_EQ(media_headers(r, "https://CDN.example:8443/v.m3u8"),
            (HeaderList{{"Referer", "https://page.example/watch"}, {"User-Agent", "UA/1"}}))
      << "the origin is looked up exactly";
  EXPECT_EQ(media_headers(r, "https://empty.example/v"),
            (HeaderList{{"Referer", "https://page.example/watch"}, {"User-Agent", "UA/1"}}));
  // Each part drops out by itself: a page that is not http(s) gives no Referer, a user agent
  // holding a line break would add a header of its own and is left out, and an address without an
  // origin matches no cookie.
  r.page_url = "about:blank";
  r.user_agent = "bad\r\nX: 1";
  EXPECT_EQ(media_headers(r, "no-origin"), HeaderList{});
}

TEST_F(MediaOptionsTest, MediaPlaylistsGiveOneStreamChoiceWithTheirMinutes) {
  // Two segments of 377 s make 754 s, or 12.57 minutes, shown as 13. The short playlist's 29 s
  // round down to 0, so the figure is rounded to the nearest minute and not raised to one.
  std::string long_one = "#EXTM3U\n#EXT-X-TARGETDURATION:400\n";
  long_one += "#EXTINF:377.0,\na.ts\n#EXTINF:377.0,\nb.ts\n#EXT-X-ENDLIST\n";  // 754 s
  server.add("/long.m3u8", playlist(long_one));
  server.add("/short.m3u8", playlist("#EXTM3U\n#EXTINF:29,\na.ts\n#EXT-X-ENDLIST\n"));
  server.add("/live.m3u8", playlist("#EXTM3U\n#EXTINF:10,\na.ts\n"));
  server.add("/locked.m3u8",
             playlist("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:10,\na.ts\n#EXT-X-ENDLIST\n"));
  server.add("/text.m3u8", playlist("not a playlist"));
  // Six playlists and one item of another kind, of which two survive. The short one is placed
  // first and the long one last, so the reply also shows that the order of detection is kept when
  // no height is known.
  OptionsRequest r = request({detected(server.url("/short.m3u8"), "hls"), detected(server.url("/live.m3u8"), "hls"),
                              detected(server.url("/locked.m3u8"), "hls"), detected(server.url("/text.m3u8"), "hls"),
                              detected(server.url("/missing.m3u8"), "hls"), detected(server.url("/long.m3u8"), "hls"),
                              detected(server.url("/x.mp4"), "video")});
  r.title = "My clip - Site";
  r.user_agent = "UA/2";
  r.cookies = {{server.origin(), "s=1"}};
  const json::Value reply = run(r);
  ASSERT_TRUE(reply.at("ok").get<bool>()) << json::dump_sorted(reply, false);
  EXPECT_EQ(rows(reply), (std::vector<std::string>{"Single quality | HLS stream \u00b7 0 min | hls | -",
                                                   "Single quality | HLS stream \u00b7 13 min | hls | -"}))
      << "live, encrypted and unreadable playlists and other kinds give nothing";
  EXPECT_FALSE(reply.at("deep").get<bool>());
  EXPECT_FALSE(reply.at("name").get<std::string>().empty());
  const auto& first = reply.at("choices").at(0);
  EXPECT_EQ(first.at("url"), server.url("/short.m3u8"));
  EXPECT_EQ(first.at("ext"), "mp4");
  EXPECT_TRUE(first.at("height").is_null());
  // The reply carries the headers the choice needs later, in the same order as media_headers gives
  // them.
  EXPECT_EQ(json::dump_sorted(first.at("headers"), false),
            R"([["Cookie","s=1"],["Referer",")" + server.url("/watch") + R"("],["User-Agent","UA/2"]])");
  // The playlist is fetched once, with the very headers that the choice then offers. A server that
  // checks cookie or referrer would otherwise refuse the read and the choice would be lost.
  const auto seen = server.requests("/long.m3u8");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Cookie"), "s=1");
  EXPECT_EQ(seen[0].header("Referer"), server.url("/watch"));
  EXPECT_EQ(seen[0].header("User-Agent"), "UA/2");
  EXPECT_TRUE(fake.calls.empty()) << "the extractor is not asked when the page gave choices";
}

TEST_F(MediaOptionsTest, MasterPlaylistVariantsAreLabelledByRank) {
  // No variant has a resolution and they are listed out of order, so bandwidth alone decides the
  // rank: 3, then 2, then 1 million bits per second. The number in "Intermediate quality 1" counts
  // those between best and lightest.
  server.add("/three.m3u8", playlist("#EXTM3U\n"
                                     "#EXT-X-STREAM-INF:BANDWIDTH=1000000\nlow.m3u8\n"
                                     "#EXT-X-STREAM-INF:BANDWIDTH=3000000\nhigh.m3u8\n"
                                     "#EXT-X-STREAM-INF:BANDWIDTH=2000000\nmid.m3u8\n"));
  // The first variant's codecs name only sound, so it becomes the audio choice and goes last. That
  // leaves one picture variant, labelled "Single quality" and not "Best quality". 128000 bits per
  // second is shown as 0.1 Mbps.
  server.add("/two.m3u8", playlist("#EXTM3U\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nsound.m3u8\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=2500000,CODECS=\"avc1.64001f,mp4a.40.2\"\npic.m3u8\n"));
  const json::Value three = run(request({detected(server.url("/three.m3u8"), "hls")}));
  EXPECT_EQ(rows(three), (std::vector<std::string>{"Best quality | HLS stream \u00b7 3.0 Mbps | hls | -",
                                                   "Intermediate quality 1 | HLS stream \u00b7 2.0 Mbps | hls | -",
                                                   "Lightest quality | HLS stream \u00b7 1.0 Mbps | hls | -"}));
  EXPECT_EQ(three.at("choices").at(0).at("url"), server.url("/high.m3u8"));

  const json::Value two = run(request({detected(server.url("/two.m3u8"), "hls")}));
  EXPECT_EQ(rows(two), (std::vector<std::string>{"Single quality | HLS stream \u00b7 2.5 Mbps | hls | -",
                                                 "Audio only | HLS stream \u00b7 0.1 Mbps | hls | -"}));
  EXPECT_TRUE(two.at("choices").at(1).at("audio_only").get<bool>());

  // The fixture's English is overridden for this run: the French text has a comma as its decimal
  // mark as well as translated words.
  i18n::set_language("fr");
  const json::Value fr = run(request({detected(server.url("/three.m3u8"), "hls")}));
  EXPECT_EQ(rows(fr).at(1), "Qualité intermédiaire 1 | Flux HLS \u00b7 2,0 Mbit/s | hls | -");
}

TEST_F(MediaOptionsTest, ResolutionsAndSeparateSoundOfAMasterPlaylist) {
  // Three variants share the height 720. The plain one at 5.0 Mbps comes first, the split one at
  // 4.0 replaces it in spite of its lower rate, and the one at 0.9 is dropped. The 1080 variant
  // names the group "none", whose rendition has no URI, so it has no separate sound to fetch and
  // stays a plain stream.
  server.add("/master.m3u8",
             playlist("#EXTM3U\n"
                      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"a\",URI=\"a1.m3u8\"\n"
                      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"b\",DEFAULT=YES,URI=\"a2.m3u8\"\n"
                      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"none\",NAME=\"c\"\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1280x720\nhls720.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720,AUDIO=\"aud\"\nsplit720.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=1920x1080,AUDIO=\"none\"\nhls1080.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1280x720\nlow720.m3u8\n"));
  const json::Value reply = run(request({detected(server.url("/master.m3u8"), "hls")}));
  EXPECT_EQ(rows(reply),
            (std::vector<std::string>{
                "1080p Full HD | HLS stream \u00b7 1920\u00d71080 \u00b7 6.0 Mbps | hls | -",
                "720p HD | HLS stream \u00b7 1280\u00d7720 \u00b7 4.0 Mbps \u00b7 separate picture and sound, merged "
                "automatically | split | " +
                    server.url("/a2.m3u8")}))
      << "of one height the split one takes the place of the first; the DEFAULT rendition is chosen";
  EXPECT_EQ(reply.at("choices").at(1).at("height"), 720);
  EXPECT_EQ(reply.at("choices").at(1).at("url"), server.url("/split720.m3u8"));
}

// The master's cookie came with the master's address: a variant or its sound on another
// site (127.0.0.1 and localhost are two), or on plain http below an https master, is
// offered without it.
TEST_F(MediaOptionsTest, VariantsKeepTheMastersCookieOnlyWhereItMayGo) {
  // The same server under another host name: reachable in the same way, yet a different site for
  // cookies.
  const std::string other = server.url_for_host("localhost", "");
  // The four variants cover the combinations: picture here, picture elsewhere, picture here with
  // sound elsewhere, and both here. The heights differ so that each is kept and their order in the
  // reply is fixed.
  server.add("/master.m3u8",
             playlist("#EXTM3U\n"
                      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"near\",NAME=\"n\",URI=\"near-a.m3u8\"\n"
                      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"far\",NAME=\"f\",URI=\"" + other + "/far-a.m3u8\"\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nv1080.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720\n" + other + "/v720.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=854x480,AUDIO=\"far\"\nv480.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=640x360,AUDIO=\"near\"\nv360.m3u8\n"));
  OptionsRequest r = request({detected(server.url("/master.m3u8"), "hls")});
  r.cookies = {{server.origin(), "s=1"}};
  const json::Value reply = run(r);
  ASSERT_TRUE(reply.at("ok").get<bool>()) << json::dump_sorted(reply, false);
  // A choice has one header list for both of its addresses, so the 480 one loses the cookie
  // because of its sound alone, even though its picture is on the master's site.
  EXPECT_EQ(cookies(reply), (std::vector<std::string>{
                                server.url("/v1080.m3u8") + " | - | s=1",
                                other + "/v720.m3u8 | - | -",
                                server.url("/v480.m3u8") + " | " + other + "/far-a.m3u8 | -",
                                server.url("/v360.m3u8") + " | " + server.url("/near-a.m3u8") + " | s=1",
                            }));
  // Reading the master itself still uses the cookie; what is held back concerns the choices
  // derived from it.
  EXPECT_EQ(server.requests("/master.m3u8").at(0).header("Cookie"), "s=1");

  // The second half needs an https master next to a plain http variant, so a TLS server joins the
  // fixture's plain one.
  ondrix::testing::TestServer secure(ondrix::testing::ServerOptions{.tls = true});
  secure.add("/master.m3u8", playlist("#EXTM3U\n"
                                      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nv720.m3u8\n"
                                      "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360\n" +
                                      server.url("/v360.m3u8") + "\n"));
  OptionsRequest tls = request({detected(secure.url("/master.m3u8"), "hls")});
  tls.cookies = {{secure.origin(), "t=3"}};
  httpclient::Options trusting;
  // The client must accept the test certificate, or the master could not be read and there would
  // be no variants to compare.
  trusting.ca_file = ondrix::testing::shared_certificate().cert_file().string();
  const json::Value secured = run(tls, trusting);
  ASSERT_TRUE(secured.at("ok").get<bool>()) << json::dump_sorted(secured, false);
  EXPECT_EQ(cookies(secured), (std::vector<std::string>{secure.url("/v720.m3u8") + " | - | t=3",
                                                        server.url("/v360.m3u8") + " | - | -"}));
}

TEST_F(MediaOptionsTest, DuplicatesDroppedAudioLastTallerFirst) {
  server.add("/master.m3u8",
             playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x480\nv480.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720\nv720.m3u8\n"));
  // The files come before the playlist and the sound before the picture, so the expected order
  // cannot arise from the input order. The address v.mp4 appears twice with different sizes to
  // show which one is kept.
  const json::Value reply = run(request({
      detected("https://cdn.example/a1.m4a", "file", 10, "audio/mp4"),
      detected("https://cdn.example/v.mp4", "file", 20u << 20),
      detected("https://cdn.example/a2.mp3", "file", std::nullopt, "audio/mpeg"),
      detected("https://cdn.example/v.mp4", "file", 99),
      detected(server.url("/master.m3u8"), "hls"),
  }));
  std::vector<std::string> urls;
  for (const auto& c : reply.at("choices")) urls.push_back(c.at("url").get<std::string>());
  // Variants with a known height lead, 720 before 480, then the file of unknown height, then the
  // sound. Of the two audio files only the first detected one is offered; a2.mp3 is left out
  // although its address is unique.
  EXPECT_EQ(urls, (std::vector<std::string>{server.url("/v720.m3u8"), server.url("/v480.m3u8"),
                                            "https://cdn.example/v.mp4", "https://cdn.example/a1.m4a"}));
  EXPECT_EQ(reply.at("choices").at(2).at("size"), 20u << 20) << "the first of two equal addresses stays";
  // Ten bytes again show as 1 MB in the label.
  EXPECT_EQ(reply.at("choices").at(3).at("label"), "Audio only \u00b7 1 MB");
}

TEST_F(MediaOptionsTest, TheExtractorAnalysesThePageWhenDeepOrWhenNothingIsUsable) {
  ytdlp::Choice c;
  c.id = "137";
  c.label = "1080p Full HD";
  c.kind = "split";
  c.url = "https://cdn.example/v";
  c.audio_url = "https://cdn.example/a";
  c.ext = "mp4";
  c.height = 1080;
  c.available = true;
  // The title here differs from any title in the requests below, so the reply's name tells which
  // of the two was used.
  fake.answer = ytdlp::PageChoices{"Extractor Title", {c}};

  // Deep: the detected files are ignored, and the extractor is installed then run.
  OptionsRequest deep = request({detected("https://cdn.example/v.mp4", "file")}, true);
  deep.user_agent = "UA/3";
  const json::Value d = run(deep);
  // The choice comes back exactly as the extractor gave it. The detected v.mp4 is absent, although
  // it would have been enough for a request that is not deep.
  EXPECT_EQ(json::dump_sorted(d, false),
            R"({"choices":[)" + json::dump_sorted(c.to_value(), false) + R"(],"deep":true,"name":")" + names::simplify_title("Extractor Title") + R"(","ok":true})");
  // The order matters: the probe receives the program path that the install step returned.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"install /nonexistent/tools",
                                                   "probe /nonexistent/tools/yt-dlp " + server.url("/watch")}));
  // The page's headers are built as for media, with no Cookie because this request brings none.
  EXPECT_EQ(fake.headers_seen, (ytdlp::Headers{{"Referer", server.url("/watch")}, {"User-Agent", "UA/3"}}));

  // Nothing usable detected: the extractor too, and the request's title wins.
  fake.calls.clear();
  // An item of kind "image" gives no choice, which leads to the extractor by the other way. "deep"
  // stays false in the reply, since it reports what was asked for and not whether the extractor
  // ran.
  OptionsRequest none = request({detected("https://cdn.example/x", "image")});
  none.title = "Given";
  const json::Value n = run(none);
  EXPECT_FALSE(n.at("deep").get<bool>());
  EXPECT_EQ(n.at("name"), names::simplify_title("Given"));
  EXPECT_EQ(fake.calls.size(), 2u);
}

// The extractor repeats the page's headers in every format: what the reply offers keeps
// the page's cookie only for choices on the page's site, both legs of a split included.
TEST_F(MediaOptionsTest, TheExtractorsChoicesKeepThePagesCookieOnlyOnItsSite) {
  const std::string here = server.url("/v");
  // Only the host name differs from the address above, so any difference in headers comes from the
  // site.
  const std::string there = server.url_for_host("localhost", "/v");
  const auto choice = [](std::string id, std::string url, std::optional<std::string> audio, std::uint32_t height) {
    ytdlp::Choice c;
    c.id = std::move(id);
    c.label = "q";
    c.kind = audio ? "split" : "file";
    c.url = std::move(url);
    c.audio_url = std::move(audio);
    c.ext = "mp4";
    c.height = height;
    // Each choice gets the same three headers, two of them credentials and one harmless, to show
    // that the filter works by header as well as by address.
    c.headers = {{"Cookie", "s=1"}, {"Authorization", "Bearer t"}, {"User-Agent", "UA"}};
    c.available = true;
    return c;
  };
  // Falling heights keep the four choices in this order in the reply, so they can be compared by
  // position. The third has its sound on the other site, the fourth has both addresses here.
  fake.answer = ytdlp::PageChoices{"T", {choice("1", here, std::nullopt, 1080), choice("2", there, std::nullopt, 720),
                                         choice("3", here, there, 480), choice("4", here, here + "a", 360)}};
  OptionsRequest r = request({}, true);
  r.cookies = {{server.origin(), "s=1"}};
  const json::Value reply = run(r);
  ASSERT_TRUE(reply.at("ok").get<bool>()) << json::dump_sorted(reply, false);
  EXPECT_EQ(cookies(reply), (std::vector<std::string>{here + " | - | s=1", there + " | - | -",
                                                      here + " | " + there + " | -", here + " | " + here + "a | s=1"}));
  // The second and third choices, one with its file elsewhere and one with only its sound
  // elsewhere. Authorization goes with the cookie, while User-Agent stays because it identifies no
  // account.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(json::dump_sorted(reply.at("choices").at(i).at("headers"), false), R"([["User-Agent","UA"]])")
        << "no credential of any kind: " << i;
  }
  // The extractor itself does get the cookie, as it reads the page that the cookie belongs to.
  EXPECT_EQ(fake.headers_seen.at(0), (std::pair<std::string, std::string>{"Cookie", "s=1"}));
}

// The extension names the addresses: a page out on the Internet may not have the program
// read playlists from the machine or the local network, while a page that is itself
// there may; and only http(s) pages are analysed at all.
TEST_F(MediaOptionsTest, APublicPageReadsNoLocalPlaylistAndOtherSchemesNothing) {
  server.add("/local.m3u8", playlist("#EXTM3U\n#EXTINF:29,\na.ts\n#EXT-X-ENDLIST\n"));
  const std::string local = server.url("/local.m3u8");
  struct Case {
    std::string page;
    bool reads;
  };
  // The playlist is on this machine throughout and only the page changes. Public pages are written
  // as IP literals, IPv4 and IPv6, so no name lookup decides the outcome. Being internal is a
  // matter of the host: another port on localhost qualifies.
  const Case cases[] = {
      {server.url("/watch"), true},
      {"http://localhost:1/watch", true},
      {"https://93.184.216.34/watch", false},
      {"https://[2606:2800:220:1::]/watch", false},
      {"https://100.64.0.1/watch", true},  // the page itself is in the shared space
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    // The server keeps counting from one case to the next, so each case looks at the difference.
    const std::size_t before = server.requests("/local.m3u8").size();
    OptionsRequest r = request({detected(local, "hls")});
    r.page_url = c.page;
    const json::Value reply = run(r);
    // A refused playlist is not even requested, which is more than leaving it out of the reply.
    // The fake then answers with its default failure, hence "ok" false for those pages.
    EXPECT_EQ(server.requests("/local.m3u8").size() - before, c.reads ? 1u : 0u) << c.page;
    EXPECT_EQ(reply.value("ok", false), c.reads) << c.page << " " << json::dump_sorted(reply, false);
    // Nothing usable: the extractor is asked about the page instead, which is public.
    EXPECT_EQ(fake.calls.size(), c.reads ? 0u : 2u) << c.page;
  }

  // Covers other schemes, an upper-case "HTTP", which is refused as well, and an empty address.
  // The ftp page names this machine, so it shows that an internal host does not make up for the
  // scheme.
  for (const std::string page : {"file:///etc/passwd", "ftp://127.0.0.1/", "javascript:alert(1)", "HTTP://x.test/",
                                 "about:blank", ""}) {
    fake.calls.clear();
    const std::size_t before = server.requests("/local.m3u8").size();
    // Deep is set just for the empty address, so the refusal is seen on both ways into the
    // extractor.
    OptionsRequest r = request({detected(local, "hls")}, page.empty());
    r.page_url = page;
    EXPECT_EQ(json::dump_sorted(run(r), false), R"({"error":"address not supported","ok":false,"playlist":false})")
        << page;
    // The page check must come first: with no extractor call and no playlist request, a refused
    // page causes no outside work.
    EXPECT_TRUE(fake.calls.empty()) << page;
    EXPECT_EQ(server.requests("/local.m3u8").size(), before) << page;
  }
}

// A name's addresses are its owner's answer: a public name may resolve to loopback for
// the check and to anything for the fetch. Only "localhost" and internal IP literals make
// a page internal; the machine's own host name, resolving to loopback here, does not.
TEST_F(MediaOptionsTest, APageNamedByANameThatResolvesInsideIsNotInternal) {
  // One byte less than the buffer is offered to gethostname, so the name stays terminated even if
  // it is cut short.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  addrinfo* found = nullptr;
  // Whether a machine's own name resolves depends on its setup, so this is a skip and not a
  // failure.
  if (getaddrinfo(name, nullptr, nullptr, &found) != 0) GTEST_SKIP() << "the host name " << name << " does not resolve";
  bool inside = true;
  // The whole list is walked, since one public address is enough to make the name unsuitable for
  // this test.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    inside = inside && httpclient::is_internal_address(text);
  }
  // Released before the skip below, which returns from the test.
  freeaddrinfo(found);
  // A machine that is itself called "localhost" would count as internal by name, the very case
  // this test must exclude.
  if (!inside || std::string_view(name) == "localhost") {
    GTEST_SKIP() << "the host name " << name << " does not resolve to internal addresses alone";
  }

  server.add("/local.m3u8", playlist("#EXTM3U\n#EXTINF:29,\na.ts\n#EXT-X-ENDLIST\n"));
  OptionsRequest r = request({detected(server.url("/local.m3u8"), "hls")});
  // The page's name leads to this machine and the playlist is here too, so a check that resolved
  // the name would let the read through.
  r.page_url = server.url_for_host(name, "/watch");
  const json::Value reply = run(r);
  EXPECT_EQ(server.request_count("/local.m3u8"), 0u) << json::dump_sorted(reply, false);
  EXPECT_EQ(fake.calls.size(), 2u) << "nothing usable: the extractor is asked instead";

  // Same request, same playlist, only the host name changed: now the read happens. It shows that
  // the count of 0 above came from the page's name and not from a playlist that could not be read.
  r.page_url = server.url_for_host("localhost", "/watch");
  EXPECT_TRUE(run(r).at("ok").get<bool>());
  EXPECT_EQ(server.request_count("/local.m3u8"), 1u);
}

// Through a proxy the program sees no address, only the names the proxy resolves: those
// only the user's networks answer are refused like internal IP literals, before the
// proxy is asked.
TEST_F(MediaOptionsTest, ThroughAProxyLocalNamesAreRefusedForAPublicPage) {
  ondrix::testing::Socks4aProxy proxy;
  httpclient::Options through;
  // The address is copied into the callback, which therefore depends on no local variable. It
  // returns the proxy for each address asked about, so no request goes round it.
  through.proxy_for = [url = proxy.url()](std::string_view) { return url; };
  const std::string port = std::to_string(server.port());
  std::vector<Detected> items;
  for (const std::string host : {"localhost", "app.localhost", "nas", "printer.local", "db.internal", "nas.home.arpa",
                                 "router.lan", "127.0.0.1", "[::7f00:1]", "[::1]", "media.example"}) {
    items.push_back(detected("http://" + host + ":" + port + "/local.m3u8", "hls"));
  }
  server.add("/local.m3u8", playlist("#EXTM3U\n#EXTINF:29,\na.ts\n#EXT-X-ENDLIST\n"));
  OptionsRequest r = request(std::move(items));
  r.page_url = "https://93.184.216.34/watch";
  const json::Value reply = run(r, through);
  std::vector<std::string> asked;
  for (const auto& q : proxy.requests()) asked.push_back(q.host);
  // The proxy's own record is what is compared: a refusal made after asking it would already have
  // handed over the local name.
  EXPECT_EQ(asked, std::vector<std::string>{"media.example"}) << "only the public name reaches the proxy";
  EXPECT_EQ(server.request_count("/local.m3u8"), 0u) << json::dump_sorted(reply, false);

  // A page on the machine itself may have its own playlists read through the proxy.
  r.page_url = server.url("/watch");
  // One of the names refused above, now for an internal page: the decision depends on the page and
  // the target together, not on the target alone.
  r.detected = {detected("http://localhost:" + port + "/local.m3u8", "hls")};
  EXPECT_TRUE(run(r, through).at("ok").get<bool>());
  EXPECT_EQ(server.request_count("/local.m3u8"), 1u);
}

TEST_F(MediaOptionsTest, ExtractorFailuresAndEmptyAnalyses) {
  fake.answer = Err{ytdlp::Error::playlist()};
  // A deep request without detected media goes straight to the extractor. "playlist" is true for
  // this error alone, so a caller can tell a playlist page from other failures without reading the
  // text.
  EXPECT_EQ(json::dump_sorted(run(request({}, true)), false),
            R"({"error":")" + ytdlp::Error::playlist().text() + R"(","ok":false,"playlist":true})");

  fake.answer = Err{ytdlp::Error::timeout()};
  EXPECT_EQ(json::dump_sorted(run(request({})), false),
            R"({"error":")" + ytdlp::Error::timeout().text() + R"(","ok":false,"playlist":false})");

  // Takes effect before the answer set earlier, which is still in place. The calls are cleared
  // because the two runs above have already been recorded.
  fake.install_error = ytdlp::Error::install("no network");
  fake.calls.clear();
  EXPECT_EQ(json::dump_sorted(run(request({})), false),
            R"({"error":")" + ytdlp::Error::install("no network").text() + R"(","ok":false,"playlist":false})");
  EXPECT_EQ(fake.calls.size(), 1u) << "no analysis without the program";

  // From here the install works again, and a successful analysis with an empty list still becomes
  // a failure reply, with a message of its own.
  fake.install_error.reset();
  fake.answer = ytdlp::PageChoices{"Title", {}};
  EXPECT_EQ(json::dump_sorted(run(request({})), false),
            R"({"error":"no downloadable video found","ok":false,"playlist":false})");
  // The same request is repeated to show that this message follows the language at the time of the
  // run.
  i18n::set_language("fr");
  EXPECT_EQ(json::dump_sorted(run(request({})), false),
            R"({"error":"aucune vidéo téléchargeable trouvée","ok":false,"playlist":false})");
}

// The dispatcher hands "options" to the program's side and adds "config" to its reply.
class OptionsDelegate : public ondrix::testing::RecordingDelegate {
 public:
  // Stores the request as the dispatcher parsed it and answers with a fixed failure, so that
  // whatever else is in the reply was added by the dispatcher.
  asio::awaitable<json::Value> media_options(OptionsRequest request) override {
    seen = request;
    json::Value reply = json::Value::object();
    reply["ok"] = false;
    reply["error"] = "e";
    reply["playlist"] = true;
    co_return reply;
  }
  std::optional<OptionsRequest> seen;
};

TEST(OptionsDispatch, TheReplyGetsTheConfigObject) {
  i18n::set_language("fr");
  OptionsDelegate delegate;
  // A plain context driven by the test's own thread: run() returns once the coroutine has
  // finished, so get() below has its value ready. No runtime threads are needed.
  asio::io_context io;
  auto f = asio::co_spawn(
      io,
      handle_request(R"({"type":"options","pageUrl":"https://p/","deep":true,"cookies":{},"detected":[{"url":"https://p/v.mp4","kind":"file","size":5}]})",
                     delegate),
      asio::use_future);
  io.run();
  // "config" is added to a failure reply too, and the delegate's three members come through
  // unchanged.
  EXPECT_EQ(json::dump_sorted(f.get(), false),
            R"({"config":{"capture":true,"extensions":["zip",""],"language":"fr"},"error":"e","ok":false,"playlist":true})");
  // Checked before the optional is read; it would be empty if the dispatcher had never called the
  // delegate.
  ASSERT_TRUE(delegate.seen);
  EXPECT_TRUE(delegate.seen->deep);
  ASSERT_EQ(delegate.seen->detected.size(), 1u);
  EXPECT_EQ(delegate.seen->detected[0].size, 5u);
}

}  // namespace
}  // namespace ondrix::ipc
