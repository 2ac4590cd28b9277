// The "options" request as the socket reads it, its extractor path running the real
// driver on a stand-in extractor program installed in the tools folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/desktop/browser/media_options.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "engine/i18n.hpp"
#include "media/names.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::ipc {
namespace {

using Args = std::vector<std::string>;

// The program's side of "options": the real media options over the given tools folder.
class ToolsDelegate : public ondrix::testing::RecordingDelegate {
 public:
  // Client and tools folder are kept as members because each request builds its own MediaTarget
  // from them.
  ToolsDelegate(std::shared_ptr<httpclient::Client> client, std::filesystem::path tools)
      : client_(std::move(client)), tools_(std::move(tools)) {}
  asio::awaitable<json::Value> media_options(OptionsRequest request) override {
    MediaTarget target;
    target.client = client_;
    target.tools_dir = tools_;
    co_return co_await ipc::media_options(std::move(target), std::move(request));
  }

 private:
  std::shared_ptr<httpclient::Client> client_;
  std::filesystem::path tools_;
};

class MediaOptionsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    fake.install(box / "tools/yt-dlp");
  }
  // The language is process-wide, so it is put back to French for whatever test runs next.
  void TearDown() override { i18n::set_language("fr"); }

  // Blocks the test's thread until the coroutine, running on the runtime's own executor, has
  // produced the reply. An exception thrown in the coroutine comes out of get() and fails the
  // test.
  json::Value request(const std::string& line) {
    return asio::co_spawn(rt.executor(), handle_request(line, delegate), asio::use_future).get();
  }
  std::string config() { return json::dump_sorted(config_object(delegate.settings(), "en"), false); }

  // Members are destroyed in reverse order, so the runtime comes first to outlive the client that
  // uses its executor, and the sandbox comes before the two members whose paths lie inside it.
  runtime::Runtime rt{2, 2};
  ondrix::testing::Sandbox box{"ondrix-options-program"};
  ondrix::testing::FakeExtractor fake{box / "fake"};
  ToolsDelegate delegate{std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{}), box / "tools"};
};

// id | kind | label | height-or-"-" | url | audio_url-or-"-" of each choice.
std::vector<std::string> rows(const json::Value& reply) {
  // Null height and null audio_url become "-", so one string comparison covers both the values and
  // their absence.
  std::vector<std::string> out;
  for (const auto& c : reply.at("choices")) {
    out.push_back(c.at("id").get<std::string>() + " | " + c.at("kind").get<std::string>() + " | " +
                  c.at("label").get<std::string>() + " | " +
                  (c.at("height").is_null() ? std::string("-") : std::to_string(c.at("height").get<int>())) + " | " +
                  c.at("url").get<std::string>() + " | " +
                  (c.at("audio_url").is_null() ? std::string("-") : c.at("audio_url").get<std::string>()));
  }
  return out;
}

const std::string kPage = "https://v.test/watch?v=1";
// Format 22 has picture and sound, 137 only picture, 140 only sound. The expected choices
// therefore pair 137 with the address of 140 as a split, keep 22 as a plain file, and offer 140
// alone as audio.
const std::string kFormats =
    R"({"title":"My clip | Site","formats":[)"
    R"({"format_id":"22","url":"https://cdn.test/22","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"https","height":720},)"
    R"({"format_id":"137","url":"https://cdn.test/137","ext":"mp4","vcodec":"avc1","acodec":"none","protocol":"https","height":1080},)"
    R"({"format_id":"140","url":"https://cdn.test/140","ext":"m4a","vcodec":"none","acodec":"mp4a","protocol":"https"}]})"
    "\n";
const std::vector<std::string> kChoices = {
    "137 | split | 1080p Full HD | 1080 | https://cdn.test/137 | https://cdn.test/140",
    "22 | file | 720p HD | 720 | https://cdn.test/22 | -",
    "140 | file | Audio only | - | https://cdn.test/140 | -",
};
// What the program is asked for the page: the page as referrer and the request's user
// agent on its command line, the cookie of its origin on its standard input.
const Args kAnalysis = {"-J",      "--no-playlist", "--no-warnings", "--no-progress",      "--ignore-config",
                        "--referer", kPage,          "--user-agent",  "UA/9", "--config-locations", "-",
                        "--",      kPage};

