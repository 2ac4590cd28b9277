#include "media/ytdlp_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "engine/i18n.hpp"
#include "media/ytdlp.hpp"
#include "runtime/timer.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/env.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::ytdlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExtractorChecksumList, FindsTheProgramsLine) {
  const std::string d = std::string(64, 'a');
  const std::string D = std::string(64, 'B');
  struct Case {
    std::string list;
    std::optional<std::string> digest;
  };
  const std::vector<Case> cases = {
      {d + "  yt-dlp\n", d},
      {d + " *yt-dlp\n", d},                                   // binary-mode marker
      {d + " **yt-dlp  \r\n", d},                              // CRLF, trailing space
      {D + "  yt-dlp\n", std::string(64, 'b')},                // upper-case digest lowered
      {d + "\tyt-dlp", d},                                     // tab, no final line feed
      {"1111  yt-dlp.zip\n2222  yt-dlp_linux\n3333  YT-DLP\n", std::nullopt},
      {"1111  yt-dlp.zip\n" + d + "  yt-dlp\n" + D + "  yt-dlp\n", d},  // the first match wins
      {"no-space-line\n\n   \n", std::nullopt},
      {std::string("1234\xe2\x80\x83yt-dlp\n"), "1234"},      // a Unicode space separates too
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_digest(c.list), c.digest) << c.list;
}

TEST(ExtractorUpdate, DueStrictlyAfterAWeek) {
  const auto t = fs::file_time_type::clock::now();
  EXPECT_FALSE(update_due(t, t));
  EXPECT_FALSE(update_due(t, t + 604800s));
  EXPECT_TRUE(update_due(t, t + 604800s + 100ms));
  EXPECT_FALSE(update_due(t + 10s, t));                 // modified in the future
  EXPECT_FALSE(update_due(t + 10s, t + 604800s + 5s));  // a week after that time is not yet
  EXPECT_TRUE(update_due(t + 10s, t + 604810s + 100ms));
}

TEST(ExtractorUpdate, RootAddressOfTheReleaseHost) {
  EXPECT_EQ(root_address("https://github.com/o/r/releases/latest/download"), "https://github.com/");
  EXPECT_EQ(root_address("http://127.0.0.1:8080/rel"), "http://127.0.0.1:8080/");
  EXPECT_EQ(root_address("https://h.test"), "https://h.test/");
}

TEST(ExtractorUpdate, ReleaseUrlFromTheEnvironment) {
  {
    testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"ONDRIX_YTDLP_RELEASE_URL", "http://127.0.0.1:1/rel/"}});
    EXPECT_EQ(release_url(), "http://127.0.0.1:1/rel");
  }
  testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"ONDRIX_YTDLP_RELEASE_URL", std::nullopt}});
  EXPECT_THAT(release_url(), ::testing::StartsWith("https://"));
}

// A loopback release: SHA2-256SUMS and the fake program, over HTTPS.
class ExtractorInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    server.add("/rel/yt-dlp", program_resource());
    server.add("/rel/SHA2-256SUMS", list_resource(testing::sha256_hex(fake.script())));
    httpclient::Options o;
    o.ca_file = testing::shared_certificate().cert_file().string();
    client = std::make_shared<httpclient::Client>(loop.executor(), o);
  }
  void TearDown() override { client.reset(); }

  testing::Resource program_resource() const {
    testing::Resource r;
    r.body = fake.script();
    return r;
  }
  static testing::Resource list_resource(const std::string& digest) {
    testing::Resource r;
    r.body = "0000000000000000000000000000000000000000000000000000000000000000  yt-dlp.zip\r\n" + digest +
             " *yt-dlp\r\n";
    r.content_type = "text/plain";
    return r;
  }

  Result<fs::path, Error> ensure() { return loop.run(ensure_installed(client, tools)); }

  // Nothing in the tools folder that anyone could run.
  void expect_nothing_executable() {
    if (!fs::exists(tools)) return;
    for (const auto& e : fs::directory_iterator(tools)) {
      EXPECT_NE(::access(e.path().c_str(), X_OK), 0) << e.path();
      EXPECT_NE(e.path().filename(), "yt-dlp");
    }
  }

  testing::Sandbox box{"ondrix-ytdlp-install"};
  testing::FakeExtractor fake{box / "fake"};
  fs::path tools = box / "data/ondrix/tools";
  testing::TestServer server{testing::ServerOptions{.tls = true}};
  testing::ScopedEnv env{std::map<std::string, std::optional<std::string>>{{"ONDRIX_YTDLP_RELEASE_URL", server.url("/rel")}}};
  testing::Loop loop;
  std::shared_ptr<httpclient::Client> client;
};

