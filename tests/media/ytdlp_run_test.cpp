#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/i18n.hpp"
#include "media/ytdlp.hpp"
#include "media/ytdlp_proxy.hpp"
#include "media/ytdlp_records.hpp"
#include "tests/support/env.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::ytdlp {
namespace {

using Args = std::vector<std::string>;

// A killed process may stay a zombie until someone reaps it: that is not running.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void set_proxy(std::optional<std::string> answer) {
  if (!answer) {
    set_proxy_resolver(nullptr);
    return;
  }
  set_proxy_resolver(std::make_shared<const ProxyResolver>([a = *answer](std::string_view) { return a; }));
}

TEST(ExtractorRunCommand, HeadersProxyAndAddress) {
  struct Case {
    const char* what;
    Headers headers;
    std::optional<std::string> proxy;
    std::string page;
    Args tail;  // after the fixed "-J <mode> --no-warnings --no-progress --ignore-config"
    std::optional<std::string> input;  // the options on standard input
  };
  const std::vector<Case> cases = {
      {"no headers, no resolver", {}, std::nullopt, "https://v.test/w", {"--", "https://v.test/w"}, std::nullopt},
      {"referer and agent in any case",
       {{"REFERER", "https://r/"}, {"user-Agent", "UA 1"}},
       std::nullopt,
       "https://v.test/w",
       {"--referer", "https://r/", "--user-agent", "UA 1", "--", "https://v.test/w"},
       std::nullopt},
      {"other headers on the line, name as given",
       {{"X-Thing", "v"}, {"Accept", "*/*"}},
       std::nullopt,
       "https://v.test/w",
       {"--add-header", "X-Thing:v", "--add-header", "Accept:*/*", "--", "https://v.test/w"},
       std::nullopt},
      {"credentials on standard input, quoted",
       {{"Cookie", "a=1; b='2'"}, {"X-Thing", "v"}, {"authorization", "Bearer t"}, {"Proxy-Authorization", "Basic x"}},
       std::nullopt,
       "https://v.test/w",
       {"--add-header", "X-Thing:v", "--config-locations", "-", "--", "https://v.test/w"},
       "--add-header 'Cookie:a=1; b='\"'\"'2'\"'\"''\n"
       "--add-header 'authorization:Bearer t'\n"
       "--add-header 'Proxy-Authorization:Basic x'\n"},
      {"direct connection: empty proxy argument", {}, "", "https://v.test/w", {"--proxy", "", "--", "https://v.test/w"},
       std::nullopt},
      {"proxy set",
       {{"Referer", "r"}, {"COOKIE", "c=1"}},
       "http://127.0.0.1:3128",
       "https://v.test/w",
       {"--referer", "r", "--config-locations", "-", "--proxy", "http://127.0.0.1:3128", "--", "https://v.test/w"},
       "--add-header 'COOKIE:c=1'\n"},
      {"address beginning with a dash", {}, std::nullopt, "-U", {"--", "-U"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = run_command("/tools/yt-dlp", c.page, c.headers, "--no-playlist", c.proxy);
    Args expected = {"/tools/yt-dlp", "-J", "--no-playlist", "--no-warnings", "--no-progress", "--ignore-config"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(o.argv, expected) << c.what;
    EXPECT_EQ(o.input, c.input) << c.what;
    EXPECT_EQ(o.working_dir, "/tools") << c.what;
  }
}

TEST(ExtractorRunCommand, StartsInTheProgramsFolder) {
  EXPECT_EQ(command("/opt/tools/yt-dlp").working_dir, "/opt/tools");
  const auto relative = command("tools/yt-dlp");
  EXPECT_EQ(relative.argv[0], (std::filesystem::current_path() / "tools/yt-dlp").string());
  EXPECT_EQ(relative.working_dir, (std::filesystem::current_path() / "tools").string());
  // A bare name is looked up on PATH, in our own folder.
  EXPECT_EQ(command("yt-dlp").argv[0], "yt-dlp");
  EXPECT_EQ(command("yt-dlp").working_dir, "");
}

TEST(ExtractorRun, ErrorLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "yt-dlp failed"},
      {"WARNING: x\nnothing useful\n", "yt-dlp failed"},
      {"WARNING: slow\nERROR: [site] abc: Video unavailable\nERROR: second\n", "[site] abc: Video unavailable"},
      {"  ERROR:ERROR:  doubled \r\n", "doubled"},
      {"[debug] an ERROR inside\n", "[debug] an ERROR inside"},
      {"error: lower case only\n", "yt-dlp failed"},
      {"ERROR: \xff bad byte\n", "\xef\xbf\xbd bad byte"},
  };
  for (const auto& [err, expected] : cases) EXPECT_EQ(error_line(err), expected) << err;
}

// Recorded formats; fields as the extractor writes them.
std::string fmt(const std::string& id, const std::string& ext, const std::string& vcodec, const std::string& acodec,
                const std::string& protocol, const std::string& extra = {}) {
  return R"({"format_id":")" + id + R"(","url":"https://cdn.test/)" + id + R"(","ext":")" + ext +
         R"(","vcodec":")" + vcodec + R"(","acodec":")" + acodec + R"(","protocol":")" + protocol + "\"" + extra +
         "}";
}

PageChoices choices_of(const std::string& formats, const std::string& more = {}) {
  auto info = read_info(R"({"title":"Clip")" + more + R"(,"formats":[)" + formats + "]}");
  EXPECT_TRUE(info) << info.error();
  auto page = page_choices(*info);
  EXPECT_TRUE(page) << page.error().text();
  return page ? *page : PageChoices{};
}

std::vector<std::string> summary(const PageChoices& page) {
  std::vector<std::string> out;
  for (const auto& c : page.choices) out.push_back(c.kind + ":" + c.id + (c.audio_url ? "+" + *c.audio_url : ""));
  return out;
}

class ExtractorProbe : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
};

