/*
 * Checks how a web page becomes a finished file: which format is chosen, which headers may travel
 * with it, and what a real Manager does with the result. Choice and header rules are tested
 * directly on hand-built values. The job tests first set the fake extractor's answer and the
 * server's resources, then add an item, wait until it has settled, and look at the item, the disk
 * and the requests received. Split pages extend this with separate picture and sound files that
 * have to end up merged.
 */
#include "apps/desktop/manager/page_analysis.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/manager/manager.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/manager/manager_config.hpp"
#include "tests/media/split_fixtures.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the fields that the choice depends on are set; a missing height stands for a format that
// does not tell its size.
ytdlp::Choice video(std::string id, std::optional<std::uint32_t> height, bool available = true) {
  ytdlp::Choice c;
  c.id = std::move(id);
  c.kind = "file";
  c.height = height;
  c.available = available;
  return c;
}

// Starts from a video without a height and marks it as sound, so the two helpers differ in nothing
// but that flag and the height.
ytdlp::Choice sound(std::string id) {
  ytdlp::Choice c = video(std::move(id), std::nullopt);
  c.audio_only = true;
  return c;
}

// Turns a null result into "none" so that the tables can compare plain strings. The id is copied
// before returning, which lets callers pass a temporary list.
std::string chosen(std::string_view quality, const std::vector<ytdlp::Choice>& choices) {
  const auto* c = choose_quality(quality, choices);
  return c ? c->id : "none";
}

TEST(ChooseQuality, HeightsBestAndFallBacks) {
  const std::vector<ytdlp::Choice> three = {video("1080", 1080), video("720", 720), video("480", 480), sound("a")};
  // A height picks the tallest choice not above it: "1000" gives 720. Below all heights, as with
  // "100" or "0", the smallest one is taken. Text that is not a plain number, such as " 720" or
  // "-5", counts as "best", though "+480" is read as 480. 4294967295 is the largest 32-bit value
  // and gives 1080 as a limit; 4294967296 no longer fits and gives 1080 through the fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"best", "1080"}, {"720", "720"},   {"1000", "720"}, {"100", "480"},       {"+480", "480"},
      {"1080p", "1080"}, {"Best", "1080"}, {"", "1080"},    {"+", "1080"},        {"-5", "1080"},
      {" 720", "1080"},  {"audio", "a"},   {"4294967295", "1080"}, {"4294967296", "1080"}, {"0", "480"},
  };
  for (const auto& [quality, expected] : cases) EXPECT_EQ(chosen(quality, three), expected) << quality;

  // The one video is unavailable, so it is passed over even when its exact height is asked for,
  // and the first sound choice wins.
  const std::vector<ytdlp::Choice> sounds = {video("off", 720, false), sound("a1"), sound("a2")};
  EXPECT_EQ(chosen("best", sounds), "a1");
  EXPECT_EQ(chosen("720", sounds), "a1");
  EXPECT_EQ(chosen("audio", sounds), "a1");

  // The fallback works the other way round too: asking for sound where there is none gives the
  // video.
  EXPECT_EQ(chosen("audio", {video("v", 360)}), "v");
  // No height at all: "720" falls back on the last video choice.
  EXPECT_EQ(chosen("720", {video("x", std::nullopt), video("y", std::nullopt)}), "y");
  // An unavailable choice is not a last resort: with nothing else in the list the result is null,
  // the same as for an empty list.
  EXPECT_EQ(chosen("best", {video("off1", 720, false), video("off2", 480, false)}), "none");
  EXPECT_EQ(chosen("best", {}), "none");
}

// The height and id are the same each time, since the header rules under test look at the
// addresses and headers. Passing audio_url makes it a split choice with two legs.
ytdlp::Choice at(std::string url, ytdlp::Headers headers, std::optional<std::string> audio_url = std::nullopt) {
  ytdlp::Choice c = video("c", 720);
  c.url = std::move(url);
  c.audio_url = std::move(audio_url);
  c.headers = std::move(headers);
  return c;
}