TEST_F(ExtractorInstall, InstallsTheCheckedProgram) {
  auto r = ensure();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, tools / "yt-dlp");
  EXPECT_EQ(testing::read_whole_file(*r), fake.script());
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(tools / "yt-dlp.part"));
  // Installed: the next call neither downloads nor runs anything.
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 1u);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ExtractorInstall, MissingListIsAnInstallError) {
  server.remove("/rel/SHA2-256SUMS");
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Install);
  EXPECT_EQ(r.error().text(), "could not install yt-dlp: " + server.url("/rel/SHA2-256SUMS") + " : 404 Not Found");
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 0u);
}

// A release that cannot be reached shows the network cause in the texts a download's
// failure has, in the language of the moment, not the client library's own text.
TEST_F(ExtractorInstall, AnUnreachableReleaseShowsTheTranslatedNetworkCause) {
  const std::string peer = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  testing::ScopedEnv closed{std::map<std::string, std::optional<std::string>>{
      {"ONDRIX_YTDLP_RELEASE_URL", "http://" + peer + "/rel"}}};
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Install);
  ASSERT_TRUE(r.error().network());
  EXPECT_EQ(r.error().network()->cause(), engine::Error::Cause::Refused);
  EXPECT_EQ(r.error().text(), "could not install yt-dlp: network: the server refused the connection (" + peer + ")");
  i18n::set_language("de");
  EXPECT_EQ(r.error().text(), "yt-dlp konnte nicht installiert werden: Netzwerk: der Server hat die Verbindung abgelehnt (" + peer + ")");
  EXPECT_EQ(i18n::render(r.error().message()), r.error().text());
  i18n::set_language("en");
  expect_nothing_executable();
}

TEST_F(ExtractorInstall, ListWithoutTheProgram) {
  testing::Resource r;
  r.body = testing::sha256_hex(fake.script()) + "  yt-dlp_linux\n" + testing::sha256_hex(fake.script()) + "  YT-DLP\n";
  server.replace("/rel/SHA2-256SUMS", r);
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::install("hash not found in SHA2-256SUMS"));
  expect_nothing_executable();
}

TEST_F(ExtractorInstall, WrongDigestLeavesNothing) {
  server.replace("/rel/SHA2-256SUMS", list_resource(testing::sha256_hex("something else")));
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::checksum());
  EXPECT_EQ(r.error().text(), i18n::translate("en", "yt.checksum"));
  EXPECT_FALSE(fs::exists(tools / "yt-dlp.part"));
  expect_nothing_executable();
}

TEST_F(ExtractorInstall, CutBodyLeavesNothingExecutable) {
  auto cut = program_resource();
  cut.drop_after = cut.body.size() / 2;
  server.replace("/rel/yt-dlp", cut);
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Install);
  expect_nothing_executable();
  // The next call starts afresh and succeeds once the server behaves.
  server.replace("/rel/yt-dlp", program_resource());
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(testing::read_whole_file(*again), fake.script());
}

TEST_F(ExtractorInstall, BrokenProgramIsInstalledAfresh) {
  for (const auto& [content, mode] : std::vector<std::pair<std::string, unsigned>>{{"", 0755u}, {fake.script(), 0644u}}) {
    fs::create_directories(tools);
    box.write_file(tools / "yt-dlp", content);
    fs::permissions(tools / "yt-dlp", fs::perms(mode));
    auto r = ensure();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testing::read_whole_file(*r), fake.script());
    EXPECT_EQ(::access(r->c_str(), X_OK), 0);
  }
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 2u);
}

