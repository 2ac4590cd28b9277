// ondrix-fetch's HLS modes as a separate process: their output contract, the language
// option, a download killed with SIGKILL that resumes from its segment files, the order
// in which the output is made durable, and a folder shared with another account.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/media/hls_fixtures.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sync_order.hpp"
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

// The output's bytes are durable before it takes its name, and it has its name before the
// segments it was made of go; the lengths record is never synced (a lost line only
// costs a fetch).
TEST_F(HlsTool, TheOutputIsSyncedBeforeItsNameAndItsNameComesBeforeItsSegmentsGo) {
  constexpr std::size_t kSegments = 3;
  server.add("/d.m3u8", Resource{.body = playlist(kSegments)});
  std::string expected;
  for (std::size_t i = 0; i < kSegments; ++i) {
    const std::string body = testing::random_bytes(3000, static_cast<std::uint32_t>(i));
    server.add("/s" + std::to_string(i) + ".ts", Resource{.body = body});
    expected += body;
  }
  testing::SyncOrder order(box / "sync.log");
  {
    testing::SyncOrder::Scope preload(order);
    ASSERT_EQ(run({"--hls", server.url("/d.m3u8"), "--dir", dir.string(), "--connections", "1"}), 0);
  }
  const fs::path output = dir / "d.ts";
  const fs::path work = dir / "d.ts.ondrix-hls";
  EXPECT_EQ(testing::read_whole_file(output), expected);
  const auto events = order.events();
  const auto named = testing::order_of(events, "rename", output);
  ASSERT_TRUE(named) << "the output never took its name";
  const std::string part = events[*named].path;
  const auto synced = testing::order_of(events, "fdatasync", part);
  ASSERT_TRUE(synced) << part << " was never synced";
  EXPECT_LT(*synced, *named);
  for (std::size_t i = 0; i < kSegments; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06zu.seg", i);
    const auto removed = testing::order_of(events, "unlink", work / name);
    ASSERT_TRUE(removed) << name;
    EXPECT_GT(*removed, *named) << name;
  }
  EXPECT_FALSE(testing::order_of(events, "fsync", work / "lengths"));
  EXPECT_FALSE(testing::order_of(events, "fdatasync", work / "lengths"));
}

// The unprivileged account 65534 (no groups) runs `script` with sh; nullopt when this
// machine gives no second account, with the reason.
std::optional<std::string> no_second_account() {
  if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups -- true >/dev/null 2>&1") != 0)
    return "no second account here: setpriv cannot switch to uid 65534 (not root, or no setpriv)";
  return std::nullopt;
}

int as_other_account(const std::string& script) {
  return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -ec '" + script + "'").c_str());
}

