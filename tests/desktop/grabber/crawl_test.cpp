/*
 * Crawls small local sites and checks which addresses the crawler requests, in what order, and
 * what it lists or saves. Most tests give a site canned answers, run one crawl on the fixture's
 * loop, then compare the result with the site's request log and the recorded progress events.
 * Without a root folder a crawl lists files; with one it saves pages and collects assets. The
 * tests at the end check the host comparison and the address rules directly. The expected maps
 * hold exact texts and paths, so a changed answer in the shared site usually needs a matching
 * change in more than one test.
 */
#include "apps/desktop/grabber/crawl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "apps/desktop/grabber/grab.hpp"
#include "engine/i18n.hpp"
#include "tests/desktop/grabber/fixture.hpp"
#include "tests/desktop/grabber/site.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::grabber {
namespace {

using test::Answer;
using test::RecordingSink;
using test::Site;
using Log = std::vector<std::pair<std::string, std::string>>;

// Builds one link on its own line. The href goes in unescaped, so callers must not put a double
// quote in it. Saved pages are compared byte for byte with strings built here, so the trailing
// newline counts.
std::string a(const std::string& href, const std::string& text = "x") { return "<a href=\"" + href + "\">" + text + "</a>\n"; }

// The fixed site: localhost is the start site, www.localhost and www.www.localhost are the
// same site, sub.localhost is another; two trap servers must never see a request.
struct Fixture {
  Site site;
  ondrix::testing::TestServer trap;                          // another port
  ondrix::testing::TestServer trap6{{.ipv6 = true}};         // [::1]
  // 205 characters, long enough that the saved name has to be shortened; the source mode test
  // expects the first 150, which drops the extension as well.
  std::string long_name = std::string(200, 'n') + ".html";

  std::string L(const std::string& t) { return site.url("localhost", t); }