TEST_F(ExtractorInstall, TwoCallersOneDownload) {
  auto slow = program_resource();
  slow.delay = 300ms;  // the second caller arrives while the first downloads
  server.replace("/rel/yt-dlp", slow);
  auto both = [](std::shared_ptr<httpclient::Client> c, fs::path dir)
      -> asio::awaitable<std::pair<Result<fs::path, Error>, Result<fs::path, Error>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (ensure_installed(c, dir) && ensure_installed(c, dir));
    co_return std::pair{std::move(a), std::move(b)};
  };
  auto [a, b] = loop.run(both(client, tools));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, tools / "yt-dlp");
  EXPECT_EQ(*b, tools / "yt-dlp");
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 1u);
  EXPECT_EQ(server.request_count("/rel/SHA2-256SUMS"), 1u);
}

TEST_F(ExtractorInstall, ListLargerThanItsCapIsRefused) {
  // The program's line comes last, after more than a mebibyte of others.
  std::string list;
  while (list.size() <= (std::size_t{1} << 20)) list += std::string(64, '0') + "  yt-dlp_other\n";
  list += testing::sha256_hex(fake.script()) + "  yt-dlp\n";
  for (const bool announced : {true, false}) {
    testing::Resource r;
    r.body = list;
    if (!announced) r.length = testing::BodyLength::chunked;
    server.replace("/rel/SHA2-256SUMS", r);
    auto result = ensure();
    ASSERT_FALSE(result) << announced;
    EXPECT_EQ(result.error(), Error::install("SHA2-256SUMS larger than 1024 KiB")) << announced;
  }
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 0u);
  expect_nothing_executable();
}

// From an https release no redirect leads to http, for the list or the program: nothing
// is asked of the http server and nothing is installed. Within https a redirect is
// followed.
TEST_F(ExtractorInstall, NoRedirectFromHttpsToHttp) {
  testing::TestServer plain;
  plain.add("/yt-dlp", program_resource());
  plain.add("/SHA2-256SUMS", list_resource(testing::sha256_hex(fake.script())));
  for (const std::string name : {"SHA2-256SUMS", "yt-dlp"}) {
    SCOPED_TRACE(name);
    const testing::Resource original = name == "yt-dlp" ? program_resource()
                                                         : list_resource(testing::sha256_hex(fake.script()));
    server.replace("/rel/" + name, testing::Resource{.redirect_status = 302, .location = plain.url("/" + name)});
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::install(server.url("/rel/" + name) + " : redirect from https to http refused"));
    expect_nothing_executable();
    server.replace("/rel/" + name, original);
  }
  EXPECT_TRUE(plain.requests().empty());

  server.add("/moved/yt-dlp", program_resource());
  server.replace("/rel/yt-dlp", testing::Resource{.redirect_status = 302, .location = server.url("/moved/yt-dlp")});
  auto r = ensure();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testing::read_whole_file(*r), fake.script());
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The program's time says when its next self-update is due: strictly after `from`, and
// no earlier than that.
void expect_next_update_at(const fs::path& program, fs::file_time_type from) {
  const auto mtime = fs::last_write_time(program);
  EXPECT_FALSE(update_due(mtime, from - 60s));
  EXPECT_TRUE(update_due(mtime, from + 60s));
}

// A self-update that never ends: the call returns the program while it runs, it is
// killed at its limit, and that try counts for the day.
TEST_F(ExtractorInstall, AHungSelfUpdateIsKilledAtItsLimitAndCountsForTheDay) {
  const fs::path program = fake.install(tools / "yt-dlp");
  fs::last_write_time(program, fs::file_time_type::clock::now() - 604800s - 60s);
  fake.update_hang();
  const auto started = fs::file_time_type::clock::now();
  // Long enough for the program to start on a loaded machine, short for the test.
  auto r = loop.run(ensure_installed(client, tools, 3s), 30s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, program);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(fake.child_pid_file()); }));
  const int pid = std::stoi(testing::read_whole_file(fake.child_pid_file()));
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(pid); }, 10s));
  expect_next_update_at(program, started + kUpdateRetry);
  ASSERT_TRUE(ensure());
  ASSERT_EQ(fake.calls().size(), 1u) << "tried again the same day";
  EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"--ignore-config", "-U"}));
}

