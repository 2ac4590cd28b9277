/*
 * Checks how a page download gets from the extractor's JSON to a file on disk. The first tests
 * call the choice of quality and the merging of headers directly, with small hand-made lists. The
 * others run whole jobs: the fake extractor is given its answer, a page is added to a real
 * manager, and the test waits until the job has settled before it looks at the item, the file, the
 * server's requests or the extractor's calls. The answer must be set before the page is added,
 * because the job may start at once.
 */
#include "apps/desktop/page_analysis.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/manager.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// height is empty for a format that does not tell it, which the fallback cases below rely on.
ytdlp::Choice video(std::string id, std::optional<std::uint32_t> height, bool available = true) {
  ytdlp::Choice c;
  c.id = std::move(id);
  c.kind = "file";
  c.height = height;
  c.available = available;
  return c;
}

ytdlp::Choice sound(std::string id) {
  ytdlp::Choice c = video(std::move(id), std::nullopt);
  c.audio_only = true;
  return c;
}

// A null result becomes "none", so the tables can compare plain ids.
std::string chosen(std::string_view quality, const std::vector<ytdlp::Choice>& choices) {
  const auto* c = choose_quality(quality, choices);
  return c ? c->id : "none";
}

TEST(ChooseQuality, HeightsBestAndFallBacks) {
  const std::vector<ytdlp::Choice> three = {video("1080", 1080), video("720", 720), video("480", 480), sound("a")};
  // A number takes that height or the next one below: "1000" gives 720. Below the smallest, as
  // with "100" or "0", the smallest is taken. Text that is not wholly a number, such as "1080p", "
  // 720" or "-5", counts as best, though a leading plus is accepted. 4294967295 is the largest
  // 32-bit height and 4294967296 no longer fits; both end at 1080.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"best", "1080"}, {"720", "720"},   {"1000", "720"}, {"100", "480"},       {"+480", "480"},
      {"1080p", "1080"}, {"Best", "1080"}, {"", "1080"},    {"+", "1080"},        {"-5", "1080"},
      {" 720", "1080"},  {"audio", "a"},   {"4294967295", "1080"}, {"4294967296", "1080"}, {"0", "480"},
  };
  for (const auto& [quality, expected] : cases) EXPECT_EQ(chosen(quality, three), expected) << quality;

  // The unavailable video is passed over even though its height matches "720" exactly, and the
  // first sound stands in for it.
  const std::vector<ytdlp::Choice> sounds = {video("off", 720, false), sound("a1"), sound("a2")};
  EXPECT_EQ(chosen("best", sounds), "a1");
  EXPECT_EQ(chosen("720", sounds), "a1");
  EXPECT_EQ(chosen("audio", sounds), "a1");

  // The fallback works in the other direction too: with no sound in the list, "audio" takes a
  // video.
  EXPECT_EQ(chosen("audio", {video("v", 360)}), "v");
  // No height at all: "720" falls back on the last video choice.
  EXPECT_EQ(chosen("720", {video("x", std::nullopt), video("y", std::nullopt)}), "y");
  EXPECT_EQ(chosen("best", {video("off1", 720, false), video("off2", 480, false)}), "none");
  EXPECT_EQ(chosen("best", {}), "none");
}

// The choice's headers come first and keep their order, then the item's cookies follow. Names are
// compared without regard to case, so both Cookie and COOKIE are carried over, and a single
// lower-case cookie of the choice keeps both out. The Referer of the item is left behind in each
// case.
TEST(MergeHeaders, ItemCookiesOnlyWhenTheChoiceHasNone) {
  const HeaderPairs item = {{"Cookie", "a=1"}, {"Referer", "https://p/"}, {"COOKIE", "b=2"}};
  EXPECT_EQ(merge_headers({{"User-Agent", "UA"}}, item),
            (HeaderPairs{{"User-Agent", "UA"}, {"Cookie", "a=1"}, {"COOKIE", "b=2"}}));
  EXPECT_EQ(merge_headers({{"cookie", "own=1"}, {"Accept", "*"}}, item),
            (HeaderPairs{{"cookie", "own=1"}, {"Accept", "*"}}));
  EXPECT_EQ(merge_headers({}, {{"Referer", "r"}}), HeaderPairs{});
}

