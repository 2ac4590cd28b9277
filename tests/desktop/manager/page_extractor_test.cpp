// Page downloads of ordinary pages whose extractor cannot tell the codecs: a plain
// <video src> and an HLS <source>, through the fake and through the real extractor.
#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/manager/manager.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/manager/manager_config.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/env.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's program is a script over its Python package; served as the release asset it
// runs from the tools folder as the release's own file would.
const fs::path kRealExtractor = "/usr/bin/yt-dlp";

class UnknownCodecPages : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    server.add("/page.html", html("<html><head><title>Plain clip</title></head><body>"
                                  "<video src=\"clip.mp4\" controls></video></body></html>"));
    server.add(
        "/hls.html",
        html("<html><head><title>Stream clip</title></head><body><video controls>"
             "<source src=\"media.m3u8\" type=\"application/x-mpegURL\"></video></body></html>"));
    testing::Resource clip = testing::Resource::random(300000, 7);
    clip.content_type = "video/mp4";
    server.add("/clip.mp4", clip);
    testing::Resource playlist;
    playlist.body =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXTINF:2,\nseg1.ts\n#EXT-X-"
        "ENDLIST\n";
    playlist.content_type = "application/vnd.apple.mpegurl";
    server.add("/media.m3u8", playlist);
    server.add("/seg0.ts", testing::Resource::random(40000, 1));
    server.add("/seg1.ts", testing::Resource::random(30000, 2));

    mgr = Manager::create(sandboxed_test_config(box.path(), rt));
  }
  void TearDown() override {
    manager::stop_and_close(*mgr);
    mgr.reset();
  }

  static testing::Resource html(std::string body) {
    testing::Resource r;
    r.body = std::move(body);
    r.content_type = "text/html; charset=utf-8";
    return r;
  }

  // Serves the real extractor as the release's program, with its checksum list.
  void release_real_extractor() {
    ASSERT_TRUE(fs::is_regular_file(kRealExtractor))
        << "yt-dlp of scripts/packages.txt is not installed";
    const std::string program = testing::read_whole_file(kRealExtractor);
    server.add("/rel/yt-dlp", testing::Resource{.body = program});
    server.add("/rel/SHA2-256SUMS",
               testing::Resource{.body = testing::sha256_hex(program) + "  yt-dlp\n"});
  }

  std::uint64_t add_page(const std::string& path, HeaderPairs headers = {}) {
    NewDownload r;
    r.url = server.url(path);
    r.dir = box / "Downloads";
    r.kind = ItemKind::Page;
    r.headers = std::move(headers);
    r.connections = 2;
    return mgr->add(r, false);
  }
  Item completed(std::uint64_t id) {
    const bool done = testing::wait_until(
        [&] {
          auto i = mgr->find(id);
          return i && (i->status == ItemStatus::Completed || i->status == ItemStatus::Error) &&
                 !mgr->is_running(id);
        },
        120s);
    const Item i = mgr->find(id).value_or(Item{});
    EXPECT_TRUE(done);
    EXPECT_EQ(i.status, ItemStatus::Completed) << i.error.value_or("");
    return i;
  }

  testing::Sandbox box{"ondrix-page-codecs"};
  testing::TestServer server;
  // The real extractor reads these: no proxy but loopback's, its cache in the sandbox.
  testing::ScopedEnv env{std::map<std::string, std::optional<std::string>>{
      {"ONDRIX_YTDLP_RELEASE_URL", server.url("/rel")},
      {"XDG_CACHE_HOME", (box / "cache").string()},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt}}};
  runtime::Runtime rt{4, 4};
  std::shared_ptr<Manager> mgr;
};

TEST_F(UnknownCodecPages, FakeExtractorDocumentsDownload) {
  testing::FakeExtractor fake{box / "fake"};
  fake.install(box / "local/tools/yt-dlp");

  fake.answer(testing::unknown_codecs_page("Plain clip", server.url("/clip.mp4"), "http"));
  const Item file = completed(add_page("/page.html"));
  EXPECT_EQ(file.filename, "Plain clip.mp4");
  EXPECT_EQ(testing::read_whole_file(file.path.value_or("")), testing::random_bytes(300000, 7));

  fake.answer(
      testing::unknown_codecs_page("Stream clip", server.url("/media.m3u8"), "m3u8_native"));
  const Item stream = completed(add_page("/hls.html"));
  EXPECT_EQ(stream.filename, "Stream clip.ts");
  EXPECT_EQ(testing::read_whole_file(stream.path.value_or("")),
            testing::random_bytes(40000, 1) + testing::random_bytes(30000, 2));
}

TEST_F(UnknownCodecPages, RealExtractorInstalledFromTheReleaseDownloads) {
  release_real_extractor();

  const Item file = completed(add_page("/page.html"));
  EXPECT_EQ(file.path.value_or("").extension(), ".mp4");
  EXPECT_EQ(testing::read_whole_file(file.path.value_or("")), testing::random_bytes(300000, 7));
  // Installed once, checked, and run from the tools folder.
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 1u);
  EXPECT_EQ(testing::read_whole_file(box / "local/tools/yt-dlp"),
            testing::read_whole_file(kRealExtractor));
  EXPECT_GE(server.request_count("/page.html"), 1u);

  const Item stream = completed(add_page("/hls.html"));
  EXPECT_EQ(stream.path.value_or("").extension(), ".ts");
  EXPECT_EQ(testing::read_whole_file(stream.path.value_or("")),
            testing::random_bytes(40000, 1) + testing::random_bytes(30000, 2));
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 1u);
}

// The real extractor repeats the page's Cookie in every format's headers, whatever the
// format's host: a page on 127.0.0.1 whose video is on localhost (another site) has its
// cookie sent to the page and to a video beside it, never to the other site.
TEST_F(UnknownCodecPages, RealExtractorsEchoedCookieStaysOnThePagesSite) {
  release_real_extractor();
  server.add("/cross.html", html("<html><head><title>Cross clip</title></head><body><video src=\"" +
                                 server.url_for_host("localhost", "/far.mp4") + "\" controls></video></body></html>"));
  testing::Resource far = testing::Resource::random(200000, 9);
  far.content_type = "video/mp4";
  server.add("/far.mp4", far);

  const Item crossed = completed(add_page("/cross.html", {{"Cookie", "session=abc"}}));
  EXPECT_EQ(testing::read_whole_file(crossed.path.value_or("")), testing::random_bytes(200000, 9));
  ASSERT_FALSE(server.requests("/cross.html").empty());
  EXPECT_EQ(server.requests("/cross.html").front().header("Cookie"), "session=abc") << "the page has its cookie";
  ASSERT_FALSE(server.requests("/far.mp4").empty());
  for (const auto& r : server.requests("/far.mp4")) EXPECT_FALSE(r.header("Cookie")) << r.header("Cookie").value_or("");

  const Item near = completed(add_page("/page.html", {{"Cookie", "session=abc"}}));
  EXPECT_EQ(testing::read_whole_file(near.path.value_or("")), testing::random_bytes(300000, 7));
  ASSERT_FALSE(server.requests("/clip.mp4").empty());
  for (const auto& r : server.requests("/clip.mp4")) EXPECT_EQ(r.header("Cookie"), "session=abc");
}

}  // namespace
}  // namespace ondrix::manager
