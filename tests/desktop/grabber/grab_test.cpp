/*
 * Runs whole grabs, from the job to the report, against local test servers. A grab checks the
 * folder in source mode, crawls, then downloads the collected assets, and the tests compare the
 * report with the files on disk, the request log and the progress events. Grabs within one test
 * share a single main::Grab, through which a new grab or a cancel ends the running one. Tests that
 * interrupt a grab first wait until the server has seen a given number of requests, so they know
 * how far it has come. Job parsing and the progress format are checked at the end without a
 * server.
 */
#include "apps/desktop/grabber/grab.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "tests/desktop/grabber/fixture.hpp"
#include "tests/desktop/grabber/site.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::grabber {
namespace {

using test::Answer;
using test::RecordingSink;
using test::Site;

// The folder check of the command layer, as far as these tests need it.
Result<std::filesystem::path, std::string> folder_check(std::string_view text) {
  // Trimmed before the check, since a path with leading spaces would not count as absolute.
  std::filesystem::path p{std::string(text::trim(text))};
  if (!p.is_absolute()) return Err{i18n::translate("en", "dir.notAbsolute")};
  std::error_code ec;
  // An existing folder is no error here. The folder appears as a side effect, which the files mode
  // test uses to see whether this function was called.
  std::filesystem::create_directories(p, ec);
  if (ec) return Err{ec.message()};
  return p;
}

// The site rule and the page limit keep the defaults of test::job_at: same site only, 100 pages.
Job job_for(std::string url, std::uint8_t depth, bool source = false, std::string dir = {}) {
  Job j = test::job_at(std::move(url), depth);
  j.source = source;
  j.dir = std::move(dir);
  return j;
}

class GrabTest : public test::LoopTest {
 protected:
  // Returns at once; the grab runs on the loop while the test thread goes on. Pass the future to
  // finish() to get the result.
  std::future<std::optional<Result<GrabReport, std::string>>> start(Job job) {
    return asio::co_spawn(loop.executor(), ondrix::testing::Loop::optional_of(run(context(), grab, std::move(job), folder_check)),
                          asio::use_future);
  }
  // Call it once per future, as get() uses the future up. It throws on a timeout because gtest's
  // ASSERT macros can't be used in a function that returns a value.
  static Result<GrabReport, std::string> finish(std::future<std::optional<Result<GrabReport, std::string>>>& f) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("grab did not end");
    return std::move(*f.get());
  }
  // Counts requests since the site was created or its log was cleared, not since the call. When
  // the 10 seconds run out it returns without failing, and the caller's own checks have to notice.
  static void wait_requests(Site& site, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (site.server().requests().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Shared by the grabs of one test; a separate one per grab would leave them unable to end each
  // other.
  main::Grab grab;
};

TEST_F(GrabTest, SourceModeSavesAssetsWithProgress) {
  Site site;
  // Five assets, one of them without an answer. The stylesheet link without a rel counts too,
  // while the plain link to /s.css, which lacks the query, adds no sixth.
  site.add("localhost", "/",
           {200, "text/html",
            "<link rel=stylesheet href=/s.css?v=3><script src=/js/app.js></script><script src=/missing.js></script>"
            "<script src=/empty.js></script><link href=/plain.css><a href=/s.css>same again</a>"});
  site.add("localhost", "/s.css?v=3", {200, "text/css", "body{}"});
  site.add("localhost", "/js/app.js", {200, "text/javascript", "go()"});
  // An empty answer is still a success: it counts as an asset and leaves an empty file.
  site.add("localhost", "/empty.js", {204, "text/javascript", ""});
  site.add("localhost", "/plain.css", {200, "text/css", "p{}"});
  ondrix::testing::Sandbox box;
  // The leading spaces check that the folder text is trimmed, and the out folder does not exist
  // yet.
  auto f = start(job_for(site.url("localhost", "/"), 0, true, "  " + (box.path() / "out").string()));
  auto result = finish(f);
  ASSERT_TRUE(result) << result.error();
  const auto& report = result.value();
  ASSERT_TRUE(report.saved);
  const std::string folder = "localhost_" + std::to_string(site.port());
  EXPECT_EQ(report.saved->folder, (box.path() / "out" / folder).string());
  EXPECT_EQ(report.saved->pages, 1u);
  EXPECT_EQ(report.saved->assets, 4u);
  EXPECT_EQ(report.saved->failed, 1u);  // the 404
  EXPECT_TRUE(report.files.empty());
  const auto root = box.path() / "out" / folder;
  // The query goes before the extension, so the saved file still ends in .css.
  EXPECT_EQ(box.read_file(root / "s_v=3.css"), "body{}");
  EXPECT_EQ(box.read_file(root / "js" / "app.js"), "go()");
  EXPECT_EQ(box.read_file(root / "empty.js"), "");
  EXPECT_EQ(box.read_file(root / "plain.css"), "p{}");
  EXPECT_FALSE(std::filesystem::exists(root / "missing.js"));

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 6u);  // the page, then one per asset
  EXPECT_EQ(events[0].second, R"({"found":1,"pages":1,"url":")" + site.url("localhost", "/") + "\"}");
  std::uint64_t last_found = 1;
  // Assets finish in any order, so only a count that never falls can be expected. The failed asset
  // reports progress too but leaves the count as it was.
  for (std::size_t i = 1; i < events.size(); ++i) {
    auto v = json::parse_strict(events[i].second).value();
    EXPECT_EQ(v["pages"], 1u);
    EXPECT_GE(v["found"].get<std::uint64_t>(), last_found);
    last_found = v["found"].get<std::uint64_t>();
  }
  // One page and four saved assets; /missing.js is not counted.
  EXPECT_EQ(last_found, 5u);
  // The folder is put into the expected JSON unescaped, which matches as long as the path has no
  // character that JSON escapes.
  EXPECT_EQ(json::dump_compact(report_json(report)),
            R"({"files":[],"saved":{"folder":")" + report.saved->folder + R"(","pages":1,"assets":4,"failed":1}})");
}