// The call that finds the update due does not wait for it (its limit is beyond the
// loop's), nor does any other while it runs; there is one update at a time.
TEST_F(ExtractorInstall, NoCallWaitsForAnUpdateUnderWay) {
  const fs::path program = fake.install(tools / "yt-dlp");
  const auto old = fs::file_time_type::clock::now() - 604800s - 60s;
  fs::last_write_time(program, old);
  fake.update_hang();
  auto first = loop.run(ensure_installed(client, tools, 600s), 30s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, program);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(fake.child_pid_file()); }));
  const int pid = std::stoi(testing::read_whole_file(fake.child_pid_file()));
  // Due again by its time, but the update under way holds the lock.
  fs::last_write_time(program, old);
  auto second = loop.run(ensure_installed(client, tools, 600s), 30s);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, program);
  EXPECT_TRUE(process_alive(pid)) << "the calls came back only once the update ended";
  EXPECT_EQ(fake.calls().size(), 1u) << "one update at a time";

  // Ends the update, so that the loop can run dry.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(pid); }, 10s));
}

TEST_F(ExtractorInstall, WeeklySelfUpdate) {
  const fs::path program = fake.install(tools / "yt-dlp");
  const auto old = fs::file_time_type::clock::now() - 604800s - 60s;
  const auto calls_reach = [&](std::size_t n) { return testing::wait_until([&] { return fake.calls().size() >= n; }); };

  // Exit 1: tried again a day later, not by the next call.
  fake.update_exit(1);
  fs::last_write_time(program, old);
  const auto tried = fs::file_time_type::clock::now();
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"--ignore-config", "-U"}));
  expect_next_update_at(program, tried + kUpdateRetry);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fake.calls().size(), 1u);

  // A day later (the time moved back by a day), with exit 0: a new week starts. The
  // first update may still hold the lock for a moment: ask until the second one starts.
  fake.update_exit(0);
  fs::last_write_time(program, fs::last_write_time(program) - kUpdateRetry);
  ASSERT_TRUE(testing::wait_until([&] { return ensure() && fake.calls().size() >= 2; }));
  ASSERT_TRUE(testing::wait_until(
      [&] { return fs::last_write_time(program) > fs::file_time_type::clock::now() - 60s; }));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fake.calls().size(), 2u);

  // A recent file is never asked.
  fs::last_write_time(program, fs::file_time_type::clock::now() - 604800s + 60s);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(server.request_count("/rel/yt-dlp"), 0u);
}

// Analyses that keep overlapping never postpone a due swap: it comes at the first moment
// no analysis runs the program, and those started meanwhile wait for it, then run.
TEST_F(ExtractorInstall, OverlappingAnalysesLetADueSwapIn) {
  const fs::path program = fake.install(tools / "yt-dlp");
  fs::last_write_time(program, fs::file_time_type::clock::now() - 604800s - 60s);
  const auto inode = [&program] {
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t old = inode();
  fake.answer("{}");
  fake.delay(600ms);
  std::atomic<int> started{0}, answered{0}, failed{0};
  const auto analysis = [&]() -> asio::awaitable<void> {
    auto r = co_await run(program, "https://v.test/" + std::to_string(started.load()), {},
                          "--no-playlist");
    ++(r && *r == "{}" ? answered : failed);
  };
  // A new analysis every 200 ms, each running 600 ms: three at a time, never none.
  constexpr int kMostStarts = 40;
  const bool swapped = loop.run([&]() -> asio::awaitable<bool> {
    auto found = co_await ensure_installed(client, tools);
    if (!found) co_return false;
    while (started < kMostStarts && inode() == old) {
      asio::co_spawn(co_await asio::this_coro::executor, analysis(), asio::detached);
      ++started;
      co_await runtime::sleep(200ms);
    }
    const bool replaced = inode() != old;
    while (answered + failed < started) co_await runtime::sleep(20ms);
    co_return replaced;
  }());
  EXPECT_TRUE(swapped) << "the swap still waited after " << started << " overlapping analyses";
  EXPECT_LT(started, kMostStarts);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered, started);
  EXPECT_FALSE(fs::exists(tools / "yt-dlp.update"));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(started) + 1);
  EXPECT_EQ(
      std::count(calls.begin(), calls.end(), std::vector<std::string>{"--ignore-config", "-U"}), 1);
}