TEST(MergeHeaders, ItemCookiesOnlyWhenTheChoiceHasNone) {
  // Two cookie headers in different spelling, plus a Referer that must not be taken over. Both
  // cookies are appended after the choice's own headers, with order and spelling kept.
  const HeaderPairs item = {{"Cookie", "a=1"}, {"Referer", "https://p/"}, {"COOKIE", "b=2"}};
  const std::string page = "https://www.a.localhost/watch";
  const std::string media = "https://cdn.a.localhost/v.mp4";
  EXPECT_EQ(merge_headers(at(media, {{"User-Agent", "UA"}}), item, page),
            (HeaderPairs{{"User-Agent", "UA"}, {"Cookie", "a=1"}, {"COOKIE", "b=2"}}));
  // Header names are compared without regard to case: the lower-case "cookie" of the choice is
  // enough to keep both of the item's cookies out.
  EXPECT_EQ(merge_headers(at(media, {{"cookie", "own=1"}, {"Accept", "*"}}), item, page),
            (HeaderPairs{{"cookie", "own=1"}, {"Accept", "*"}}));
  EXPECT_EQ(merge_headers(at(media, {}), {{"Referer", "r"}}, page), HeaderPairs{});
  // The page's cookies stay on its site, and never leave TLS.
  EXPECT_EQ(merge_headers(at("https://b.localhost/v.mp4", {{"User-Agent", "UA"}}), item, page),
            (HeaderPairs{{"User-Agent", "UA"}}));
  EXPECT_EQ(merge_headers(at("http://cdn.a.localhost/v.mp4", {{"User-Agent", "UA"}}), item, page),
            (HeaderPairs{{"User-Agent", "UA"}}));
  // Plain http to plain http on the same site is allowed, since the page's cookies had no TLS to
  // lose.
  EXPECT_EQ(merge_headers(at("http://cdn.a.localhost/v.mp4", {}), item, "http://www.a.localhost/watch"),
            (HeaderPairs{{"Cookie", "a=1"}, {"COOKIE", "b=2"}}));
}

// The extractor repeats the page's headers, credentials included, in every format: a
// choice keeps them only where the page's credentials may go, for both legs of a split.
TEST(MergeHeaders, TheChoicesOwnCredentialsFollowTheSiteRuleToo) {
  // The first three headers are credentials and are dropped together when the rule says no;
  // User-Agent is not one and stays in every case below.
  const ytdlp::Headers echoed = {{"Cookie", "page=1"}, {"Authorization", "Bearer t"},
                                 {"Proxy-Authorization", "Basic eDp5"}, {"User-Agent", "UA"}};
  const std::string page = "http://127.0.0.1:8080/watch";
  const std::string same = "http://127.0.0.1:9000/v.mp4";
  struct Case {
    ytdlp::Choice choice;
    std::string page;
    HeaderPairs out;
  };
  // One foreign leg is enough to drop the credentials for both, whichever of the two it is. The
  // https page shows both directions of the TLS rule: its sibling host keeps them over https,
  // while the very same host loses them over http. A choice with an empty address matches no site
  // and loses them as well.
  const Case cases[] = {
      {at(same, echoed), page, echoed},
      {at("http://localhost:8080/v.mp4", echoed), page, {{"User-Agent", "UA"}}},
      {at(same, echoed, "http://localhost:8080/a.m4a"), page, {{"User-Agent", "UA"}}},
      {at("http://localhost:8080/v.mp4", echoed, same), page, {{"User-Agent", "UA"}}},
      {at(same, echoed, "http://127.0.0.1:9000/a.m4a"), page, echoed},
      {at("http://www.a.localhost/v.mp4", echoed), "https://www.a.localhost/watch", {{"User-Agent", "UA"}}},
      {at("https://cdn.a.localhost/v.mp4", echoed), "https://www.a.localhost/watch", echoed},
      {at("", echoed), page, {{"User-Agent", "UA"}}},
  };
  for (const auto& c : cases) {
    // The item's cookie "item=2" appears in none of the expected lists: where the choice keeps its
    // own cookie there is no need for it, and where that was dropped the same rule holds the
    // item's back. That is why choice_headers, which knows nothing of the item, must give the same
    // list.
    EXPECT_EQ(merge_headers(c.choice, {{"Cookie", "item=2"}}, c.page), c.out)
        << c.page << " -> " << c.choice.url << " + " << c.choice.audio_url.value_or("-");
    EXPECT_EQ(choice_headers(c.choice, c.page), c.out);
  }
  // Without credentials of its own the item's cookie goes only where all of the choice may have it.
  EXPECT_EQ(merge_headers(at(same, {}, "http://localhost:8080/a.m4a"), {{"Cookie", "item=2"}}, page), HeaderPairs{});
  EXPECT_EQ(merge_headers(at(same, {}, "http://127.0.0.1:1/a.m4a"), {{"Cookie", "item=2"}}, page),
            (HeaderPairs{{"Cookie", "item=2"}}));
}