  Fixture() {
    ondrix::testing::Resource bait;
    bait.body = "<a href=/x>";
    bait.content_type = "text/html";
    // Both traps answer with a real page, so a crawler that got through would succeed and leave a
    // request in the trap's log.
    for (auto* t : {&trap, &trap6}) t->add("/t.html", bait);
    const std::string p = std::to_string(site.port());
    // The start page mixes links to follow with links that must lead nowhere. The two climbing
    // paths are normalised by URL parsing: /../../etc/x.html becomes /etc/x.html and
    // /%2e%2e/up.html becomes /up.html, which is why the answers below are registered under the
    // short forms. /a.html#frag is /a.html again and must not cause a second request. The trap
    // links differ from the site in port or address only.
    site.add("localhost", "/",
             {200, "text/html; charset=UTF-8",
              "<html><head><link rel=stylesheet href=/s.css><script src='/app.js'></script></head><body>" +
                  a("/a.html", "Page &amp; A") + a("http://www.localhost:" + p + "/b/") +
                  a("http://www.www.localhost:" + p + "/c.php?x=1") + a("http://sub.localhost:" + p + "/other.html") +
                  a("/doc.pdf", "  The   manual ") + "<img src=/pic.png>" + a("/redir-page") + a("/redir-trap") +
                  a("/loop1") + a("/text") + a("/data") + a("/vector") + a("/x.xhtml") + a("/octet") + a("/notype") +
                  a("/gone.html") + a("/../../etc/x.html") + a("/%2e%2e/up.html") + a("/CON/aux.html") +
                  a("/" + long_name) + a("/a.html#frag") + a("mailto:me@x.test") + a("data:text/html,hi") +
                  a("tel:123") + a("http://localhost:" + std::to_string(trap.port()) + "/t.html") +
                  a("http://127.0.0.1:" + std::to_string(trap.port()) + "/t.html") +
                  a("http://[::1]:" + std::to_string(trap6.port_v6()) + "/t.html") + "</body></html>"});
    // Links /doc.pdf a second time with another text; the listing keeps the text and referer from
    // the start page, where it was found first.
    site.add("localhost", "/a.html", {200, "text/html", a("/deep/d.html") + a("/doc.pdf", "again") + a("/tune.mp3", "Tune")});
    site.add("www.localhost", "/b/", {200, "text/html", a("rel.zip", "Zip")});
    site.add("www.www.localhost", "/c.php?x=1", {200, "text/html", "<p>c</p>"});
    site.add("sub.localhost", "/other.html", {200, "text/html", a("/other-file.zip")});
    site.add("localhost", "/doc.pdf", {200, "application/pdf", "%PDF"});
    // The page behind this redirect has relative links, which resolve against the address it ended
    // at: next.html becomes /final/next.html, not /next.html.
    site.add("localhost", "/redir-page", {302, "text/html", "", "/final/page.html"});
    site.add("localhost", "/final/page.html", {200, "text/html", a("next.html") + a("rel.zip", "Rel")});
    site.add("localhost", "/final/next.html", {200, "text/html", "<p>next</p>"});
    // The link itself is on the allowed site, so only a check on the redirect's target keeps the
    // trap untouched.
    site.add("localhost", "/redir-trap", {302, "text/html", "", "http://127.0.0.1:" + std::to_string(trap.port()) + "/t.html"});
    site.add("localhost", "/loop1", {302, "text/html", "", "/loop2"});
    site.add("localhost", "/loop2", {302, "text/html", "", "/loop1"});
    // Holds a link although its type is plain text. /never-followed.html has no answer of its own;
    // its presence in the log would show that something other than a successful HTML page was
    // scanned. The answer without a type and the 404 below carry the same link.
    site.add("localhost", "/text", {200, "text/plain", a("/never-followed.html")});
    site.add("localhost", "/data", {200, "application/json", "{}"});
    site.add("localhost", "/vector", {200, "image/svg+xml", "<svg/>"});
    site.add("localhost", "/x.xhtml", {200, "application/xhtml+xml", "<p>x</p>"});
    site.add("localhost", "/octet", {200, "application/octet-stream", "bytes"});
    site.add("localhost", "/notype", {200, "", a("/never-followed.html")});
    site.add("localhost", "/gone.html", {404, "text/html", a("/never-followed.html")});
    site.add("localhost", "/etc/x.html", {200, "text/html", "<p>etc</p>"});
    site.add("localhost", "/up.html", {200, "text/html", "<p>up</p>"});
    site.add("localhost", "/CON/aux.html", {200, "text/html", "<p>con</p>"});
    site.add("localhost", "/" + long_name, {200, "text/html", "<p>long</p>"});
    // Sits at level 2: the start page links /a.html, which links this. Its file is still listed at
    // depth 2, while /deep/deeper.html would be level 3.
    site.add("localhost", "/deep/d.html", {200, "text/html", a("/deep/deeper.html") + a("/deep/clip.mp4", "Clip")});
    site.add("localhost", "/deep/deeper.html", {200, "text/html", "<p>too deep</p>"});
    site.add("localhost", "/s.css", {200, "text/css", "body{}"});
    site.add("localhost", "/app.js", {200, "text/javascript", "1"});
  }

  bool traps_untouched() const { return trap.requests().empty() && trap6.requests().empty(); }
};

// Unlike test::job_at, the site rule has no default here, so each test states whether other sites
// may be visited.
Job job_for(std::string url, std::uint8_t depth, bool same_site, std::uint64_t max_pages = 100) {
  return test::job_at(std::move(url), depth, same_site, max_pages);
}

class CrawlTest : public test::LoopTest {
 protected:
  // Hides the base version to shorten the page time to 3 seconds. The cut page test depends on
  // this: its slow page needs about 31 seconds to arrive in full. A test that needs longer passes
  // its own context to run().
  Context context() {
    Context c = LoopTest::context();
    c.limits.page_time = std::chrono::milliseconds(3000);
    return c;
  }
  // Blocks until the crawl has ended. No root means files mode. The local sender stays in scope
  // for the whole run, so without a caller's receiver the crawl watches an open channel that stays
  // false.
  Result<CrawlResult, std::string> run(Job job, std::optional<std::filesystem::path> root = std::nullopt,
                                       std::optional<runtime::WatchReceiver<bool>> cancel = std::nullopt,
                                       std::optional<Context> ctx = std::nullopt) {
    auto [tx, rx] = runtime::watch_channel<bool>(false);
    auto c = ctx ? *ctx : context();
    return loop.run(crawl(c, std::move(job), std::move(root), cancel ? *cancel : rx));
  }
};

std::set<std::string> targets(const Log& log, const std::string& host) {
  std::set<std::string> out;
  for (const auto& [h, t] : log) {
    if (h == host) out.insert(t);
  }
  return out;
}

TEST_F(CrawlTest, FilesModeListsTheFilesOfTheSameSiteLevelByLevel) {
  Fixture f;
  // The spaces and the newline around the address must be trimmed before it is parsed.
  auto result = run(job_for("  " + f.L("/") + "\n", 2, true));
  ASSERT_TRUE(result) << result.error();
  const auto& r = result.value();
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.assets.empty());
  EXPECT_EQ(r.saved.folder, "");