// Through a proxy the program sees names, never their addresses: a public site's links,
// assets and redirects to names only the user's networks answer never reach the proxy,
// and nothing of theirs is saved.
TEST_F(GrabTest, ThroughAProxyAPublicSitesLocalNamesAreNeverAsked) {
  ondrix::testing::Socks4aProxy proxy({.site_names = {"site.example"}});
  httpclient::Options through;
  // Sends each request through the proxy, whatever its address, so the proxy's log shows the hosts
  // that were asked for.
  through.proxy_for = [url = proxy.url()](std::string_view) { return url; };
  Context c = context();
  c.client = std::make_shared<httpclient::Client>(loop.executor(), through);
  Site site;
  const std::string p = ":" + std::to_string(site.port());
  std::string page =
      "<script src=/own.js></script><a href=/own.html>own</a><a href=/to-local>moved</a>";
  // Eight local names, among them localhost in upper case with a trailing dot, which must be
  // recognised as the same name. Each gets a link and a script, so both the crawl and the asset
  // download are tested.
  for (const std::string host : {"localhost", "LOCALHOST.", "app.localhost", "nas", "printer.local",
                                 "db.internal", "nas.home.arpa", "router.lan"}) {
    page += "<a href='http://" + host + p + "/secret.html'>x</a><script src='http://" + host + p +
            "/secret.js'></script>";
  }
  site.add("site.example", "/", {200, "text/html", page});
  site.add("site.example", "/own.html", {200, "text/html", "<p>own</p>"});
  site.add("site.example", "/own.js", {200, "text/javascript", "own()"});
  site.add("site.example", "/to-local",
           {302, "text/html", "", "http://localhost" + p + "/secret.html"});
  // The local pages have real answers, so a request that slipped through would also show up as a
  // saved file.
  site.add("localhost", "/secret.html", {200, "text/html", "<p>secret</p>"});
  site.add("localhost", "/secret.js", {200, "text/javascript", "secret()"});
  ondrix::testing::Sandbox box;
  Job job = job_for("http://site.example" + p + "/", 1, true, box.path().string());
  // With the site rule on, the local links would be dropped as other sites and the name check
  // would never be reached.
  job.same_site = false;
  auto result = loop.run(run(c, grab, std::move(job), folder_check));
  ASSERT_TRUE(result) << result.error();

  std::set<std::string> asked;
  for (const auto& r : proxy.requests()) asked.insert(r.host);
  EXPECT_EQ(asked, std::set<std::string>{"site.example"});
  for (const auto& [host, target] : site.log()) EXPECT_EQ(host, "site.example") << target;
  ASSERT_TRUE(result.value().saved);
  const auto& saved = *result.value().saved;
  // The start page and /own.html. The redirect to localhost is refused and leaves no page.
  EXPECT_EQ(saved.pages, 2u);
  EXPECT_EQ(saved.assets, 1u);
  // One for each local name. The refused links and the redirect don't count here; only assets that
  // couldn't be fetched do.
  EXPECT_EQ(saved.failed, 8u) << "the local scripts";
  std::set<std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(box.path())) {
    if (e.is_regular_file()) tree.insert(e.path().lexically_relative(box.path()).string());
  }
  const std::string folder = "site.example_" + std::to_string(site.port());
  EXPECT_EQ(tree, (std::set<std::string>{folder + "/index.html", folder + "/own.html",
                                         folder + "/own.js"}));
}