// Page downloads through a real manager, the extractor being the fake.
class PageJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts are compared word for word in these tests, so the language is fixed before the
    // manager exists.
    i18n::set_language("en");
    // The fake takes the place of yt-dlp inside the sandbox before the manager is created, so the
    // jobs run it and need no network.
    fake.install(box / "local/tools/yt-dlp");
    mgr = Manager::create(sandboxed_test_config(box.path(), rt));
  }
  void TearDown() override {
    // Stops the manager while the runtime, the server and the fake are still alive; its running
    // jobs may be using them.
    manager::stop_and_close(*mgr);
    mgr.reset();
  }

  // The media of these pages are on plain http: so is the page, or its cookies stay behind.
  static constexpr const char* kPage = "http://www.video.localhost/watch?v=1";

  std::uint64_t add_page(std::optional<std::string> quality = std::nullopt,
                         std::optional<std::string> name = std::nullopt, std::string page_url = kPage) {
    NewDownload r;
    r.url = std::move(page_url);
    r.dir = box / "Downloads";
    r.kind = ItemKind::Page;
    r.quality = std::move(quality);
    r.filename = std::move(name);
    // The Referer is there to be left out: tests check that the cookie reaches the media server
    // and the Referer does not.
    r.headers = {{"Cookie", "session=abc"}, {"Referer", "https://www.video.localhost/"}};
    r.connections = 2;
    return mgr->add(r, false);
  }
  // Waits for the status and for the job to have ended, since the status alone could be seen while
  // the job is still finishing. An unknown id simply runs into the time limit and gives false.
  bool settled(std::uint64_t id, ItemStatus s) {
    return testing::wait_until(
        [&] {
          auto i = mgr->find(id);
          return i && i->status == s && !mgr->is_running(id);
        },
        60s);
  }
  // An unknown id gives a blank item, so that a failed lookup shows up as a failed comparison and
  // not as a read of an empty optional.
  Item item(std::uint64_t id) { return mgr->find(id).value_or(Item{}); }

  // The formats are parsed and put in as a value, not as a string, and dump() escapes the title,
  // so titles may hold quotes or control characters.
  std::string page(const std::string& formats, const std::string& title = "My Clip: part 1") const {
    return json::Value{{"title", title}, {"formats", json::Value::parse(formats)}}.dump();
  }

  // Members are built from top to bottom and destroyed in reverse: the fake needs the sandbox
  // folder, and the manager needs the runtime, so they come after them.
  runtime::Runtime rt{4, 4};
  testing::Sandbox box{"ondrix-page"};
  testing::FakeExtractor fake{box / "fake"};
  testing::TestServer server;
  std::shared_ptr<Manager> mgr;
};

TEST_F(PageJobs, FileChoiceIsFetchedWithItsHeadersAndNamedAfterTheTitle) {
  // The two files differ in length, so fetching the wrong format would show in the content as well
  // as in the request counts.
  server.add("/720.mp4", testing::Resource::random(50000));
  server.add("/360.mp4", testing::Resource::random(100));
  const std::string formats = R"([
    {"format_id":"18","url":")" + server.url_for_host("media.video.localhost", "/360.mp4") + R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"http","height":360},
    {"format_id":"22","url":")" + server.url_for_host("media.video.localhost", "/720.mp4") + R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"http","height":720,
     "http_headers":{"User-Agent":"Fake UA","Accept":"*/*"}}])";
  fake.answer(page(formats));
  const auto id = add_page("720");
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  const Item done = item(id);
  // The colon in the title becomes an underscore; the extension comes from the format's "ext".
  EXPECT_EQ(done.filename, "My Clip_ part 1.mp4");
  EXPECT_EQ(testing::read_whole_file(box / "Downloads/My Clip_ part 1.mp4"), testing::random_bytes(50000));
  // The list keeps the page: the next start analyses it again.
  EXPECT_EQ(done.kind, ItemKind::Page);
  EXPECT_EQ(done.url, kPage);
  EXPECT_EQ(done.quality, "720");
  EXPECT_FALSE(done.filename_override);

  const auto requests = server.requests("/720.mp4");
  // An assertion and not an expectation, because the next lines index the first request.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"), "Fake UA");
  EXPECT_EQ(requests[0].header("Cookie"), "session=abc");
  EXPECT_FALSE(requests[0].header("Referer")) << "only cookies of the item go along";
  EXPECT_EQ(server.request_count("/360.mp4"), 0u);

  // One start means one analysis. The page address has to be the last argument, after the options.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"-J", "--no-playlist"}));
  EXPECT_EQ(args.back(), kPage);
}