TEST_F(ExtractorProbe, SplitFileAndOneSound) {
  const auto page = choices_of(
      fmt("137", "mp4", "avc1.640028", "none", "https", R"(,"height":1080,"filesize":20000000,"tbr":2500.4)") + "," +
      fmt("22", "mp4", "avc1", "mp4a", "https", R"(,"height":720,"filesize_approx":500000,"http_headers":{"User-Agent":"UA","Accept":"*"})") + "," +
      fmt("139", "m4a", "none", "mp4a.40.5", "https", R"(,"tbr":48,"filesize":1000)") + "," +
      fmt("140", "m4a", "none", "mp4a.40.2", "https", R"(,"tbr":129.5,"filesize":3000000)"));
  EXPECT_EQ(page.title, "Clip");
  EXPECT_EQ(summary(page), (std::vector<std::string>{"split:137+https://cdn.test/140", "file:22", "file:140"}));
  const Choice& split = page.choices[0];
  EXPECT_EQ(split.size, 23000000u);
  EXPECT_EQ(split.label, "1080p Full HD \xc2\xb7 " + i18n::format_size(23000000));
  EXPECT_EQ(split.detail, "MP4 \xc2\xb7 " + i18n::translate("en", "q.split") + " \xc2\xb7 avc1.640028 \xc2\xb7 2500 kbit/s \xc2\xb7 format 137");
  EXPECT_EQ(split.ext, "mp4");
  EXPECT_TRUE(split.available);
  const Choice& file = page.choices[1];
  // Below one megabyte the label still says one.
  EXPECT_EQ(file.label, "720p HD \xc2\xb7 " + i18n::format_size(1048576));
  EXPECT_EQ(file.headers, (Headers{{"Accept", "*"}, {"User-Agent", "UA"}}));
  EXPECT_FALSE(file.audio_url);
  const Choice& sound = page.choices[2];
  EXPECT_TRUE(sound.audio_only);
  EXPECT_EQ(sound.label, i18n::translate("en", "q.audio") + " \xc2\xb7 " + i18n::format_size(3000000));
  EXPECT_EQ(sound.detail, "M4A \xc2\xb7 " + i18n::translate("en", "q.soundOnly") + " \xc2\xb7 mp4a.40.2 \xc2\xb7 130 kbit/s \xc2\xb7 format 140");
}