  const std::string p = std::to_string(f.site.port());
  std::map<std::string, std::pair<std::string, std::string>> files;  // url -> text, referer
  for (const auto& file : r.files) {
    // The map below reads only the first header, so a second one would otherwise go unnoticed.
    ASSERT_LE(file.headers.size(), 1u);
    files[file.url] = {file.text, file.headers.empty() ? "" : file.headers[0].first + "=" + file.headers[0].second};
  }
  // The map is keyed by address: a file listed twice would leave it smaller than the list.
  EXPECT_EQ(files.size(), r.files.size()) << "a file is listed once";
  // /octet has neither text nor referer because its link looked like a page and only the answer's
  // type showed it to be a file. The texts show whitespace collapsed and trimmed. The referer is
  // the page's final address, so /final/rel.zip names /final/page.html and not /redir-page. The
  // JSON, SVG and plain text answers are requested but not listed, and neither are the stylesheet
  // and the script.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {f.L("/doc.pdf"), {"The manual", "Referer=" + f.L("/")}},
      {f.L("/pic.png"), {"", "Referer=" + f.L("/")}},
      {f.L("/octet"), {"", ""}},
      {f.L("/final/rel.zip"), {"Rel", "Referer=" + f.L("/final/page.html")}},
      {"http://www.localhost:" + p + "/b/rel.zip", {"Zip", "Referer=http://www.localhost:" + p + "/b/"}},
      {f.L("/tune.mp3"), {"Tune", "Referer=" + f.L("/a.html")}},
      {f.L("/deep/clip.mp4"), {"Clip", "Referer=" + f.L("/deep/d.html")}},
  };
  EXPECT_EQ(files, expected);

  const Log log = f.site.log();
  // Every page once (the redirect loop aside), level by level.
  std::map<std::pair<std::string, std::string>, int> count;
  for (const auto& e : log) ++count[e];
  for (const auto& [e, n] : count) {
    // /loop1 and /loop2 redirect to each other, so following the loop may request them more than
    // once before it is given up.
    if (e.second != "/loop1" && e.second != "/loop2") {
      EXPECT_EQ(n, 1) << e.first << e.second;
    }
  }
  auto index = [&](const std::string& host, const std::string& t) {
    auto it = std::find(log.begin(), log.end(), std::pair{host, t});
    return it == log.end() ? -1 : int(it - log.begin());
  };
  EXPECT_EQ(index("localhost", "/"), 0);
  // Ends as the log position of the last request that is neither the start page nor one of the two
  // level 2 pages, so a level 2 page requested while level 1 was still running would sit before
  // it.
  int last_level1 = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& t = log[i].second;
    if (t != "/" && t != "/deep/d.html" && t != "/final/next.html") last_level1 = int(i);
  }
  // Only being requested after the start is checked. Pages of one level run in parallel, so their
  // order among themselves is not fixed.
  for (const char* t : {"/a.html", "/redir-page", "/final/page.html", "/text", "/x.xhtml", "/gone.html", "/etc/x.html",
                        "/up.html", "/CON/aux.html", "/loop1"}) {
    EXPECT_GT(index("localhost", t), 0) << t;
  }
  for (const char* t : {"/deep/d.html", "/final/next.html"}) {
    EXPECT_GT(index("localhost", t), last_level1) << t << ": level 2 starts after level 1 has ended";
  }
  EXPECT_EQ(index("localhost", "/deep/deeper.html"), -1);
  EXPECT_EQ(index("localhost", "/never-followed.html"), -1);
  EXPECT_EQ(index("localhost", "/doc.pdf"), -1) << "a file is listed, not fetched";
  EXPECT_TRUE(targets(log, "sub.localhost").empty()) << "another site is not visited with sameSite";
  EXPECT_EQ(targets(log, "www.localhost"), std::set<std::string>{"/b/"});
  EXPECT_EQ(targets(log, "www.www.localhost"), std::set<std::string>{"/c.php?x=1"});
  EXPECT_TRUE(f.traps_untouched());

  // One progress event per handled page, pages started counting up, the last with all files.
  const auto events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "grab-progress");
  // Two files are known once the start page is done: /doc.pdf and /pic.png. The raw text is
  // compared, so the key order is checked too.
  EXPECT_EQ(events.front().second, R"({"found":2,"pages":1,"url":")" + f.L("/") + "\"}");
  auto last = json::parse_strict(events.back().second).value();
  // Only the last event is sure to carry the full count; /octet, for one, is counted only after it
  // has answered.
  EXPECT_EQ(last["found"], r.files.size());
}