// Assets cut by their time limit, a broken connection or a silent server count as
// failed and leave no file: the report's counts are the files on disk.
TEST_F(GrabTest, CutAssetsAreFailedAndNotWritten) {
  Site site;
  site.add("localhost", "/",
           {200, "text/html",
            "<script src=/whole.js></script><script src=/slow.js></script>"
            "<script src=/dropped.js></script><script src=/stalled.js></script>"});
  site.add("localhost", "/whole.js", {200, "text/javascript", "go()"});
  // The common base of the three cut answers; each copy adds one way of not finishing.
  ondrix::testing::Resource cut;
  cut.content_type = "text/javascript";
  cut.body = std::string(100000, 'x');
  ondrix::testing::Resource slow = cut;
  // 100000 bytes in steps of 64 every 20 ms take about 31 seconds, far more than the 3 seconds
  // allowed below.
  slow.drip_bytes = 64;
  slow.drip_every = std::chrono::milliseconds(20);
  site.add_raw("/slow.js", slow);
  ondrix::testing::Resource dropped = cut;
  dropped.drop_after = 200;
  site.add_raw("/dropped.js", dropped);
  ondrix::testing::Resource stalled = cut;
  stalled.stall_after = 200;
  site.add_raw("/stalled.js", stalled);
  ondrix::testing::Sandbox box;
  Context c = context();
  c.limits.asset_time = std::chrono::milliseconds(3000);
  // Spawned by hand because start() uses the fixture's context, which has the default time limits.
  auto f = asio::co_spawn(
      loop.executor(),
      ondrix::testing::Loop::optional_of(run(c, grab, job_for(site.url("localhost", "/"), 0, true, (box.path() / "out").string()), folder_check)),
      asio::use_future);
  auto result = finish(f);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result.value().saved);
  const SavedSite& saved = *result.value().saved;
  EXPECT_EQ(saved.pages, 1u);
  EXPECT_EQ(saved.assets, 1u);
  EXPECT_EQ(saved.failed, 3u);
  const auto root = box.path() / "out" / ("localhost_" + std::to_string(site.port()));
  EXPECT_EQ(box.read_file(root / "whole.js"), "go()");
  // Adds 1 for each regular file and 0 for a folder. The sum must be 2, the page and /whole.js, so
  // even a partial file left under another name would be found.
  std::uint64_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) on_disk += entry.is_regular_file();
  EXPECT_EQ(on_disk, saved.pages + saved.assets);
}