// Page and media share a site here, so the missing TLS on the media side is the one reason to hold
// the cookie back. The download still completes without it.
TEST_F(PageJobs, CookiesOfAnHttpsPageNeverGoToPlainMedia) {
  server.add("/720.mp4", testing::Resource::random(50000));
  fake.answer(page(R"([{"format_id":"22","url":")" + server.url_for_host("media.video.localhost", "/720.mp4") +
                   R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"http","height":720}])"));
  const auto id = add_page(std::nullopt, std::nullopt, "https://www.video.localhost/watch?v=1");
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  const auto requests = server.requests("/720.mp4");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_FALSE(r.header("Cookie"));
}

// U+202E reverses the display of the text after it, which could make a name look as if it had
// another extension. It becomes an underscore, as does the leading dot that would hide the file.
TEST_F(PageJobs, TitleMakesNoHiddenFileNorTurnedText) {
  server.add("/360.mp4", testing::Resource::random(100));
  fake.answer(page(R"([{"format_id":"18","url":")" + server.url_for_host("media.video.localhost", "/360.mp4") +
                       R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"http","height":360}])",
                   ".profile \u202Egnp"));
  const auto id = add_page();
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  EXPECT_EQ(item(id).filename, "_profile _gnp.mp4");
  EXPECT_EQ(testing::read_whole_file(box / "Downloads/_profile _gnp.mp4"), testing::random_bytes(100));
}

TEST_F(PageJobs, NameOverrideKeepsItsStem) {
  // A playlist with a single segment, whose relative address "s.ts" resolves to /s.ts on the same
  // host.
  server.add("/v.m3u8", testing::Resource{.body = "#EXTM3U\n#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n"});
  server.add("/s.ts", testing::Resource{.body = "segment"});
  fake.answer(page(R"([{"format_id":"hls-1","url":")" + server.url_for_host("media.video.localhost", "/v.m3u8") +
                   R"(","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"m3u8_native","height":480}])"));
  const auto id = add_page(std::nullopt, "01 - Intro");
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  // The format says "mp4", but what was downloaded is a transport stream, so the extension is .ts.
  // The name asked for supplies the stem and stays in filename_override unchanged.
  EXPECT_EQ(item(id).filename, "01 - Intro.ts");
  EXPECT_EQ(testing::read_whole_file(box / "Downloads/01 - Intro.ts"), "segment");
  EXPECT_EQ(item(id).filename_override, "01 - Intro");
}

// The name the analysis gives is the list's from then on, before any download runs (and
// here, where the media is missing, after its failure too): cleaned as a whole, from the
// title or from the name asked for, with the extractor's extension.
TEST_F(PageJobs, TheAnalysisNameIsCleanedBeforeTheListShowsIt) {
  struct Case {
    std::string title;
    std::optional<std::string> name;
    std::string ext;
    std::string listed;
  };
  // Each invisible character becomes one underscore, so two of them give "Clip__". A name with a
  // folder keeps its last part, whose leading dot is then replaced. The extension is cleaned by
  // the same rule: "exe" plus a zero-width space gives "exe_". The long title is cut to
  // kMaxNameBytes less the 4 bytes of ".mp4", so the extension survives the cut.
  const std::vector<Case> cases = {
      {"Clip\u3164\U000E0041", std::nullopt, "mp4", "Clip__.mp4"},
      {"t", "mine\u202Egnp", "mp4", "mine_gnp.mp4"},
      {"t", "dir/.hidden", "mp4", "_hidden.mp4"},
      {"Clip", std::nullopt, "exe\u200B", "Clip.exe_"},
      {std::string(300, 't'), std::nullopt, "mp4",
       std::string(files::kMaxNameBytes - 4, 't') + ".mp4"},
  };
  for (const auto& c : cases) {
    // Built as a value and not as text, so that the odd characters in ext are escaped by the JSON
    // code. Nothing is served at /gone.mp4, which is why Error is the status awaited below.
    const json::Value format{
        {"format_id", "18"}, {"url", server.url_for_host("media.video.localhost", "/gone.mp4")},
        {"ext", c.ext},      {"vcodec", "avc1"},
        {"acodec", "mp4a"},  {"protocol", "http"},
        {"height", 360}};
    json::Value formats = json::Value::array();
    formats.push_back(format);
    fake.answer(page(formats.dump(), c.title));
    const auto id = add_page(std::nullopt, c.name);
    ASSERT_TRUE(settled(id, ItemStatus::Error)) << c.listed;
    EXPECT_EQ(item(id).filename, c.listed) << item(id).error.value_or("");
  }
}