TEST_F(CrawlTest, WithoutSameSiteOtherSitesAreVisited) {
  Fixture f;
  // Depth 1 is enough, since sub.localhost is linked from the start page. Its zip file must not
  // show up among the requests, and the traps stay closed even with the site rule off.
  auto result = run(job_for(f.L("/"), 1, false));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(targets(f.site.log(), "sub.localhost"), std::set<std::string>{"/other.html"});
  EXPECT_TRUE(f.traps_untouched());
}

TEST_F(CrawlTest, DepthZeroFetchesOnlyTheStartAndStillListsItsFiles) {
  Fixture f;
  auto result = run(job_for(f.L("/"), 0, true));
  ASSERT_TRUE(result);
  EXPECT_EQ(f.site.log(), (Log{{"localhost", "/"}}));
  EXPECT_EQ(result.value().files.size(), 2u);  // doc.pdf and pic.png
  EXPECT_EQ(sink.events().size(), 1u);
}

// Addresses refused before anything is fetched: one without a scheme, one with a scheme other than
// HTTP, and an empty one. The error is the translated text, which compares because the fixture
// sets the language to English.
TEST_F(CrawlTest, StartChecks) {
  for (const auto& [address, key] : std::vector<std::pair<std::string, std::string>>{
           {"example.test/page", "url.invalid"}, {"ftp://example.test/", "url.scheme"}, {"", "url.invalid"}}) {
    auto result = run(job_for(address, 1, true));
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error(), i18n::translate("en", key));
  }
  EXPECT_TRUE(sink.events().empty());
}

// No link led to the start, so there is no link text to show and no page to name as referer.
TEST_F(CrawlTest, StartAnsweringWithAFileIsListedWithoutTextOrHeaders) {
  Fixture f;
  auto result = run(job_for(f.L("/doc.pdf"), 1, true));
  ASSERT_TRUE(result);
  ASSERT_EQ(result.value().files.size(), 1u);
  EXPECT_EQ(result.value().files[0].url, f.L("/doc.pdf"));
  EXPECT_EQ(result.value().files[0].text, "");
  EXPECT_TRUE(result.value().files[0].headers.empty());
}