TEST_F(GrabTest, FilesModeIgnoresDirAndReportsNull) {
  Site site;
  site.add("localhost", "/", {200, "text/html", "<a href=/f.zip>F</a>"});
  ondrix::testing::Sandbox box;
  auto f = start(job_for(site.url("localhost", "/"), 0, false, (box.path() / "never").string()));
  auto result = finish(f);
  ASSERT_TRUE(result);
  // The folder check would have created this folder, so its absence shows that files mode doesn't
  // call it.
  EXPECT_FALSE(std::filesystem::exists(box.path() / "never"));
  EXPECT_EQ(json::dump_compact(report_json(result.value())),
            R"({"files":[{"url":")" + site.url("localhost", "/f.zip") + R"(","text":"F","headers":[["Referer",")" +
                site.url("localhost", "/") + R"("]]}],"saved":null})");
}

TEST_F(GrabTest, FolderAndAddressErrors) {
  Site site;
  // The start page never answers, which keeps the first grab running while the others are tried.
  site.add_stall("/");
  auto running = start(job_for(site.url("localhost", "/"), 1));
  wait_requests(site, 1);

  // The folder is checked before the running grab is touched, so this error leaves it alone.
  auto relative = start(job_for(site.url("localhost", "/"), 0, true, "relative/dir"));
  auto r1 = finish(relative);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), i18n::translate("en", "dir.notAbsolute"));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "a refused folder cancels nothing";

  // The address is checked later than the folder: by the time it is refused, the new grab has
  // already taken over and the first one has been told to stop.
  auto invalid = start(job_for("ftp://example.test/", 0));
  auto r2 = finish(invalid);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), i18n::translate("en", "url.scheme"));
  auto first = finish(running);
  ASSERT_TRUE(first) << "an invalid address still swapped the channel: the running grab ended";
  EXPECT_TRUE(first.value().files.empty());
}

TEST_F(GrabTest, ASecondGrabOrCancelEndsTheRunningOneWithItsPartialReport) {
  Site site;
  site.add("localhost", "/", {200, "text/html", "<a href=/f.zip>F</a><a href=/stall.html>s</a>"});
  site.add_stall("/stall.html");
  auto first = start(job_for(site.url("localhost", "/"), 1));
  // The second request is /stall.html, so the start page has been scanned and /f.zip is already in
  // the list when the second grab arrives.
  wait_requests(site, 2);
  site.add("localhost", "/second", {200, "text/html", "<a href=/g.zip>G</a>"});
  auto second = start(job_for(site.url("localhost", "/second"), 0));
  auto r1 = finish(first);
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1.value().files.size(), 1u);
  EXPECT_EQ(r1.value().files[0].url, site.url("localhost", "/f.zip"));
  auto r2 = finish(second);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2.value().files.size(), 1u);

  grab.cancel();  // after the end: nothing happens
  grab.cancel();  // and nothing is stored
  auto third = start(job_for(site.url("localhost", "/"), 1));
  // Three requests came from the first two grabs: the start page, /stall.html and /second. The
  // fifth is therefore the third grab's own /stall.html. Had one of the idle cancels been kept,
  // this grab would have ended before reaching it.
  wait_requests(site, 5);
  grab.cancel();
  auto r3 = finish(third);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3.value().files.size(), 1u);
}

TEST_F(GrabTest, CancelDuringTheCrawlFetchesNoAsset) {
  Site site;
  site.add("localhost", "/", {200, "text/html", "<script src=/a.js></script><a href=/stall.html>s</a>"});
  site.add_stall("/stall.html");
  site.add("localhost", "/a.js", {200, "text/javascript", "1"});
  ondrix::testing::Sandbox box;
  auto f = start(job_for(site.url("localhost", "/"), 1, true, box.path().string()));
  // The crawl now hangs on /stall.html with /a.js already collected. Assets are downloaded only
  // after the crawl has ended, so the cancel must keep /a.js from being requested at all.
  wait_requests(site, 2);
  grab.cancel();
  auto r = finish(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().saved->pages, 1u);
  EXPECT_EQ(r.value().saved->assets, 0u);
  EXPECT_EQ(site.server().request_count("/a.js"), 0u);
}