// A page whose picture and sound come apart: a picture-only MP4 and a sound-only M4A.
class SplitPageJobs : public PageJobs {
 protected:
  void SetUp() override {
    // The base class has to run first: it creates the manager that these tests use.
    PageJobs::SetUp();
    media = testing::split_media::files();
  }
  // The body is filled in from the file, whatever r held before; other fields of r, such as
  // stall_after, are kept. Serving a path again replaces its earlier resource, which the resume
  // test relies on.
  void serve(const std::string& path, const std::string& file, testing::Resource r = {}) {
    r.body = testing::read_whole_file(media / file);
    server.add(path, r);
  }
  // The picture needs its own header; the sound format names one too, which is not used.
  std::string formats() const {
    // The sound format comes first, so the picture cannot be found by position alone. The two
    // User-Agent values differ to show whose headers the requests carry.
    return R"([
      {"format_id":"140","url":")" + server.url_for_host("media.video.localhost", "/s.m4a") + R"(","ext":"m4a","vcodec":"none","acodec":"mp4a.40.2","protocol":"https","abr":32,
       "http_headers":{"User-Agent":"Sound UA"}},
      {"format_id":"160","url":")" + server.url_for_host("media.video.localhost", "/p.mp4") + R"(","ext":"mp4","vcodec":"avc1.64000b","acodec":"none","protocol":"https","height":96,
       "http_headers":{"User-Agent":"Fake UA"}}])";
  }
  // The merged file has the inputs' streams, whole; nothing else is left in the folder.
  void expect_merged(const fs::path& out) {
    const auto streams = testing::split_media::probe(out);
    const auto picture = testing::split_media::probe(media / "picture.mp4");
    const auto sound = testing::split_media::probe(media / "sound.m4a");
    // The counts are checked first because the lines below index the streams.
    ASSERT_EQ(streams.size(), 2u);
    ASSERT_EQ(picture.size(), 1u);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_EQ(streams[1].type, "audio");
    // Packet counts must match exactly, as a lost or cut part would change them, while durations
    // may differ by up to 0.05.
    EXPECT_EQ(streams[0].packets, picture[0].packets);
    EXPECT_EQ(streams[1].packets, sound[0].packets);
    EXPECT_NEAR(streams[0].duration, picture[0].duration, 0.05);
    EXPECT_NEAR(streams[1].duration, sound[0].duration, 0.05);
    std::vector<std::string> names;
    // Lists the whole folder, so a leftover part or leg would fail the test; it also means that a
    // test can put just one finished file there.
    for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{out.filename().string()});
  }
  // While both legs are downloading, the item's size is this sum; after the merge it is the size
  // of the merged file.
  std::uint64_t legs_size() const {
    return fs::file_size(media / "picture.mp4") + fs::file_size(media / "sound.m4a");
  }

  fs::path media;
};

TEST_F(SplitPageJobs, PictureAndSoundEndAsOneFileNamedAfterTheTitle) {
  serve("/p.mp4", "picture.mp4");
  serve("/s.m4a", "sound.m4a");
  fake.answer(page(formats()));
  const auto id = add_page();
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  const Item done = item(id);
  const fs::path out = box / "Downloads/My Clip_ part 1.mp4";
  EXPECT_EQ(done.filename, "My Clip_ part 1.mp4");
  EXPECT_EQ(done.path, out);
  // Size and progress have to follow the merged file, or the list would show a completed item as
  // short or overfull.
  EXPECT_EQ(done.size, fs::file_size(out));
  EXPECT_EQ(done.downloaded, done.size);
  EXPECT_EQ(done.kind, ItemKind::Page);
  EXPECT_EQ(done.url, kPage);
  EXPECT_FALSE(done.audio_url);
  EXPECT_FALSE(done.filename_override);
  expect_merged(out);
  // The work folder is named after the item's id and must be gone once the file has been
  // delivered.
  EXPECT_FALSE(fs::exists(box / "local/incomplete" / std::to_string(id)));

  // Both legs carry the choice's headers and the item's cookie.
  for (const char* leg : {"/p.mp4", "/s.m4a"}) {
    const auto requests = server.requests(leg);
    ASSERT_FALSE(requests.empty()) << leg;
    for (const auto& r : requests) {
      // The sound leg is sent the picture format's User-Agent too: one set of headers serves the
      // whole choice.
      EXPECT_EQ(r.header("User-Agent"), "Fake UA") << leg;
      EXPECT_EQ(r.header("Cookie"), "session=abc") << leg;
      EXPECT_FALSE(r.header("Referer")) << leg;
    }
  }
}