// Depth 1 leaves out /deep/d.html and /final/next.html, which are level 2.
TEST_F(CrawlTest, SourceModeSavesThePagesAndCollectsAssets) {
  Fixture f;
  ondrix::testing::Sandbox box;
  auto result = run(job_for(f.L("/"), 1, true), box.path());
  ASSERT_TRUE(result) << result.error();
  const auto& r = result.value();
  const std::string folder = "localhost_" + std::to_string(f.site.port());
  EXPECT_EQ(r.saved.folder, (box.path() / folder).string());
  EXPECT_TRUE(r.files.empty());
  std::vector<std::string> assets;
  for (const auto& u : r.assets) assets.push_back(u.href());
  // In document order and without /pic.png: an image is a file to list, not an asset. The crawl
  // only collects these addresses; saved.assets stays 0 below because nothing has downloaded them
  // yet.
  EXPECT_EQ(assets, (std::vector<std::string>{f.L("/s.css"), f.L("/app.js")}));

  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(box.path())) {
    if (e.is_regular_file()) tree[e.path().lexically_relative(box.path()).string()] = box.read_file(e.path());
  }
  const std::string www = "www.localhost_" + std::to_string(f.site.port());
  const std::string www2 = "www.www.localhost_" + std::to_string(f.site.port());
  // Shows how addresses become paths. A folder address gets index.html, so /b/ is saved as
  // b/index.html. The query moves in front of the extension and a page that doesn't end in .html
  // gets it added: /c.php?x=1 becomes c_x=1.php.html. CON and aux are reserved device names on
  // Windows and get an underscore. The redirected page is stored under its final address. Each
  // host has its own folder, named with the port.
  std::map<std::string, std::string> expected = {
      {folder + "/index.html", ""},  // compared below
      {folder + "/a.html", a("/deep/d.html") + a("/doc.pdf", "again") + a("/tune.mp3", "Tune")},
      {www + "/b/index.html", a("rel.zip", "Zip")},
      {www2 + "/c_x=1.php.html", "<p>c</p>"},
      {folder + "/final/page.html", a("next.html") + a("rel.zip", "Rel")},
      {folder + "/x.xhtml.html", "<p>x</p>"},
      {folder + "/etc/x.html", "<p>etc</p>"},
      {folder + "/up.html", "<p>up</p>"},
      {folder + "/_CON/_aux.html", "<p>con</p>"},
      {folder + "/" + std::string(150, 'n'), "<p>long</p>"},
  };
  // Must come before the lookups below, because operator[] would insert an empty entry for a
  // missing page and the comparison would then pass.
  ASSERT_TRUE(tree.count(folder + "/index.html"));
  expected[folder + "/index.html"] = tree[folder + "/index.html"];
  // The start page is copied into the expected map and so compares equal to itself; this line is
  // its only content check. The script address stays as the server sent it.
  EXPECT_NE(tree[folder + "/index.html"].find("<script src='/app.js'>"), std::string::npos);
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(r.saved.pages, expected.size());
  // The 404, the redirect loop and the refused redirect leave no page, but they don't count as
  // failed either.
  EXPECT_EQ(r.saved.failed, 0u);
  EXPECT_EQ(r.saved.assets, 0u);
  EXPECT_TRUE(f.traps_untouched());
}

// The site rule is off, so only the address guard decides. localhost reaches the address the crawl
// started on and is visited; [::1] is also loopback but a different address, and is refused.
TEST_F(CrawlTest, AStartOnAnAddressReachesOtherNamesOfThatAddressButNotOtherLoopbacks) {
  Site site({.ipv6 = true});
  const std::string p = std::to_string(site.port());
  site.add("127.0.0.1", "/", {200, "text/html",
                               a("http://localhost:" + p + "/named.html") +
                                   a("http://[::1]:" + std::to_string(site.server().port_v6()) + "/six.html")});
  site.add("localhost", "/named.html", {200, "text/html", "<p>named</p>"});
  site.add("[::1]", "/six.html", {200, "text/html", "<p>six</p>"});
  auto result = run(job_for(site.url("127.0.0.1", "/"), 1, false));
  ASSERT_TRUE(result);
  // Checked on the connection as well as on the host name, since localhost can resolve to ::1 too.
  for (const auto& req : site.server().requests()) EXPECT_FALSE(req.ipv6) << req.target;
  EXPECT_EQ(site.log(), (Log{{"127.0.0.1", "/"}, {"localhost", "/named.html"}}));
}