// Page downloads through a real manager, the extractor being the fake.
class PageJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    // This is the yt-dlp path inside tools_dir below, so the manager finds the fake where it looks
    // for its own tool.
    fake.install(box / "local/tools/yt-dlp");
    Config c;
    c.downloads_path = box / "roaming/downloads.json";
    c.incomplete_dir = box / "local/incomplete";
    c.default_dir = box / "Downloads";
    c.tools_dir = box / "local/tools";
    c.limiter = std::make_shared<limiter::Limiter>(0);
    c.http_client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
    c.settings.antivirus.scan = false;
    c.executor = rt.executor();
    // The scanner's search path and configuration point into the sandbox, so an antivirus
    // installed on the machine plays no part.
    c.scan_options.search_path = (box / "bin").native();
    c.scan_options.clamd_config = box / "no-clamd.conf";
    c.scan_options.watch_cycles = 2;
    c.scan_options.watch_period = 10ms;
    mgr = Manager::create(std::move(c));
  }
  // Jobs are stopped and waited for before close(), and the remaining tasks before the manager is
  // released, since they may still use the runtime, the server and the sandbox that the fixture
  // destroys next.
  void TearDown() override {
    mgr->stop_all();
    EXPECT_TRUE(testing::wait_until([&] { return mgr->running_count() == 0; }, 30s));
    mgr->close();
    EXPECT_TRUE(testing::wait_until([&] { return mgr->tasks_alive() == 0; }, 30s));
    mgr.reset();
  }

  // The page's own address is never served by the test server; the fake answers for it. The item
  // carries a Cookie and a Referer so that a test can see which of them reaches the media request.
  std::uint64_t add_page(std::optional<std::string> quality = std::nullopt,
                         std::optional<std::string> name = std::nullopt) {
    NewDownload r;
    r.url = "https://video.test/watch?v=1";
    r.dir = box / "Downloads";
    r.kind = ItemKind::Page;
    r.quality = std::move(quality);
    r.filename = std::move(name);
    r.headers = {{"Cookie", "session=abc"}, {"Referer", "https://video.test/"}};
    r.connections = 2;
    return mgr->add(r, false);
  }
  // The status alone is not enough: the job must also have stopped running, so that what the test
  // reads next no longer changes. A job that ends in another status makes this wait the full 60 s
  // and return false.
  bool settled(std::uint64_t id, ItemStatus s) {
    return testing::wait_until(
        [&] {
          auto i = mgr->find(id);
          return i && i->status == s && !mgr->is_running(id);
        },
        60s);
  }
  Item item(std::uint64_t id) { return mgr->find(id).value_or(Item{}); }

  // formats is JSON text and is parsed here, so a mistake in a test's literal shows up before the
  // extractor runs. The default title has a colon, which a file name does not keep.
  std::string page(const std::string& formats, const std::string& title = "My Clip: part 1") const {
    return json::Value{{"title", title}, {"formats", json::Value::parse(formats)}}.dump();
  }

  runtime::Runtime rt{4, 4};
  testing::Sandbox box{"ondrix-page"};
  testing::FakeExtractor fake{box / "fake"};
  testing::TestServer server;
  std::shared_ptr<Manager> mgr;
};

// Both formats can be downloaded, so a request for /360.mp4 would mean the quality was ignored.
// The file name is the title with the colon turned into an underscore, plus the format's
// extension.
TEST_F(PageJobs, FileChoiceIsFetchedWithItsHeadersAndNamedAfterTheTitle) {
  server.add("/720.mp4", testing::Resource::random(50000));
  server.add("/360.mp4", testing::Resource::random(100));
  const std::string formats = R"([
    {"format_id":"18","url":")" + server.url("/360.mp4") + R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"http","height":360},
    {"format_id":"22","url":")" + server.url("/720.mp4") + R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"http","height":720,
     "http_headers":{"User-Agent":"Fake UA","Accept":"*/*"}}])";
  fake.answer(page(formats));
  const auto id = add_page("720");
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  const Item done = item(id);
  EXPECT_EQ(done.filename, "My Clip_ part 1.mp4");
  EXPECT_EQ(testing::read_whole_file(box / "Downloads/My Clip_ part 1.mp4"), testing::random_bytes(50000));
  // The list keeps the page: the next start analyses it again.
  EXPECT_EQ(done.kind, ItemKind::Page);
  EXPECT_EQ(done.url, "https://video.test/watch?v=1");
  EXPECT_EQ(done.quality, "720");
  EXPECT_FALSE(done.filename_override);

  const auto requests = server.requests("/720.mp4");
  ASSERT_FALSE(requests.empty());
  // The User-Agent comes from the chosen format's http_headers and the Cookie from the item, as
  // that format brings none of its own.
  EXPECT_EQ(requests[0].header("User-Agent"), "Fake UA");
  EXPECT_EQ(requests[0].header("Cookie"), "session=abc");
  EXPECT_FALSE(requests[0].header("Referer")) << "only cookies of the item go along";
  EXPECT_EQ(server.request_count("/360.mp4"), 0u);

  // One analysis serves the whole download. The page address is the last argument, after the
  // options.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"-J", "--no-playlist"}));
  EXPECT_EQ(args.back(), "https://video.test/watch?v=1");
}