TEST_F(ExtractorProbe, SingleFileBeatsSplitAndHlsAtOneHeight) {
  const auto page = choices_of(
      fmt("hls-720", "mp4", "avc1", "mp4a", "m3u8_native", R"(,"height":720,"filesize":90000000)") + "," +
      fmt("v720", "mp4", "avc1", "none", "https", R"(,"height":720,"filesize":80000000)") + "," +
      fmt("f720", "mp4", "avc1", "mp4a", "http", R"(,"height":720,"filesize":1000)") + "," +
      fmt("a", "m4a", "none", "mp4a", "https"));
  EXPECT_EQ(summary(page), (std::vector<std::string>{"file:f720", "file:a"}));
}

TEST_F(ExtractorProbe, HlsWhenNothingElse) {
  const auto page = choices_of(fmt("hls-1", "mp4", "avc1", "mp4a", "m3u8", R"(,"height":360)"));
  ASSERT_EQ(page.choices.size(), 1u);
  EXPECT_EQ(page.choices[0].kind, "hls");
  EXPECT_EQ(page.choices[0].detail,
            "MP4 \xc2\xb7 " + i18n::translate("en", "q.hlsLower") + " \xc2\xb7 avc1 \xc2\xb7 format hls-1");
}

TEST_F(ExtractorProbe, DashSegmentsAreNeverFiles) {
  // A DASH format's address is a manifest: neither a file, a split picture nor a sound.
  const auto page = choices_of(
      fmt("dash-v", "mp4", "avc1", "none", "http_dash_segments", R"(,"height":1080)") + "," +
      fmt("dash-a", "m4a", "none", "mp4a", "http_dash_segments") + "," +
      fmt("odd", "mp4", "avc1", "mp4a", "httpsx", R"(,"height":480)") + "," +
      fmt("v", "mp4", "avc1", "none", "https", R"(,"height":720)") + "," +
      fmt("a", "m4a", "none", "mp4a", "https"));
  EXPECT_EQ(summary(page), (std::vector<std::string>{"split:v+https://cdn.test/a", "file:a"}));
}

TEST_F(ExtractorProbe, ProtectedAndAddresslessFormatsAreSkipped) {
  const auto page = choices_of(
      fmt("drm", "mp4", "avc1", "mp4a", "https", R"(,"height":1080,"has_drm":true)") + "," +
      fmt("maybe", "mp4", "avc1", "mp4a", "https", R"(,"height":720,"has_drm":"maybe")") + "," +
      R"({"format_id":"nourl","vcodec":"avc1","acodec":"mp4a","protocol":"https","height":480})" + "," +
      fmt("ok", "mp4", "avc1", "mp4a", "https", R"(,"height":360)"));
  EXPECT_EQ(summary(page), (std::vector<std::string>{"file:ok"}));
}

TEST_F(ExtractorProbe, SoundPairing) {
  // Stereo M4A beats six channels of a higher rate; any M4A beats WebM; "-drc" loses.
  const auto page = choices_of(
      fmt("v", "mp4", "avc1", "none", "https", R"(,"height":1080)") + "," +
      fmt("six", "m4a", "none", "mp4a", "https", R"(,"audio_channels":6,"tbr":384)") + "," +
      fmt("webm", "webm", "none", "opus", "https", R"(,"tbr":500)") + "," +
      fmt("st-drc", "m4a", "none", "mp4a", "https", R"(,"audio_channels":2,"tbr":300)") + "," +
      fmt("st", "m4a", "none", "mp4a", "https", R"(,"audio_channels":2,"tbr":128)"));
  EXPECT_EQ(page.choices[0].audio_url, "https://cdn.test/st");
  // A WebM picture pairs with WebM sound, which cannot be merged: not offered.
  const auto webm = choices_of(fmt("vw", "webm", "vp9", "none", "https", R"(,"height":1080)") + "," +
                               fmt("aw", "webm", "none", "opus", "https"));
  EXPECT_EQ(summary(webm), (std::vector<std::string>{"file:aw"}));
}

TEST_F(ExtractorProbe, DrcIsNeverOffered) {
  const auto page = choices_of(fmt("22-drc", "mp4", "avc1", "mp4a", "https", R"(,"height":720)") + "," +
                               fmt("18", "mp4", "avc1", "mp4a", "https", R"(,"height":360)"));
  EXPECT_EQ(summary(page), (std::vector<std::string>{"file:18"}));
}