TEST_F(CrawlTest, APageOverTheBodyLimitIsScannedAndSavedAsFarAsItWasRead) {
  Site site;
  // 17 MiB of spaces between the two links. The size checks below put the cut between 16 MiB and
  // 16.5 MiB, so it falls inside the padding: the first link has arrived by then and the second
  // hasn't.
  std::string big = a("/big-early.html") + std::string(std::size_t{17} << 20, ' ') + a("/big-late.html");
  site.add("localhost", "/", {200, "text/html", a("/big.html")});
  site.add("localhost", "/big.html", {200, "text/html", std::move(big)});
  site.add("localhost", "/big-early.html", {200, "text/html", "e"});
  site.add("localhost", "/big-late.html", {200, "text/html", "l"});
  ondrix::testing::Sandbox box;
  auto c = context();
  c.limits.page_time = std::chrono::seconds(60);  // the body limit, not the clock, ends this one
  auto result = run(job_for(site.url("localhost", "/"), 2, true), box.path(), std::nullopt, c);
  ASSERT_TRUE(result);
  const auto t = targets(site.log(), "localhost");
  EXPECT_TRUE(t.contains("/big-early.html"));
  EXPECT_FALSE(t.contains("/big-late.html"));
  const auto saved = std::filesystem::file_size(box.path() / ("localhost_" + std::to_string(site.port())) / "big.html");
  EXPECT_GT(saved, std::size_t{16} << 20);
  EXPECT_LE(saved, (std::size_t{16} << 20) + (std::size_t{512} << 10)) << "at most one chunk past the limit";
}

// A page cut by its time limit or a broken connection: the links that arrived are
// followed, but the page is a failed one and no file stands for it.
TEST_F(CrawlTest, ACutPageIsFollowedAsFarAsItArrivedButNotSaved) {
  // The link takes 31 bytes, so it has arrived before any of the cuts: the slow page sends 64
  // bytes at a time and the others get 200 bytes out. The padding only makes the page too long to
  // finish.
  const std::string body = a("/from-cut.html") + std::string(100000, ' ');
  struct Case {
    const char* name;
    ondrix::testing::Resource cut;
  };
  // 100031 bytes in steps of 64 make 1563 steps, at 20 ms each about 31 seconds, well over the 3
  // seconds a page gets here.
  ondrix::testing::Resource slow;
  slow.drip_bytes = 64;
  slow.drip_every = std::chrono::milliseconds(20);
  ondrix::testing::Resource dropped;
  dropped.drop_after = 200;
  ondrix::testing::Resource stalled;
  stalled.stall_after = 200;
  // Taken by copy because the type and the body are filled in per case. Each case has its own site
  // and sandbox, so logs and saved files don't mix.
  for (Case c : {Case{"slow", slow}, Case{"dropped", dropped}, Case{"stalled", stalled}}) {
    SCOPED_TRACE(c.name);
    Site site;
    site.add("localhost", "/", {200, "text/html", a("/cut.html")});
    site.add("localhost", "/from-cut.html", {200, "text/html", "s"});
    c.cut.content_type = "text/html";
    c.cut.body = body;
    site.add_raw("/cut.html", c.cut);
    ondrix::testing::Sandbox box;
    auto result = run(job_for(site.url("localhost", "/"), 2, true), box.path());
    ASSERT_TRUE(result);
    EXPECT_TRUE(targets(site.log(), "localhost").contains("/from-cut.html"));
    const auto folder = box.path() / ("localhost_" + std::to_string(site.port()));
    EXPECT_FALSE(std::filesystem::exists(folder / "cut.html"));
    EXPECT_TRUE(std::filesystem::exists(folder / "from-cut.html"));
    // The start page and /from-cut.html; /cut.html is the failed one. This differs from the size
    // limit above, where the shortened page is kept.
    EXPECT_EQ(result.value().saved.pages, 2u);
    EXPECT_EQ(result.value().saved.failed, 1u);
  }
}

