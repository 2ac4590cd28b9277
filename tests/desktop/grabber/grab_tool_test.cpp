// ondrix-fetch --grab as a separate process: the reply line, the progress lines, the
// error line and the signal that cancels.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/i18n.hpp"
#include "tests/desktop/grabber/site.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::grabber {
namespace {

using namespace std::chrono_literals;
using test::Site;

// ondrix-fetch as a child process with its standard output and error in files.
struct Tool : ondrix::testing::ChildProgram {
  // Standard output and standard error go to separate files, so a test can compare the reply
  // without the progress lines.
  Tool(std::vector<std::string> args, const std::filesystem::path& out, const std::filesystem::path& err)
      : ChildProgram(ondrix::testing::command(ONDRIX_FETCH_BINARY, std::move(args)), out, nullptr, err) {}
};

class GrabTool : public ::testing::Test {
 protected:
  // Waits up to 60 seconds for the tool to end and returns its exit code. Each call writes to the
  // same two files, so read them before the next run.
  int run(std::vector<std::string> args) {
    Tool tool(std::move(args), box.path() / "out", box.path() / "err");
    return tool.wait(60s);
  }
  std::string out() { return box.read_file("out"); }
  std::string err() { return box.read_file("err"); }
  ondrix::testing::Sandbox box;
};

// The job asks for a list of files and saves nothing, so its report ends in "saved":null. The
// address goes into the JSON unescaped and must hold no quote or backslash.
std::string files_job(const std::string& url) {
  return R"({"url":")" + url + R"(","depth":1,"sameSite":true,"maxPages":10})";
}

// Both pages link to /f.zip, yet it is reported once, with the text and Referer of the page where
// it was met first: "F", not "again". That is why found stays at 1 while pages goes from 1 to 2.
TEST_F(GrabTool, PrintsTheReplyAndEachProgressEvent) {
  Site site;
  site.add("localhost", "/", {200, "text/html", "<a href=/a.html>A</a><a href=/f.zip>F</a>"});
  site.add("localhost", "/a.html", {200, "text/html", "<a href=/f.zip>again</a>"});
  const std::string start = site.url("localhost", "/");
  ASSERT_EQ(run({"--grab", files_job(start)}), 0) << err();
  EXPECT_EQ(out(), R"({"files":[{"url":")" + site.url("localhost", "/f.zip") + R"(","text":"F","headers":[["Referer",")" +
                       start + "\"]]}],\"saved\":null}\n");
  EXPECT_EQ(err(), "grab-progress {\"found\":1,\"pages\":1,\"url\":\"" + start + "\"}\n" +
                       "grab-progress {\"found\":1,\"pages\":2,\"url\":\"" + site.url("localhost", "/a.html") + "\"}\n");
}

// A depth of 0 and a limit of one page do not keep the stylesheet out, because it counts as an
// asset and not as a page.
TEST_F(GrabTool, SourceModeSavesTheSite) {
  Site site;
  site.add("localhost", "/", {200, "text/html", "<link rel=stylesheet href=/s.css>"});
  site.add("localhost", "/s.css", {200, "text/css", "x{}"});
  const std::string dir = (box.path() / "sites").string();
  ASSERT_EQ(run({"--grab", R"({"url":")" + site.url("localhost", "/") +
                               R"(","depth":0,"sameSite":true,"maxPages":1,"source":true,"dir":")" + dir + "\"}"}),
            0);
  const std::string folder = dir + "/localhost_" + std::to_string(site.port());
  EXPECT_EQ(out(), R"({"files":[],"saved":{"folder":")" + folder + R"(","pages":1,"assets":1,"failed":0}})" "\n");
  EXPECT_EQ(box.read_file(folder + "/s.css"), "x{}");
  EXPECT_EQ(box.read_file(folder + "/index.html"), "<link rel=stylesheet href=/s.css>");
}

// A refusal takes the place of the reply on standard output. The language option sets the wording
// and works on either side of --grab.
TEST_F(GrabTool, ErrorsAreOneLineAndExitOne) {
  EXPECT_EQ(run({"--grab", "{not json"}), 1);
  EXPECT_TRUE(out().starts_with("{\"error\":\"")) << out();
  EXPECT_EQ(run({"--grab", R"({"url":"http://a.test/","depth":256,"sameSite":true,"maxPages":1})"}), 1);
  EXPECT_TRUE(out().starts_with("{\"error\":\"")) << out();
  EXPECT_EQ(run({"--grab", R"({"url":"ftp://a.test/","depth":1,"sameSite":true,"maxPages":1})", "--lang", "en"}), 1);
  EXPECT_EQ(out(), "{\"error\":\"" + i18n::translate("en", "url.scheme") + "\"}\n");
  EXPECT_EQ(run({"--lang", "fr", "--grab", R"({"url":"http://a.test/","depth":1,"sameSite":true,"maxPages":1,"source":true,"dir":"rel"})"}), 1);
  EXPECT_EQ(out(), "{\"error\":\"" + i18n::translate("fr", "dir.notAbsolute") + "\"}\n");
}

TEST_F(GrabTool, SigtermPrintsThePartialReport) {
  Site site;
  site.add("localhost", "/", {200, "text/html", "<a href=/f.zip>F</a><a href=/stall.html>s</a>"});
  site.add_stall("/stall.html");
  Tool tool({"--grab", files_job(site.url("localhost", "/"))}, box.path() / "out", box.path() / "err");
  // The request for /stall.html proves that the start page has been read, /f.zip included. A
  // signal sent earlier could find nothing to report. As that request gets no answer, the grab is
  // still under way when SIGTERM arrives.
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return site.server().request_count("/stall.html") == 1; }, 20s));
  tool.signal(SIGTERM);
  ASSERT_EQ(tool.wait(20s), 0);
  EXPECT_EQ(out(), R"({"files":[{"url":")" + site.url("localhost", "/f.zip") + R"(","text":"F","headers":[["Referer",")" +
                       site.url("localhost", "/") + "\"]]}],\"saved\":null}\n");
}

}  // namespace
}  // namespace ondrix::grabber