TEST_F(GrabTest, AtMostFourAssetsInFlightAndCancelStopsThem) {
  Site site;
  std::string page;
  for (int i = 0; i < 7; ++i) {
    const std::string p = "/a" + std::to_string(i) + ".js";
    page += "<script src=" + p + "></script>";
    site.add_stall(p);
  }
  site.add("localhost", "/", {200, "text/html", page});
  ondrix::testing::Sandbox box;
  auto f = start(job_for(site.url("localhost", "/"), 0, true, box.path().string()));
  wait_requests(site, 5);
  // Leaves time for a fifth asset to be requested if the limit didn't hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(site.server().requests().size(), 5u) << "the page and four assets";
  grab.cancel();
  auto r = finish(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().saved->assets, 0u);
  // Assets aborted by a cancel count neither as saved nor as failed.
  EXPECT_EQ(r.value().saved->failed, 0u);
}

// A job comes as an object or as an array in field order. Depth must fit 8 bits, so 255 passes and
// 256 doesn't, and the page limit takes the full 64-bit range. Numbers must be written as whole
// numbers: 1e0 is refused although its value is 1. Unknown keys are ignored, but an optional field
// set to null is an error, unlike one left out.
TEST(ReadJob, Table) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"url":"http://a.test/","depth":1,"sameSite":true,"maxPages":0})", true},
      {R"({"url":"u","depth":255,"sameSite":false,"maxPages":18446744073709551615,"source":true,"dir":"/x","extra":1})", true},
      {R"(["u",2,true,10])", true},
      {R"(["u",2,true,10,true,"/d"])", true},
      {R"(["u",2,true])", false},
      {R"({"url":"u","depth":256,"sameSite":true,"maxPages":1})", false},
      {R"({"url":"u","depth":1,"sameSite":true,"maxPages":-1})", false},
      {R"({"url":"u","depth":1.5,"sameSite":true,"maxPages":1})", false},
      {R"({"url":"u","depth":1e0,"sameSite":true,"maxPages":1})", false},
      {R"({"url":"u","depth":1,"sameSite":true,"maxPages":1,"source":null})", false},
      {R"({"url":null,"depth":1,"sameSite":true,"maxPages":1})", false},
      {R"({"url":"u","depth":1,"sameSite":"yes","maxPages":1})", false},
      {R"({"url":"u","depth":1,"sameSite":true})", false},
      {R"("u")", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse_strict(c.json);
    // Each text must be valid JSON, so that a refusal comes from read_job and not from the parser.
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(static_cast<bool>(read_job(v.value())), c.ok) << c.json;
  }
  auto v = json::parse_strict(R"({"depth":1,"sameSite":true,"url":"u"})").value();
  auto missing = read_job(v);
  ASSERT_FALSE(missing);
  // The message has to name the missing field; the rest of its wording is left open.
  EXPECT_NE(missing.error().find("maxPages"), std::string::npos) << missing.error();
  auto full = read_job(json::parse_strict(R"(["http://a/",7,false,3,true,"/d"])").value());
  ASSERT_TRUE(full);
  EXPECT_EQ(full.value().url, "http://a/");
  EXPECT_EQ(full.value().depth, 7);
  EXPECT_FALSE(full.value().same_site);
  EXPECT_EQ(full.value().max_pages, 3u);
  EXPECT_TRUE(full.value().source);
  EXPECT_EQ(full.value().dir, "/d");
  // Without the optional fields a job is in files mode and has an empty folder.
  auto files = read_job(json::parse_strict(R"({"url":"u","depth":0,"sameSite":true,"maxPages":1})").value());
  EXPECT_FALSE(files.value().source);
  EXPECT_EQ(files.value().dir, "");
}

TEST(ProgressJson, KeyOrder) {
  // The arguments are pages, then found, while the JSON has found first. Different numbers are
  // used so that a swap would show.
  EXPECT_EQ(json::dump_compact(progress_json(3, 7, "http://a/")), R"({"found":7,"pages":3,"url":"http://a/"})");
}

}  // namespace
}  // namespace ondrix::grabber
