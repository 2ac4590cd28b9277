// grab_site through the command table: the job's reader, the report as the reply, the
// progress to every window, and grab_cancel ending a running grab with its partial report.
#include <gtest/gtest.h>

#include "tests/desktop/commands/bench.hpp"
#include "tests/desktop/grabber/site.hpp"

namespace ondrix::testing {
namespace {

using grabber::test::Answer;
using grabber::test::Site;

class GrabCommand : public CommandBench {
 protected:
  // A derived fixture passes false when it has to change the bench before start() runs.
  explicit GrabCommand(bool started = true) {
    if (started) start();
  }
  // Builds the whole argument object, with the settings of the grab under "job". The "source" and
  // "dir" keys are left out in files mode, so that mode also covers a job without them.
  json::Value job(const std::string& url, bool source, const std::string& dir = "") {
    json::Value j = json::Value::object();
    j["url"] = url;
    j["depth"] = 1;
    j["sameSite"] = true;
    j["maxPages"] = 100;
    if (source) {
      j["source"] = true;
      j["dir"] = dir;
    }
    json::Value args = json::Value::object();
    args["job"] = j;
    return args;
  }
  Site site;
};

TEST_F(GrabCommand, FilesModeRepliesTheReportAndSendsProgressToEveryWindow) {
  site.add("localhost", "/", Answer{200, "text/html", "<a href=/a.zip>A</a> <a href=/p.html>p</a>"});
  site.add("localhost", "/p.html", Answer{200, "text/html", "<a href=/b.mp3>B</a>"});
  const std::string root = site.url("localhost", "/");
  auto out = call("grab_site", job(root, false));
  ASSERT_TRUE(out.ok()) << out.error();
  // Each file carries the page it was found on as its Referer: a.zip names the root page, b.mp3
  // names p.html, which the depth of 1 still reaches.
  EXPECT_EQ(out.text(), R"({"files":[{"url":")" + site.url("localhost", "/a.zip") + R"(","text":"A","headers":[["Referer",")" +
                            root + R"("]]},{"url":")" + site.url("localhost", "/b.mp3") +
                            R"(","text":"B","headers":[["Referer",")" + site.url("localhost", "/p.html") +
                            R"("]]}],"saved":null})");
  auto progress = windows->named("grab-progress");
  // One event for each of the two pages read. After the first, one file and one page are counted.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].target, "*");
  EXPECT_EQ(progress[0].payload, R"({"found":1,"pages":1,"url":")" + root + R"("})");
}

TEST_F(GrabCommand, SourceModeSavesIntoTheSiteFolder) {
  site.add("localhost", "/", Answer{200, "text/html", "<link rel=stylesheet href=/s.css>hi"});
  site.add("localhost", "/s.css", Answer{200, "text/css", "b{}"});
  const auto dir = box / "Sites";
  auto out = call("grab_site", job(site.url("localhost", "/"), true, dir.string()));
  ASSERT_TRUE(out.ok()) << out.error();
  // The site folder is the host and the port joined by an underscore, so port 8080 would give
  // "localhost_8080".
  const std::string folder = (dir / ("localhost_" + std::to_string(site.port()))).string();
  EXPECT_EQ(out.text(), R"({"files":[],"saved":{"folder":")" + folder + R"(","pages":1,"assets":1,"failed":0}})");
  EXPECT_EQ(read_whole_file(std::filesystem::path(folder) / "s.css"), "b{}");
}

TEST_F(GrabCommand, RefusalsNameTheArgumentOrCarryTheGrabbersText) {
  auto args = job("http://localhost/", false);
  // Refused while the job is being read, so the error names the argument. Only that opening part
  // is compared.
  args["job"]["depth"] = 256;
  auto out = call("grab_site", args);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().starts_with("invalid args `job` for command `grab_site`: ")) << out.error();

  out = call("grab_site", json::Value::object());
  EXPECT_EQ(out.error(), "invalid args `job` for command `grab_site`: command grab_site missing required key job");

  // The job itself is well formed here, so the message is the plain translated text without the
  // argument's name.
  out = call("grab_site", job("ftp://localhost/", false));
  EXPECT_EQ(out.error(), i18n::translate("en", "url.scheme"));
  out = call("grab_site", job(site.url("localhost", "/"), true, "relative/dir"));
  EXPECT_EQ(out.error(), i18n::translate("en", "dir.notAbsolute"));
  // No refused call sent a request to the site.
  EXPECT_TRUE(site.log().empty());
}

TEST_F(GrabCommand, GrabCancelEndsTheRunningGrabWithWhatItFound) {
  site.add("localhost", "/", Answer{200, "text/html", "<a href=/a.zip>A</a> <a href=/slow.html>s</a>"});
  ondrix::testing::Resource slow;
  // The answer to this page is held back, which keeps the grab running until it is cancelled.
  slow.stall_head = true;
  site.add_raw("/slow.html", slow);
  auto pending = begin("grab_site", job(site.url("localhost", "/"), false));
  // Two requests mean that the root page has been read and the slow page asked for, so a.zip is
  // already found when the cancel comes. The file itself is only listed, not fetched.
  ASSERT_TRUE(wait_until([&] { return site.log().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(call("grab_cancel").ok());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = pending.get();
  // A cancelled grab replies with a value, not an error.
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out.value()["files"].size(), 1u);
  EXPECT_EQ(out.value()["files"][0]["url"], site.url("localhost", "/a.zip"));
}

// The program's blocking pool of one thread, which a test can hold.
class GrabOnThePool : public GrabCommand {
 protected:
  // The base must not start the bench itself: start() copies `blocking` into the manager's
  // configuration, so the pool has to be set first.
  GrabOnThePool() : GrabCommand(false) {
    blocking = &pool;
    start();
  }
  // Occupies the pool's one thread until the returned promise is kept.
  std::promise<void> hold() {
    std::promise<void> release;
    // The task keeps its own shared future. If a failed assertion ends the test early, destroying
    // the promise also makes that future ready, so the pool's thread is not held for good.
    asio::post(pool, [done = release.get_future().share()] { done.wait(); });
    return release;
  }
  // Destroyed before the bench's own members, which is why the manager that uses it has to be
  // stopped earlier, in TearDown().
  asio::thread_pool pool{1};
};

TEST_F(GrabOnThePool, ThePagesWriteWaitsForTheBlockingPool) {
  site.add("localhost", "/", Answer{200, "text/html", "<link rel=stylesheet href=/s.css>hi"});
  site.add("localhost", "/s.css", Answer{200, "text/css", "b{}"});
  const auto dir = box / "Sites";
  auto held = hold();
  auto pending = begin("grab_site", job(site.url("localhost", "/"), true, dir.string()));
  // The one request is for the root page. Its style file is asked for only after the page has been
  // written, and that write is queued behind the held task.
  ASSERT_TRUE(wait_until([&] { return site.log().size() == 1; }, std::chrono::seconds(10)));
  // Written on a runtime thread, the page would be saved and its style file fetched by now.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  EXPECT_EQ(site.log().size(), 1u) << "the crawl waits for the page's write";
  // Frees the thread, so the write runs and the crawl goes on to the style file.
  held.set_value();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto out = pending.get();
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string folder = (dir / ("localhost_" + std::to_string(site.port()))).string();
  EXPECT_EQ(out.text(), R"({"files":[],"saved":{"folder":")" + folder +
                            R"(","pages":1,"assets":1,"failed":0}})");
  EXPECT_EQ(read_whole_file(std::filesystem::path(folder) / "s.css"), "b{}");
}

}  // namespace
}  // namespace ondrix::testing