TEST_F(MediaOptionsProgram, TheExtractorPathThroughTheRequest) {
  struct Case {
    const char* what;
    std::string fields;  // the request's members after "type"
    std::string out;
    int exit_code;
    std::string err;
    std::vector<std::string> choices;  // empty: a failure
    std::string tail;                  // the rest of the reply: name and deep, or error and playlist
    std::vector<Args> calls;
  };
  // A run of members without the outer braces, so that each case can append its own before the
  // request is closed. Two origins have cookies, which lets the check on standard input show that
  // only the page's one is passed on.
  const std::string common = R"("pageUrl":")" + kPage +
                             R"(","userAgent":"UA/9","cookies":{"https://v.test":"sid=1","https://cdn.test":"x=2"})";
  const std::string playlist = ytdlp::Error::playlist().text();
  // The calls column tells whether the program ran: it stays empty just for the case where a
  // detected file suffices. In the ERROR case the warning line, the "ERROR: " prefix and the final
  // newline are gone from the reply, while "[generic]" stays.
  const Case cases[] = {
      {"nothing usable detected: the page's qualities come from the program",
       common + R"(,"detected":[{"url":"https://v.test/logo.png","kind":"image"}])", kFormats, 0, "", kChoices,
       R"("deep":false,"name":")" + names::simplify_title("My clip | Site") + R"(","ok":true)", {kAnalysis}},
      {"deep: the detected file is left out, the request's title names the choices",
       common + R"(,"deep":true,"title":"Given","detected":[{"url":"https://v.test/direct.mp4","kind":"file"}])",
       kFormats, 0, "", kChoices, R"("deep":true,"name":")" + names::simplify_title("Given") + R"(","ok":true)",
       {kAnalysis}},
      {"a detected file is enough: the program is not run",
       common + R"(,"detected":[{"url":"https://v.test/direct.mp4","kind":"file"}])", kFormats, 0, "",
       {"https://v.test/direct.mp4 | file | Video | - | https://v.test/direct.mp4 | -"},
       R"("deep":false,"name":")" + names::simplify_title("") + R"(","ok":true)", {}},
      {"a playlist page", common + R"(,"deep":true)", R"({"_type":"playlist","title":"List","entries":[]})", 0, "",
       {}, R"("error":")" + playlist + R"(","ok":false,"playlist":true)", {kAnalysis}},
      {"the program's ERROR line", common, "", 1, "WARNING: slow\nERROR: [generic] Unsupported URL: " + kPage + "\n",
       {}, R"("error":"[generic] Unsupported URL: )" + kPage + R"(","ok":false,"playlist":false)", {kAnalysis}},
      {"no usable format", common, R"({"title":"t","formats":[]})", 0, "", {},
       R"("error":")" + ytdlp::Error::other(i18n::translate("en", "yt.noVideo")).text() +
           R"(","ok":false,"playlist":false)",
       {kAnalysis}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(box / "fake/calls.log");
    fake.answer(c.out, c.exit_code, c.err);
    const json::Value reply = request(R"({"type":"options",)" + c.fields + "}");
    std::string tail = json::dump_sorted(reply, false);
    // Choices are compared as rows and then taken out, which leaves the short rest of the reply
    // for the text comparison below. A failure is compared whole, so an unexpected "choices"
    // member would show.
    if (!c.choices.empty()) {
      ASSERT_TRUE(reply.contains("choices")) << tail;
      EXPECT_EQ(rows(reply), c.choices);
      json::Value rest = reply;
      rest.erase("choices");
      tail = json::dump_sorted(rest, false);
    }
    // Keys are dumped in sorted order and "config" comes before "deep" and "error", so the
    // expected text is simply the config object followed by the tail.
    EXPECT_EQ(tail, R"({"config":)" + config() + "," + c.tail + "}");
    EXPECT_EQ(fake.calls(), c.calls);
    // Guards back(), which must not be called on an empty list when the program never ran.
    if (!c.calls.empty()) {
      // The cookie travels as a yt-dlp option line, read because of "--config-locations -" in the
      // arguments. The value for cdn.test is absent.
      EXPECT_EQ(fake.inputs().back(), "--add-header 'Cookie:sid=1'\n");
    }
  }
}

}  // namespace
}  // namespace ondrix::ipc