TEST_F(ExtractorProbe, StreamsOfUnknownContent) {
  // Neither codec said (missing or null): a stream of unknown content, a picture as far as
  // the choices go. A codec said as "none" is an absent stream, not an unknown one.
  const std::string single = i18n::translate("en", "q.singleFile");
  const std::string hls = i18n::translate("en", "q.hlsLower");
  const std::string video = i18n::translate("en", "q.video");
  struct Case {
    std::string format;
    std::string kind;
    std::string label;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({"format_id":"0","url":"http://127.0.0.1:8/clip.mp4","ext":"mp4","vcodec":null,"protocol":"http"})",
       "file", video, "MP4 \xc2\xb7 " + single + " \xc2\xb7 ? \xc2\xb7 format 0"},
      {R"({"format_id":"v","url":"https://cdn.test/v.webm","ext":"webm","protocol":"https","height":720,"tbr":900})",
       "file", "720p HD",
       "WEBM \xc2\xb7 " + single + " \xc2\xb7 ? \xc2\xb7 900 kbit/s \xc2\xb7 format v"},
      {R"({"format_id":"hls","url":"http://127.0.0.1:8/media.m3u8","ext":"mp4","protocol":"m3u8_native"})",
       "hls", video, "MP4 \xc2\xb7 " + hls + " \xc2\xb7 ? \xc2\xb7 format hls"},
      {R"({"format_id":"h","url":"https://cdn.test/h.m3u8","ext":"mp4","vcodec":null,"acodec":null,"protocol":"m3u8","height":480,"filesize":3000000})",
       "hls", "480p \xc2\xb7 " + i18n::format_size(3000000),
       "MP4 \xc2\xb7 " + hls + " \xc2\xb7 ? \xc2\xb7 format h"},
  };
  for (const auto& c : cases) {
    const auto page = choices_of(c.format);
    ASSERT_EQ(page.choices.size(), 1u) << c.format;
    const Choice& choice = page.choices[0];
    EXPECT_EQ(choice.kind, c.kind) << c.format;
    EXPECT_EQ(choice.label, c.label) << c.format;
    EXPECT_EQ(choice.detail, c.detail) << c.format;
    EXPECT_FALSE(choice.audio_only) << c.format;
    EXPECT_TRUE(choice.available) << c.format;
    EXPECT_FALSE(choice.audio_url) << c.format;
  }

  // Still nothing to offer: an absent stream, a manifest that is neither a file nor HLS.
  for (const char* format : {
           R"({"format_id":"x","url":"https://x","vcodec":"none","protocol":"https"})",
           R"({"format_id":"x","url":"https://x","acodec":"none","protocol":"https"})",
           R"({"format_id":"x","url":"https://x","protocol":"http_dash_segments"})",
           R"({"format_id":"x","url":"https://x"})",
       }) {
    auto info = read_info(std::string(R"({"formats":[)") + format + "]}");
    ASSERT_TRUE(info) << format;
    auto page = page_choices(*info);
    ASSERT_FALSE(page) << format;
    EXPECT_EQ(page.error().text(), i18n::translate("en", "yt.noVideo")) << format;
  }

  // Beside known formats it competes by height like any picture, and is never the sound.
  const auto mixed = choices_of(
      fmt("22", "mp4", "avc1", "mp4a", "https", R"(,"height":720)") + "," +
      R"({"format_id":"u","url":"https://cdn.test/u","ext":"mp4","protocol":"https","height":720})" +
      "," +
      R"({"format_id":"u2","url":"https://cdn.test/u2","ext":"mp4","protocol":"https","height":360})");
  EXPECT_EQ(summary(mixed), (std::vector<std::string>{"file:22", "file:u2"}));
}