// A zip application like the real program: it imports a module 1 s after its start, and
// its self-update rewrites its own file in place at 0.5 s with the bytes of `next`.
// `padding` moves the module inside the archive, so an old index no longer reads it.
fs::path zip_app(const testing::Sandbox& box, const std::string& version, const fs::path& next,
                 std::size_t padding) {
  const fs::path src = box / ("src-" + version);
  fs::create_directories(src);
  box.write_file(src / "__main__.py",
                 "import sys, time\n"
                 "if '-U' in sys.argv[1:]:\n"
                 "    time.sleep(0.5)\n"
                 "    data = open('" + next.string() + "', 'rb').read()\n"
                 "    with open(sys.argv[0], 'wb') as f:\n"
                 "        f.write(data)\n"
                 "    sys.exit(0)\n"
                 "time.sleep(1)\n"
                 "import late\n"
                 "print(late.VERSION)\n");
  box.write_file(src / "late.py", "VERSION = '" + version + "'\n");
  if (padding > 0) box.write_file(src / "aaa_pad.py", "# " + std::string(padding, 'x') + "\n");
  const fs::path app = box / (version + ".pyz");
  const std::string cmd = "python3 -m zipapp '" + src.string() + "' -o '" + app.string() + "' -p '/usr/bin/env python3'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("zipapp failed: " + cmd);
  return app;
}

// The self-update replaces the program while analyses run it: the one that found it due
// finishes on the file it started with, and so does one started once the update rewrote
// its copy (it got in before the swap began to wait, or it waited for the swap and runs
// the new file); the new file takes the name once neither runs.
TEST_F(ExtractorInstall, ASelfUpdateNeverReplacesTheProgramUnderAnAnalysis) {
  const fs::path v2 = zip_app(box, "v2", box / "v2.pyz", 64 << 10);
  const fs::path v1 = zip_app(box, "v1", v2, 0);
  fs::create_directories(tools);
  const fs::path program = tools / "yt-dlp";
  fs::copy_file(v1, program);
  fs::permissions(program, fs::perms(0755));
  fs::last_write_time(program, fs::file_time_type::clock::now() - 604800s - 60s);

  // Started after the update rewrote its copy (0.5 s), before the first analysis ends (1 s).
  const std::string updated = testing::read_whole_file(v2);
  const auto start_later = [&]() -> asio::awaitable<std::optional<Result<std::string, Error>>> {
    const auto rewritten = [&] {
      std::ifstream in(tools / "yt-dlp.update", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {}) == updated;
    };
    for (int i = 0; i < 500 && !rewritten(); ++i) co_await runtime::sleep(10ms);
    co_return co_await run(program, "https://v.test/b", {}, "--no-playlist");
  };
  auto later = asio::co_spawn(loop.executor(), start_later(), asio::use_future);
  auto first = loop.run([&]() -> asio::awaitable<Result<std::string, Error>> {
    auto found = co_await ensure_installed(client, tools);
    if (!found) co_return Err{found.error()};
    co_return co_await run(*found, "https://v.test/a", {}, "--no-playlist");
  }());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "v1\n");
  ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
  auto second = *later.get();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_THAT(*second, ::testing::AnyOf("v1\n", "v2\n"));

  ASSERT_TRUE(testing::wait_until([&] { return testing::read_whole_file(program) == updated; }));
  EXPECT_FALSE(fs::exists(tools / "yt-dlp.update"));
  EXPECT_EQ(::access(program.c_str(), X_OK), 0);
  auto next = loop.run(run(program, "https://v.test/c", {}, "--no-playlist"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "v2\n");
}

}  // namespace
}  // namespace ondrix::ytdlp