// The given name replaces the title but not the extension: the stream is saved as .ts although the
// format says mp4. The override stays on the finished item, ready for another run of the same
// page.
TEST_F(PageJobs, NameOverrideKeepsItsStem) {
  server.add("/v.m3u8", testing::Resource{.body = "#EXTM3U\n#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n"});
  server.add("/s.ts", testing::Resource{.body = "segment"});
  fake.answer(page(R"([{"format_id":"hls-1","url":")" + server.url("/v.m3u8") +
                   R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"m3u8_native","height":480}])"));
  const auto id = add_page(std::nullopt, "01 - Intro");
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  EXPECT_EQ(item(id).filename, "01 - Intro.ts");
  EXPECT_EQ(testing::read_whole_file(box / "Downloads/01 - Intro.ts"), "segment");
  EXPECT_EQ(item(id).filename_override, "01 - Intro");
}

TEST_F(PageJobs, RefusedPagesEndInErrorWithTheText) {
  struct Case {
    std::string out;
    int exit_code;
    std::string err;
    std::string expected;
  };
  const std::string en_playlist = i18n::translate("en", "yt.playlist");
  // An extractor that exits with 1 is reported by its ERROR line, without the prefix and without
  // the warning before it; with nothing on stderr a general text is used. Exit code 0 can still be
  // refused, for a playlist, a live stream, formats that are null, or a lone vp9 format without
  // sound.
  const std::vector<Case> cases = {
      {R"({"_type":"playlist","title":"P"})", 0, "", "page analysis: " + en_playlist},
      {R"({"is_live":true})", 0, "", "page analysis: " + i18n::translate("en", "media.live")},
      {"", 1, "WARNING: x\nERROR: [site] Private video\n", "page analysis: [site] Private video"},
      {"", 1, "", "page analysis: yt-dlp failed"},
      {R"({"title":"t","formats":null})", 0, "",
       "page analysis: unreadable response from yt-dlp: formats: invalid type: null, expected a list of Format"},
      {R"({"formats":[{"format_id":"x","url":"https://x","vcodec":"vp9","acodec":"none","protocol":"https","ext":"webm","height":720}]})",
       0, "", "page analysis: " + i18n::translate("en", "yt.noVideo")},
  };
  for (const auto& c : cases) {
    fake.answer(c.out, c.exit_code, c.err);
    const auto id = add_page();
    ASSERT_TRUE(settled(id, ItemStatus::Error)) << c.out;
    EXPECT_EQ(item(id).error, c.expected);
    EXPECT_EQ(item(id).kind, ItemKind::Page);
  }
}

TEST_F(PageJobs, StopDuringTheAnalysisPausesAndKillsTheExtractor) {
  fake.hang(true);
  const auto id = add_page();
  // The pid file shows that the extractor has started its child, so the pause falls in the middle
  // of the analysis and not before it.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(fake.child_pid_file()); }, 30s));
  const int child = std::stoi(testing::read_whole_file(fake.child_pid_file()));
  mgr->pause(id);
  ASSERT_TRUE(settled(id, ItemStatus::Paused));
  // A pause is no failure, so the interrupted analysis leaves no error text.
  EXPECT_FALSE(item(id).error);
  const auto running = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is sought. In "123 (sh) S 1" the state letter is two characters further on. Z is a
    // process that has ended but has not been reaped, which counts as gone.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // The pid is that of the extractor's child, so killing only the program the manager started
  // would not pass. The process may take a moment to vanish, hence the polling.
  EXPECT_TRUE(testing::wait_until([&] { return !running(child); }, 10s));
}

}  // namespace
}  // namespace ondrix::manager