// One site with 30 pages, 30 files and 30 scripts on its start page serves three crawls. The log
// is cleared between them because each checks a number of requests.
TEST_F(CrawlTest, PageLimitAndListCaps) {
  Site site;
  std::string start;
  for (int i = 0; i < 30; ++i) {
    const std::string t = "/p" + std::to_string(i) + ".html";
    start += a(t) + a("/f" + std::to_string(i) + ".zip") + "<script src=/s" + std::to_string(i) + ".js></script>";
    site.add("localhost", t, {200, "text/html", a("/deeper" + std::to_string(i) + ".html")});
  }
  site.add("localhost", "/", {200, "text/html", start});
  {
    auto c = context();
    // The start page alone lists 30 files, so the list is cut at 7 while the crawl goes on to its
    // limit of 10 pages.
    c.limits.max_files = 7;
    auto result = run(job_for(site.url("localhost", "/"), 3, true, 10), std::nullopt, std::nullopt, c);
    ASSERT_TRUE(result);
    EXPECT_EQ(site.server().requests().size(), 10u);
    EXPECT_EQ(result.value().files.size(), 7u);
  }
  site.server().clear_log();
  {
    ondrix::testing::Sandbox box;
    auto c = context();
    // Four of the start page's 30 scripts are kept. The page limit of 0 still lets the start page
    // through, since there would be nothing to scan without it.
    c.limits.max_assets = 4;
    auto result = run(job_for(site.url("localhost", "/"), 1, true, 0), box.path(), std::nullopt, c);
    ASSERT_TRUE(result);
    EXPECT_EQ(site.server().requests().size(), 1u) << "maxPages 0 fetches one page";
    EXPECT_EQ(result.value().assets.size(), 4u);
  }
  site.server().clear_log();
  {
    // 1 start page, 30 linked pages and 30 deeper ones make 61. The deeper pages have no answer
    // registered but are still requested, and the crawl ends there because no links are left, well
    // before depth 9 or 5000 pages.
    auto result = run(job_for(site.url("localhost", "/"), 9, true, 5000));
    ASSERT_TRUE(result);
    EXPECT_EQ(site.server().requests().size(), 61u) << "levels 0 to 2 of this site";
  }
}