TEST_F(ExtractorProbe, RefusedPages) {
  struct Case {
    const char* doc;
    Error::Kind kind;
    const char* text_key;
  };
  const std::vector<Case> cases = {
      {R"({"_type":"playlist","formats":[{"format_id":"1","url":"https://x","vcodec":"a","acodec":"b","protocol":"https"}]})",
       Error::Kind::Playlist, "yt.playlist"},
      {R"({"is_live":true})", Error::Kind::Live, "media.live"},
      {R"({"title":"t"})", Error::Kind::Other, "yt.noVideo"},
      {R"({"formats":[{"format_id":"x","url":"https://x","vcodec":"none","acodec":"none","protocol":"https"}]})",
       Error::Kind::Other, "yt.noVideo"},
  };
  for (const auto& c : cases) {
    auto info = read_info(c.doc);
    ASSERT_TRUE(info) << c.doc;
    auto page = page_choices(*info);
    ASSERT_FALSE(page) << c.doc;
    EXPECT_EQ(page.error().kind(), c.kind) << c.doc;
    EXPECT_EQ(page.error().text(), i18n::translate("en", c.text_key)) << c.doc;
  }
  auto untitled = read_info(R"({"formats":[)" + fmt("1", "mp4", "avc1", "mp4a", "https") + "]}");
  EXPECT_EQ(page_choices(*untitled)->title, "video");
}

// Runs of the real program path through the fake.
class ExtractorFake : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    set_proxy_resolver(nullptr);
    program = fake.install(box / "tools/yt-dlp");
  }
  testing::Sandbox box{"ondrix-ytdlp-run"};
  testing::FakeExtractor fake{box / "fake"};
  std::filesystem::path program;
  testing::Loop loop;
};

TEST_F(ExtractorFake, ProbeReadsTheDocumentAndPassesArguments) {
  fake.answer(R"({"title":"Café","formats":[)" + fmt("18", "mp4", "avc1", "mp4a", "https", R"(,"height":360)") + "]}\n");
  set_proxy("");
  auto page = loop.run(probe(program, "https://v.test/w?a=1", {{"Referer", "https://v.test/"}}));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->title, "Café");
  EXPECT_EQ(summary(*page), (std::vector<std::string>{"file:18"}));
  EXPECT_EQ(fake.calls(), (std::vector<Args>{{"-J", "--no-playlist", "--no-warnings", "--no-progress", "--ignore-config",
                                              "--referer", "https://v.test/", "--proxy", "", "--", "https://v.test/w?a=1"}}));
  EXPECT_EQ(fake.inputs(), std::vector<std::string>{""});

  // Credentials reach the program on its standard input only.
  auto with_cookie = loop.run(probe(program, "https://v.test/w", {{"Cookie", "s=1"}}));
  ASSERT_TRUE(with_cookie) << with_cookie.error().text();
  EXPECT_EQ(fake.calls().back(), (Args{"-J", "--no-playlist", "--no-warnings", "--no-progress", "--ignore-config",
                                       "--config-locations", "-", "--proxy", "", "--", "https://v.test/w"}));
  EXPECT_EQ(fake.inputs().back(), "--add-header 'Cookie:s=1'\n");
}

TEST_F(ExtractorFake, FailedRuns) {
  fake.answer("", 1);
  auto silent = loop.run(run(program, "https://v.test/w", {}, "--flat-playlist"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), Error::other("yt-dlp failed"));

  fake.answer("{}", 2, "WARNING: a\nERROR: [generic] Unsupported URL: https://v.test/w\n");
  auto said = loop.run(probe(program, "https://v.test/w", {}));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), Error::other("[generic] Unsupported URL: https://v.test/w"));

  fake.answer("<html>not json</html>");
  auto unreadable = loop.run(probe(program, "https://v.test/w", {}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), Error::Kind::Other);
  EXPECT_THAT(unreadable.error().text(), ::testing::StartsWith("unreadable response from yt-dlp: "));

  fake.answer("");
  auto empty = loop.run(probe(program, "https://v.test/w", {}));
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), ::testing::StartsWith("unreadable response from yt-dlp: "));

  auto missing = loop.run(run(box / "nothing-here", "https://v.test/w", {}, "--no-playlist"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::other(std::generic_category().message(ENOENT)));
}