// A pause in the sound leg, then a new start: the page is analysed again, the same work
// folder is found under the title's name and the whole picture is not fetched again.
TEST_F(SplitPageJobs, PauseInTheSoundLegThenResumeKeepsTheFinishedPicture) {
  serve("/p.mp4", "picture.mp4");
  // The server holds the sound's body back after 3000 bytes, which keeps the job in its second leg
  // long enough to be paused there.
  serve("/s.m4a", "sound.m4a", testing::Resource{.stall_after = 3000});
  fake.answer(page(formats()));
  const auto id = add_page();
  // The picture is whole in the work folder and the sound's answer has begun (both
  // sizes known); the sound's body is held by the server.
  const auto picture_whole = [&] {
    // One copy of the item is used for the whole condition, so the folder and the size belong to
    // the same moment. work_dir is tested before it is dereferenced, as it may not be set yet.
    const Item i = item(id);
    return i.work_dir && fs::exists(*i.work_dir / "My Clip_ part 1.mp4.ondrix-mux" / "video.mp4") &&
           i.size == legs_size();
  };
  ASSERT_TRUE(testing::wait_until(picture_whole, 60s)) << item(id).downloaded;
  EXPECT_EQ(item(id).filename, "My Clip_ part 1.mp4");
  mgr->pause(id);
  ASSERT_TRUE(settled(id, ItemStatus::Paused)) << item(id).error.value_or("");
  // Counted once the job has settled, when no further request can come from it; the same number at
  // the end proves that the resume used the picture on disk.
  const auto picture_requests = server.request_count("/p.mp4");
  EXPECT_EQ(item(id).filename, "My Clip_ part 1.mp4");

  // The stalling resource is replaced before the new start, or the second run would hang at the
  // same place.
  serve("/s.m4a", "sound.m4a");
  mgr->start(id, false);
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  // Two starts, two analyses: the item stores the page and not the media addresses.
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(server.request_count("/p.mp4"), picture_requests);
  EXPECT_EQ(item(id).path, box / "Downloads/My Clip_ part 1.mp4");
  expect_merged(box / "Downloads/My Clip_ part 1.mp4");
  EXPECT_FALSE(fs::exists(box / "local/incomplete" / std::to_string(id)));
}

TEST_F(PageJobs, RefusedPagesEndInErrorWithTheText) {
  struct Case {
    std::string out;
    int exit_code;
    std::string err;
    std::string expected;
  };
  const std::string en_playlist = i18n::translate("en", "yt.playlist");
  // Refusals come from three sides. A playlist, a live stream or a list without a usable format is
  // refused although the extractor exits with 0. With exit code 1 the text after "ERROR: " is
  // shown and the warning line is left out; with no text at all a general message takes its place.
  // Unreadable JSON names the field at fault. In the last case the single format has a picture but
  // no sound, and there is no sound format to go with it.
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
  // The pause must come after the extractor's child has started; earlier, there would be no
  // process whose end could be checked.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(fake.child_pid_file()); }, 30s));
  const int child = std::stoi(testing::read_whole_file(fake.child_pid_file()));
  mgr->pause(id);
  ASSERT_TRUE(settled(id, ItemStatus::Paused));
  // A pause asked for by the user is not a failure, so the killed extractor must leave no error
  // text on the item.
  EXPECT_FALSE(item(id).error);
  // Reads the state letter from /proc, which stands two places after the bracket closing the
  // command name: in "42 (sh) Z 1" the bracket is at 6 and the letter at 8. The last bracket is
  // searched for because the name may contain one itself. A missing file means that the process is
  // gone, and Z means that it has ended but has not been reaped yet; both count as not running.
  const auto running = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // Polled rather than checked once, since a killed process may take a moment to disappear after
  // the item has settled.
  EXPECT_TRUE(testing::wait_until([&] { return !running(child); }, 10s));
}

}  // namespace
}  // namespace ondrix::manager