TEST_F(CrawlTest, AtMostFourPagesInFlightAndCancelReturnsWhatWasFound) {
  Site site;
  std::string start = a("/file.zip", "Z");
  for (int i = 0; i < 8; ++i) {
    start += a("/stall" + std::to_string(i) + ".html");
    site.add_stall("/stall" + std::to_string(i) + ".html");
  }
  site.add("localhost", "/", {200, "text/html", start});
  // run() would block this thread, which has to count requests and send the cancel while the crawl
  // is under way. The crawl is therefore spawned on the loop and its result collected through a
  // future.
  auto [tx, rx] = runtime::watch_channel<bool>(false);
  auto done = asio::co_spawn(loop.executor(),
                             ondrix::testing::Loop::optional_of(crawl(context(), job_for(site.url("localhost", "/"), 1, true), std::nullopt, rx)),
                             asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (site.server().requests().size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a fifth page time to show up. Without the pause the count could be read at 5 just before
  // a sixth request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(site.server().requests().size(), 5u) << "the start page and four in flight";
  tx.send(true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = std::move(*done.get());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result.value().cancelled);
  // /file.zip came from the start page, which was finished before the cancel; partial results are
  // returned, not dropped.
  ASSERT_EQ(result.value().files.size(), 1u);
  EXPECT_EQ(sink.events().size(), 1u) << "nothing is reported for the aborted pages";
}

TEST(SiteKey, HostWithoutLeadingWwwInLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://WWW.Example.com/", "example.com"}, {"https://www.www.example.com:8080/", "example.com"},
      {"http://wwwx.example.com/", "wwwx.example.com"}, {"http://sub.example.com/", "sub.example.com"},
      {"http://[::1]/", "[::1]"}, {"http://127.0.0.1/", "127.0.0.1"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(site_key(url::parse(in).value()), out) << in;
}

// The order of these calls matters, because the guard learns the start host's address from the
// first direct connection to it. An attempt holds the address of the request, the peer, the port
// and whether it goes through a proxy; through a proxy the peer may be a name.
TEST(AddressGuard, InternalAddressesOnlyForTheStartHostOnItsPort) {
  AddressGuard guard(url::parse("http://localhost:8080/").value());
  using httpclient::ConnectAttempt;
  EXPECT_TRUE(guard.allow(ConnectAttempt{"http://example.test/", "93.184.216.34", 80, false}));
  EXPECT_FALSE(guard.allow(ConnectAttempt{"http://www.localhost:8080/", "127.0.0.1", 8080, false}))
      << "no address of the start host is known yet";
  EXPECT_TRUE(guard.allow(ConnectAttempt{"http://localhost:8080/", "127.0.0.1", 8080, false}));
  EXPECT_TRUE(guard.allow(ConnectAttempt{"http://www.localhost:8080/", "127.0.0.1", 8080, false}));
  EXPECT_TRUE(guard.allow(ConnectAttempt{"http://www.localhost:8080/", "::ffff:127.0.0.1", 8080, false}));
  // The start host itself is held to its own port.
  EXPECT_FALSE(guard.allow(ConnectAttempt{"http://localhost:9090/", "127.0.0.1", 9090, false}));
  EXPECT_FALSE(guard.allow(ConnectAttempt{"http://nas.test:8080/", "192.168.1.5", 8080, false}));
  // Loopback too, but not the address the start host was reached on.
  EXPECT_FALSE(guard.allow(ConnectAttempt{"http://[::1]:8080/", "::1", 8080, false}));
  EXPECT_FALSE(guard.allow(ConnectAttempt{"http://10.0.0.1:8080/", "10.0.0.1", 8080, true}));
  // A proxied name that looks public passes, since its address can't be seen from here.
  EXPECT_TRUE(guard.allow(ConnectAttempt{"http://intranet.test:8080/", "intranet.test", 8080, true}));
  // Through a proxy a local name is refused like an internal address; the start host,
  // which the user asked for, is not.
  for (const char* local :
       {"nas", "app.localhost", "printer.local", "db.internal", "nas.home.arpa", "router.lan"}) {
    EXPECT_FALSE(
        guard.allow(ConnectAttempt{std::string("http://") + local + ":8080/", local, 8080, true}))
        << local;
  }
  EXPECT_TRUE(guard.allow(ConnectAttempt{"http://localhost:8080/", "localhost", 8080, true}));
  EXPECT_FALSE(guard.allow(ConnectAttempt{"http://localhost:9090/", "localhost", 9090, true}));
  // The start host is allowed by name even with a local suffix, here on port 80, the default of
  // its scheme. The permission doesn't extend to other names under .lan.
  AddressGuard named(url::parse("http://wiki.lan/").value());
  EXPECT_TRUE(named.allow(ConnectAttempt{"http://wiki.lan/a.html", "wiki.lan", 80, true}));
  EXPECT_FALSE(named.allow(ConnectAttempt{"http://files.lan/a.html", "files.lan", 80, true}));
  // A public name that resolves into the local network at connect time.
  for (const char* inside : {"100.64.0.1", "198.18.0.1", "224.0.0.251", "64:ff9b::a00:1", "2002:c0a8:101::1"})
    EXPECT_FALSE(guard.allow(ConnectAttempt{"http://rebind.test:8080/", inside, 8080, false})) << inside;
}

TEST(IsInternalAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"127.9.9.9", true},     {"10.1.2.3", true},     {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.0.1", true},  {"169.254.1.1", true},
      {"0.0.0.0", true},    {"::", true},            {"::1", true},          {"fe80::1", true},
      {"fd00::1", true},    {"::ffff:10.0.0.1", true}, {"8.8.8.8", false},   {"2001:db8::1", false},
      {"example.test", false},
      // Carrier-grade shared space, the benchmarking range and multicast, with their edges.
      {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.63.255.255", false}, {"100.128.0.0", false},
      {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.17.255.255", false}, {"198.20.0.0", false},
      {"224.0.0.1", true},  {"239.255.255.250", true}, {"223.255.255.255", false}, {"ff02::1", true},
      {"ff05::1:3", true},
      // IPv4 inside IPv6: mapped, NAT64 and 6to4 forms reach the IPv4 address they carry.
      {"::ffff:127.0.0.1", true}, {"::ffff:7f00:1", true}, {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::7f00:1", true}, {"64:ff9b::192.168.1.1", true}, {"64:ff9b::100.64.1.1", true},
      {"64:ff9b::8.8.8.8", false}, {"64:ff9b:1::7f00:1", false},
      {"2002:7f00:1::", true}, {"2002:c0a8:101::1", true}, {"2002:0a00:0001:1::1", true},
      {"2002:0808:0808::1", false}, {"2003:7f00:1::", false}};
  for (const auto& [in, out] : cases) EXPECT_EQ(is_internal_address(in), out) << in;
}

}  // namespace
}  // namespace ondrix::grabber
