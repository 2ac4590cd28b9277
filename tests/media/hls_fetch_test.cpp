// ondrix-fetch's HLS modes as a separate process: their output contract, the language
// option, and a download killed with SIGKILL that resumes from its segment files.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/media/hls_fixtures.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

using namespace std::chrono_literals;
using testing::Resource;
namespace fs = std::filesystem;

// ondrix-fetch as a child process with its standard output in a file.
struct Tool : testing::ChildProgram {
  Tool(std::vector<std::string> args, const fs::path& out)
      : ChildProgram(testing::command(ONDRIX_FETCH_BINARY, std::move(args)), out) {}
};

class HlsTool : public ::testing::Test {
 protected:
  int run(std::vector<std::string> args) { return Tool(std::move(args), box / "out.json").wait(60s); }
  std::string output() { return box.read_file("out.json"); }

  testing::TestServer server;
  testing::Sandbox box{"ondrix-fetch-hls"};
  fs::path dir = box.make_dir("downloads");
};

std::string playlist(std::size_t n) {
  std::string out = "#EXTM3U\n";
  for (std::size_t i = 0; i < n; ++i) out += "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n";
  return out + "#EXT-X-ENDLIST\n";
}

TEST_F(HlsTool, DownloadEndsLikeTheFileMode) {
  const fs::path src = testing::hls::fixtures() / "ts";
  testing::hls::serve_folder(server, src, "/ts");
  ASSERT_EQ(run({"--hls", server.url("/ts/index.m3u8"), "--dir", dir.string(), "--name", "clip", "--connections",
                 "2", "--header", "X-Token: abc"}),
            0);
  EXPECT_EQ(output(), "{\"outcome\":\"completed\",\"path\":\"" + (dir / "clip.ts").string() + "\"}\n");
  const auto media = testing::hls::read_media(src, "index.m3u8", server.url("/ts/index.m3u8"));
  EXPECT_EQ(testing::read_whole_file(dir / "clip.ts"), testing::hls::expected_output(media, src));
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("X-Token"), "abc") << r.target;

  // Errors in the language asked for, else in the user's.
  ASSERT_EQ(run({"--hls", server.url("/none.m3u8"), "--dir", dir.string(), "--lang", "fr"}), 1);
  EXPECT_EQ(output(), "{\"error\":\"le serveur a répondu 404\"}\n");
  ASSERT_EQ(run({"--lang", "en", "--hls", server.url("/none.m3u8"), "--dir", dir.string()}), 1);
  EXPECT_EQ(output(), "{\"error\":\"the server responded 404\"}\n");
  ASSERT_EQ(run({"--hls", server.url("/none.m3u8")}), 1);  // no --dir
  EXPECT_TRUE(output().starts_with("{\"error\":\"usage: ")) << output();
  ASSERT_EQ(run({"--hls", server.url("/none.m3u8"), "--dir", dir.string(), "--header", "novalue"}), 1);
  EXPECT_EQ(output(), "{\"error\":\"invalid header: novalue\"}\n");
  ASSERT_EQ(run({"--hls", server.url("/none.m3u8"), "--lang"}), 1);
  EXPECT_EQ(output(), "{\"error\":\"missing value for --lang\"}\n");
}

TEST_F(HlsTool, InspectPrintsTheSummary) {
  server.add("/p.m3u8", Resource{.body = "#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:2.5,\nb.ts\n"});
  ASSERT_EQ(run({"--inspect", server.url("/p.m3u8"), "--header", "Referer: http://page.example/"}), 0);
  EXPECT_EQ(output(), "{\"kind\":\"media\",\"duration\":6.5,\"segments\":2,\"encrypted\":false,\"live\":true}\n");
  EXPECT_EQ(server.requests("/p.m3u8").at(0).header("Referer"), "http://page.example/");
  server.add("/not.m3u8", Resource{.body = "hello"});
  ASSERT_EQ(run({"--inspect", server.url("/not.m3u8"), "--lang", "en"}), 1);
  EXPECT_EQ(output(), "{\"error\":\"this is not an HLS playlist\"}\n");
}

// SIGTERM stops through the control channel; SIGKILL leaves finished segment files,
// and the next run fetches only what is missing.
TEST_F(HlsTool, StoppedOrKilledDownloadsResume) {
  constexpr std::size_t kSegments = 12;
  server.add("/k.m3u8", Resource{.body = playlist(kSegments)});
  for (std::size_t i = 0; i < kSegments; ++i) {
    server.add("/s" + std::to_string(i) + ".ts",
               Resource{.body = testing::random_bytes(2000, static_cast<std::uint32_t>(i)), .delay = 200ms});
  }
  const fs::path work = dir / "k.ts.ondrix-hls";
  const auto finished = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) n += e.path().extension() == ".seg";
    return n;
  };
  {
    Tool stopped({"--hls", server.url("/k.m3u8"), "--dir", dir.string(), "--connections", "2"}, box / "out.json");
    ASSERT_TRUE(testing::wait_until([&] { return finished() >= 2; }, 30s));
    stopped.signal(SIGTERM);
    ASSERT_EQ(stopped.wait(30s), 2);
    EXPECT_EQ(output(), "{\"outcome\":\"stopped\",\"path\":\"" + (dir / "k.ts").string() + "\"}\n");
  }
  const std::size_t after_stop = finished();
  {
    Tool killed({"--hls", server.url("/k.m3u8"), "--dir", dir.string(), "--connections", "2"}, box / "out.json");
    ASSERT_TRUE(testing::wait_until([&] { return finished() >= after_stop + 2; }, 30s));
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.wait(30s), 128 + SIGKILL);
  }
  std::vector<bool> kept(kSegments);
  for (std::size_t i = 0; i < kSegments; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06zu.seg", i);
    kept[i] = fs::exists(work / name);
  }
  ASSERT_LT(finished(), kSegments);
  server.clear_log();
  ASSERT_EQ(run({"--hls", server.url("/k.m3u8"), "--dir", dir.string(), "--connections", "4"}), 0);
  std::string expected;
  for (std::size_t i = 0; i < kSegments; ++i) {
    expected += testing::random_bytes(2000, static_cast<std::uint32_t>(i));
    EXPECT_EQ(server.request_count("/s" + std::to_string(i) + ".ts"), kept[i] ? 0u : 1u) << i;
  }
  EXPECT_EQ(testing::read_whole_file(dir / "k.ts"), expected);
  EXPECT_FALSE(fs::exists(work));
}

}  // namespace
}  // namespace ondrix