TEST_F(ExtractorFake, TimeLimitKillsTheProgramAndItsChild) {
  fake.hang(true);
  const auto started = std::chrono::steady_clock::now();
  auto r = loop.run(run(program, "https://v.test/w", {}, "--no-playlist", std::chrono::milliseconds(3000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(r.error().text(), i18n::translate("en", "yt.timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The child held both pipes; it went with the program.
  ASSERT_TRUE(std::filesystem::exists(fake.child_pid_file()));
  const int child = std::stoi(testing::read_whole_file(fake.child_pid_file()));
  EXPECT_TRUE(testing::wait_until([&] { return !running(child); }, std::chrono::seconds(10)));
}

// The program's own processes: what every local account can read of them.
struct Seen {
  std::string cmdline;  // arguments joined by spaces
  std::filesystem::path cwd;
};

std::vector<Seen> our_children() {
  std::vector<Seen> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    for (char& c : args) {
      if (c == '\0') c = ' ';
    }
    std::error_code ec;
    out.push_back({args, std::filesystem::read_symlink(e.path() / "cwd", ec)});
  }
  return out;
}

// The real program (Debian's script over its package) against a loopback page.
class ExtractorReal : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    set_proxy_resolver(nullptr);
    ASSERT_TRUE(std::filesystem::is_regular_file("/usr/bin/yt-dlp")) << "yt-dlp of scripts/packages.txt is not installed";
    program = box / "tools/yt-dlp";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/usr/bin/yt-dlp", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }
  void TearDown() override { std::filesystem::current_path(our_folder); }

  // An option file that, read, writes the page's title to `leak`.
  void plant_config(const std::filesystem::path& file, const std::filesystem::path& leak) {
    box.write_file(std::filesystem::relative(file, box.path()),
                   "--print-to-file \"%(title)s\" '" + leak.string() + "'\n");
  }

  testing::Sandbox box{"ondrix-ytdlp-real"};
  testing::TestServer server;
  std::filesystem::path program;
  const std::filesystem::path our_folder = std::filesystem::current_path();
  testing::ScopedEnv env{std::map<std::string, std::optional<std::string>>{
      {"XDG_CACHE_HOME", (box / "cache").string()},
      {"XDG_CONFIG_HOME", (box / "config").string()},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt}}};
  testing::Loop loop;
};

TEST_F(ExtractorReal, ReadsNoOptionFileAndShowsNoCredentials) {
  // Option files where the program would look: our working folder (where downloads may
  // land), its own folder and the user's configuration.
  const std::filesystem::path downloads = box / "downloads";
  std::filesystem::create_directories(downloads);
  plant_config(downloads / "yt-dlp.conf", box / "leak-ours.txt");
  plant_config(program.parent_path() / "yt-dlp.conf", box / "leak-tools.txt");
  plant_config(box / "config/yt-dlp/config", box / "leak-user.txt");
  std::filesystem::current_path(downloads);

  std::mutex mutex;
  std::vector<Seen> seen;
  testing::Resource page;
  page.handler = [&](const testing::Request&) {
    {
      std::lock_guard lock(mutex);
      const auto now = our_children();
      seen.insert(seen.end(), now.begin(), now.end());
    }
    const std::string body = "<html><head><title>Real page</title></head><body><video src=\"clip.mp4\"></video></body></html>";
    return testing::RawReply{"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
  };
  server.add("/page.html", page);
  server.add("/clip.mp4", testing::Resource::random(3000, 5));

  const Headers headers = {{"Cookie", "session=s3cr'et-cookie"},
                           {"Authorization", "Bearer s3cret-token"},
                           {"X-Plain", "shown"}};
  auto result = loop.run(probe(program, server.url("/page.html"), headers));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->choices.empty());

  for (const char* leak : {"leak-ours.txt", "leak-tools.txt", "leak-user.txt"}) EXPECT_FALSE(std::filesystem::exists(box / leak)) << leak;

  const auto requests = server.requests("/page.html");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Cookie"), "session=s3cr'et-cookie");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(requests[0].header("X-Plain"), "shown");

  std::lock_guard lock(mutex);
  std::erase_if(seen, [&](const Seen& s) { return s.cmdline.find(program.string()) == std::string::npos; });
  ASSERT_FALSE(seen.empty()) << "the program runs while its page is asked for";
  for (const auto& s : seen) {
    EXPECT_NE(s.cmdline.find("X-Plain:shown"), std::string::npos) << s.cmdline;
    EXPECT_EQ(s.cmdline.find("s3cr"), std::string::npos) << s.cmdline;
    EXPECT_EQ(s.cwd, std::filesystem::canonical(program.parent_path()));
  }
}

}  // namespace
}  // namespace ondrix::ytdlp