// In a folder every account may write into, what another account planted is never
// written through and never taken as ours: its work folder is passed over (our work
// folder takes the next name), and in a work folder of ours it could write into, its
// links are replaced and its segments and records are distrusted.
TEST_F(HlsTool, AnotherAccountsPlantsInASharedFolderAreNeverTakenOrWrittenThrough) {
  if (auto why = no_second_account()) GTEST_SKIP() << *why;
  constexpr std::size_t kSegments = 3;
  server.add("/f.m3u8", Resource{.body = playlist(kSegments)});
  server.add("/o.m3u8", Resource{.body = playlist(kSegments)});
  std::string expected;
  for (std::size_t i = 0; i < kSegments; ++i) {
    const std::string body = testing::random_bytes(3000, static_cast<std::uint32_t>(i + 7));
    server.add("/s" + std::to_string(i) + ".ts", Resource{.body = body});
    expected += body;
  }
  fs::permissions(box.path(), fs::perms(0755));
  const fs::path shared = box.make_dir("shared");
  fs::permissions(shared, fs::perms(0777));
  const fs::path victim_a = box.write_file("private/a", "victim a");
  const fs::path victim_b = box.write_file("private/b", "victim b");
  fs::permissions(box / "private", fs::perms(0700));

  struct Case {
    std::string name;
    bool own_folder;     // the work folder is ours, left writable by everyone
    std::string plant;   // run as the other account inside `shared`
    std::string output;  // where the download ends
  };
  const std::string a = victim_a.string();
  const std::string b = victim_b.string();
  const std::vector<Case> cases{
      {"f", false,
       "mkdir -m 777 f.ts.ondrix-hls; ln -s " + a + " f.ts.ondrix-hls/000000.part; ln -s " + b +
           " f.ts.ondrix-hls/f.ts.part; ln -s " + b + " f.ts.part",
       "f (1).ts"},
      {"o", true,
       "ln -s " + a + " o.ts.ondrix-hls/000000.part; ln -s " + b + " o.ts.ondrix-hls/o.ts.part; ln -s " + b +
           " o.ts.part; printf planted > o.ts.ondrix-hls/000001.seg; printf \"000001.seg 7\\n\" > "
           "o.ts.ondrix-hls/lengths",
       "o.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = shared / (c.name + ".ts.ondrix-hls");
    if (c.own_folder) {
      fs::create_directory(work);
      std::ofstream(work / "source") << server.url("/" + c.name + ".m3u8");
      fs::permissions(work, fs::perms(0777));
    }
    ASSERT_EQ(as_other_account("cd " + shared.string() + " && " + c.plant), 0);
    server.clear_log();
    ASSERT_EQ(run({"--hls", server.url("/" + c.name + ".m3u8"), "--dir", shared.string(), "--connections", "1"}), 0);
    EXPECT_EQ(output(), "{\"outcome\":\"completed\",\"path\":\"" + (shared / c.output).string() + "\"}\n");
    EXPECT_EQ(testing::read_whole_file(shared / c.output), expected);
    EXPECT_EQ(testing::read_whole_file(victim_a), "victim a");
    EXPECT_EQ(testing::read_whole_file(victim_b), "victim b");
    for (std::size_t i = 0; i < kSegments; ++i)
      EXPECT_EQ(server.request_count("/s" + std::to_string(i) + ".ts"), 1u) << i;
    struct stat st {};
    if (c.own_folder) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    } else {
      // The other account's folder is left as it was.
      ASSERT_EQ(::lstat(work.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_TRUE(fs::is_symlink(work / "000000.part"));
    }
  }
}

// The work folder swapped mid-download by another account (renamed away, a link to one
// of the user's folders in its place): the segments still go to the folder opened, the
// output is whole, and nothing in the user's folder is written or removed.
TEST_F(HlsTool, AWorkFolderSwappedMidDownloadIsNeverWrittenThrough) {
  if (auto why = no_second_account()) GTEST_SKIP() << *why;
  constexpr std::size_t kSegments = 4;
  server.add("/w.m3u8", Resource{.body = playlist(kSegments)});
  std::string expected;
  for (std::size_t i = 0; i < kSegments; ++i) {
    const std::string body = testing::random_bytes(3000, static_cast<std::uint32_t>(70 + i));
    server.add("/s" + std::to_string(i) + ".ts", Resource{.body = body, .delay = i >= 2 ? 1500ms : 0ms});
    expected += body;
  }
  fs::permissions(box.path(), fs::perms(0755));
  const fs::path shared = box.make_dir("shared");
  fs::permissions(shared, fs::perms(0777));
  const fs::path victim = box.make_dir("private");
  box.write_file("private/000002.seg", "the user's");
  box.write_file("private/keep", "kept");
  const fs::path work = shared / "w.ts.ondrix-hls";
  Tool tool({"--hls", server.url("/w.m3u8"), "--dir", shared.string(), "--connections", "1"}, box / "out.json");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(work / "000001.seg"); }, 20s));
  ASSERT_EQ(as_other_account("cd " + shared.string() + " && mv w.ts.ondrix-hls gone && ln -s " + victim.string() +
                             " w.ts.ondrix-hls"),
            0);
  ASSERT_EQ(tool.wait(60s), 0) << output();
  EXPECT_EQ(output(), "{\"outcome\":\"completed\",\"path\":\"" + (shared / "w.ts").string() + "\"}\n");
  EXPECT_TRUE(testing::read_whole_file(shared / "w.ts") == expected);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(victim)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"000002.seg", "keep"}));
  EXPECT_EQ(box.read_file("private/000002.seg"), "the user's");
  EXPECT_TRUE(fs::is_empty(shared / "gone")) << "the folder opened is emptied";
  EXPECT_TRUE(fs::is_symlink(work)) << "the other account's link is theirs to remove";
}

}  // namespace
}  // namespace ondrix
