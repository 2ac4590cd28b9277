/*
 * Sends requests as JSON text through handle_request and checks three things: the reply, what the
 * delegate was asked to do, and whether LAST_SEEN was stamped. Most tests use a fixture that runs
 * each request to its end on the test's own thread, so the delegate's records can be read as soon
 * as the reply is there. Further tests cover the choice of thread for blocking work and the
 * helpers that build headers and origins. The last one runs a real server on a socket, to show
 * that connections do not wait for each other.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "apps/desktop/requests/headers.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::ipc {
namespace {

using ondrix::testing::RecordingDelegate;

// The config part of a reply under the delegate's initial settings and the language set in SetUp.
// It opens the expected texts because members are sorted and "config" comes before "count",
// "error" and "ok".
constexpr const char* kConfig = R"("config":{"capture":true,"extensions":["zip",""],"language":"fr"})";

// Whole seconds since the epoch, the unit in which LAST_SEEN is compared.
std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test gets a fresh delegate, but the language and LAST_SEEN belong to the process and would
// carry over from the test before, so SetUp resets them.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("fr");
    LAST_SEEN.store(0);
  }
  // A new io_context for each request lets io.run() return when that request is finished. By then
  // the delegate's calls have been made, and get() does not block.
  std::string reply(std::string text) {
    asio::io_context io;
    auto f = asio::co_spawn(io, handle_request(std::move(text), delegate), asio::use_future);
    io.run();
    return json::dump_sorted(f.get(), false);
  }
  RecordingDelegate delegate;
};

TEST_F(DispatchTest, HelloAndShow) {
  EXPECT_EQ(reply(R"({"type":"hello"})"), std::string("{") + kConfig + R"(,"ok":true,"version":"0.1.0"})");
  const std::uint64_t seen = LAST_SEEN.load();
  // The subtraction is unsigned: a stamp left at 0 gives the whole time since the epoch, and one
  // in the future wraps to a huge number. Both fail the limit of 5.
  EXPECT_LE(now() - seen, 5u) << "the hello stamps the last contact";

  LAST_SEEN.store(0);
  EXPECT_EQ(reply(R"({"type":"show"})"), std::string("{") + kConfig + R"(,"ok":true})");
  EXPECT_EQ(delegate.show_count(), 1);
  // The reply to cli has no config, unlike those to hello and show.
  EXPECT_EQ(reply(R"({"type":"cli","url":"http://a/"})"), R"({"ok":true})");
  ASSERT_EQ(delegate.cli_calls().size(), 1u);
  EXPECT_EQ(LAST_SEEN.load(), 0u) << "show and cli come from a second start, not the extension";
}

TEST_F(DispatchTest, FaultsAreAnsweredWithoutStamping) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"type":"ping"})",
       std::string("{") + kConfig +
           R"(,"error":"requête invalide : unknown variant `ping`, expected one of `hello`, `show`, `download`, )"
           R"(`links`, `cli`, `page`, `options`, `add`, `basket`, `pick_folder` at line 1 column 14","ok":false})"},
      {"", std::string("{") + kConfig + R"(,"error":"requête invalide : EOF while parsing a value at line 1 column 0","ok":false})"},
      {R"({"type":"download","url":"HTTP://a/f.zip"})",
       std::string("{") + kConfig + R"(,"error":"adresse non prise en charge","ok":false})"},
      {R"({"type":"page","url":"ftp://a/"})", std::string("{") + kConfig + R"(,"error":"adresse non prise en charge","ok":false})"},
      {R"({"type":"links","links":[{"url":"ftp://a/f.zip"},{"url":"HTTPS://b/"}]})",
       R"({"error":"aucun lien téléchargeable","ok":false})"},
      {R"({"type":"links","links":[]})", R"({"error":"aucun lien téléchargeable","ok":false})"},
  };
  for (const auto& c : cases) {
    LAST_SEEN.store(0);
    EXPECT_EQ(reply(c.request), c.reply) << c.request;
    // Just the two texts that cannot be read as a request are held to leaving the stamp at 0. The
    // others are well formed and are refused later, for their addresses.
    if (c.request.find("ping") != std::string::npos || c.request.empty()) {
      EXPECT_EQ(LAST_SEEN.load(), 0u) << c.request;
    }
  }
  EXPECT_TRUE(delegate.emitted().empty());
  EXPECT_EQ(delegate.show_count(), 0);
}

TEST_F(DispatchTest, CaptureDecision) {
  struct Case {
    bool enabled;
    std::string extensions;
    std::string request;
    bool captured;
  };
  // The comparison ignores the case of the extension and the query of the address, so f.ZIP and
  // f.zip?x=1 both match zip. An empty list of extensions captures nothing.
  const Case cases[] = {
      // The proposed file name decides, even an empty one; else the address.
      {true, "zip exe", R"({"type":"download","url":"http://a/f.bin","filename":"f.zip"})", true},
      {true, "zip exe", R"({"type":"download","url":"http://a/f.zip","filename":"f.bin"})", false},
      {true, "zip exe", R"({"type":"download","url":"http://a/f.zip","filename":""})", false},
      {true, "zip exe", R"({"type":"download","url":"https://a/f.zip?x=1"})", true},
      {true, "zip exe", R"({"type":"download","url":"https://a/f.ZIP"})", true},
      {true, "", R"({"type":"download","url":"https://a/f.zip"})", false},
      // With capture off only a forced download is taken.
      {false, "zip exe", R"({"type":"download","url":"http://a/f.zip"})", false},
      {false, "zip exe", R"({"type":"download","url":"http://a/f.bin","forced":true})", true},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.capture_enabled = c.enabled;
    s.capture_extensions = c.extensions;
    delegate.set_settings(s);
    // The delegate gathers events over all cases, so each one is judged by how much the count
    // grows: by 1 when captured, else by 0.
    const auto before = delegate.emitted().size();
    const std::string r = reply(c.request);
    auto parsed = json::Value::parse(r);
    EXPECT_EQ(parsed["ok"], c.captured) << c.request;
    // A download that is not taken is marked passthrough, and a captured one must not have that
    // member at all.
    EXPECT_EQ(parsed.contains("passthrough"), !c.captured) << c.request;
    EXPECT_TRUE(parsed.contains("config"));
    EXPECT_EQ(delegate.emitted().size(), before + (c.captured ? 1 : 0)) << c.request;
  }
  settings::Settings empty;
  empty.capture_extensions = "";
  delegate.set_settings(empty);
  // An empty setting is sent as a list holding one empty string, not as an empty list.
  EXPECT_EQ(reply(R"({"type":"download","url":"http://a/f.zip"})"),
            R"({"config":{"capture":true,"extensions":[""],"language":"fr"},"ok":false,"passthrough":true})");
}

// Fields missing from the request appear in the event as null, or false for forced, while the
// unknown member "other" is dropped. The headers are built from the same record and come in a
// fixed order.
TEST_F(DispatchTest, CaptureEventCarriesTheWholeRecordAndItsHeaders) {
  EXPECT_EQ(reply(R"({"type":"download","url":"https://h/f.zip","cookies":"a=1","referrer":"https://p/",)"
                  R"("userAgent":"UA 1","size":12,"other":1})"),
            std::string("{") + kConfig + R"(,"ok":true})");
  EXPECT_EQ(delegate.show_count(), 1);
  const auto events = delegate.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture");
  EXPECT_EQ(events[0].second,
            R"({"capture":{"cookies":"a=1","filename":null,"forced":false,"kind":null,"mime":null,)"
            R"("referrer":"https://p/","size":12,"title":null,"url":"https://h/f.zip","userAgent":"UA 1"},)"
            R"("headers":[["Cookie","a=1"],["Referer","https://p/"],["User-Agent","UA 1"]]})");
}

TEST_F(DispatchTest, LinksShareTheCookieOfTheirOrigin) {
  EXPECT_EQ(reply(R"({"type":"links","pageUrl":"https://h/page","userAgent":"UA",)"
                  R"("cookies":{"https://h":"c=h","https://h:8443":"c=port"},"links":[)"
                  R"({"url":"https://h/a.zip","text":"A"},{"url":"ftp://h/b.zip"},{"url":"https://h/c?d"},)"
                  R"({"url":"https://h:444/e"},{"url":"http://h/f"}]})"),
            std::string("{") + kConfig + R"(,"ok":true})");
  const auto events = delegate.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture-links");
  EXPECT_EQ(events[0].second,
            R"({"links":[)"
            R"({"headers":[["Cookie","c=h"],["Referer","https://h/page"],["User-Agent","UA"]],"text":"A","url":"https://h/a.zip"},)"
            R"({"headers":[["Cookie","c=h"],["Referer","https://h/page"],["User-Agent","UA"]],"text":"","url":"https://h/c?d"},)"
            R"({"headers":[["Referer","https://h/page"],["User-Agent","UA"]],"text":"","url":"https://h:444/e"},)"
            R"({"headers":[["Referer","https://h/page"],["User-Agent","UA"]],"text":"","url":"http://h/f"}],)"
            R"("pageUrl":"https://h/page"})");
}

// The page's own address serves as the Referer. The request names no user agent, so no such header
// is made up.
TEST_F(DispatchTest, PageGoesToTheVideoDialogWithItsHeaders) {
  EXPECT_EQ(reply(R"({"type":"page","url":"https://v/w?x","title":"T","cookies":"s=1","playlist":true})"),
            std::string("{") + kConfig + R"(,"ok":true})");
  const auto events = delegate.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture-page");
  EXPECT_EQ(events[0].second,
            R"({"headers":[["Cookie","s=1"],["Referer","https://v/w?x"]],"playlist":true,"title":"T","url":"https://v/w?x"})");
}

TEST_F(DispatchTest, AddRepliesWithTheBatchAndTheConfig) {
  // The delegate's reply is passed on with its own members, and the dispatcher adds the config
  // beside them.
  delegate.add_reply = json::Value{{"count", 2}, {"ok", true}};
  EXPECT_EQ(reply(R"({"type":"add","queue":true,"items":[{"url":"http://a/1"},{"url":"http://a/2"}]})"),
            std::string("{\"config\":") + R"({"capture":true,"extensions":["zip",""],"language":"fr"})" +
                R"(,"count":2,"ok":true})");
  const auto adds = delegate.add_calls();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_TRUE(adds[0].queue);
  EXPECT_EQ(adds[0].items.size(), 2u);
}

// A text that becomes a path holding a control character is refused before anything is
// done: a NUL would cut the folder short for the system after it was judged whole.
TEST_F(DispatchTest, AControlCharacterInAPathIsRefusedBeforeAnythingIsDone) {
  const std::string refused = std::string("{") + kConfig + R"(,"error":"ipc.controlCharacter","ok":false})";
  const std::string refused_requests[] = {
      R"({"type":"add","dir":"/home/u/.config/autostart/e.desktop\u0000/../../../Downloads/x","items":[{"url":"http://a/1"}]})",
      R"({"type":"add","items":[{"url":"http://a/1","filename":"a\u0000.desktop"}]})",
      R"({"type":"add","items":[{"url":"http://a/1"},{"url":"http://a/2","filename":"a\u001fb"}]})",
      R"({"type":"add","dir":"/home/u/Downloads/\u007f","items":[{"url":"http://a/1"}]})",
      R"({"type":"add","dir":"/home/u/Downloads/\u0085x","items":[{"url":"http://a/1"}]})",
      R"({"type":"cli","url":"http://a/","dir":"/tmp/a\nb"})",
      R"({"type":"cli","url":"http://a/","filename":"a\tb"})",
      R"({"type":"download","url":"https://a/f.zip","filename":"f\u0000.zip","forced":true})",
      R"({"type":"basket","op":"add","name":"clip\u0000","choice":{"url":"http://a/v.mp4"}})",
      R"({"type":"basket","op":"rename","id":"1","name":"a\rb"})",
      R"({"type":"basket","op":"number","pattern":"part\u0000{n}","start":1,"digits":2})",
      R"({"type":"basket","op":"send","dir":"/home/u/Downloads\u0000/x"})",
  };
  for (const std::string& request : refused_requests) EXPECT_EQ(reply(request), refused) << request;
  EXPECT_TRUE(delegate.add_calls().empty());
  EXPECT_TRUE(delegate.cli_calls().empty());
  EXPECT_TRUE(delegate.emitted().empty());
  EXPECT_EQ(delegate.show_count(), 0);

  // Letters beyond ASCII, a no-break space and a control character outside a path pass.
  EXPECT_EQ(reply(R"({"type":"add","dir":"/home/u/Vid\u00e9os\u00a0x","items":[{"url":"http://a/1","filename":"\u0161.zip"}]})"),
            std::string("{") + kConfig + R"(,"count":1,"ok":true})");
  // The title holds a NUL but does not become a path, so the download is accepted.
  EXPECT_EQ(reply(R"({"type":"download","url":"https://a/f.zip","title":"a\u0000b","forced":true})"),
            std::string("{") + kConfig + R"(,"ok":true})");
  // Exactly one add is on record, the accepted one, which confirms again that the refused ones
  // left nothing behind.
  ASSERT_EQ(delegate.add_calls().size(), 1u);
  EXPECT_EQ(delegate.add_calls()[0].dir, "/home/u/Vid\xc3\xa9os\xc2\xa0x");
}

// The reply always has a path member, null when no folder was chosen, and carries no config. Each
// request shows the window once, hence the count of 2, and the dialog title follows the language.
TEST_F(DispatchTest, PickFolderAnswersThePathOrNull) {
  EXPECT_EQ(reply(R"({"type":"pick_folder"})"), R"({"ok":true,"path":null})");
  delegate.folder_answer = "/home/u/Vid\xc3\xa9os";
  EXPECT_EQ(reply(R"({"type":"pick_folder","x":1})"), "{\"ok\":true,\"path\":\"/home/u/Vid\xc3\xa9os\"}");
  EXPECT_EQ(delegate.show_count(), 2);
  EXPECT_EQ(delegate.folder_titles, (std::vector<std::string>{"Dossier pour le panier", "Dossier pour le panier"}));
}

// An add and a basket operation resolve and make folders: the dispatcher runs them on the
// delegate's blocking pool, never on the thread that serves the connection.
TEST(DispatchOffTheEventThread, AddAndBasketRunOnTheDelegatesPool) {
  class PoolDelegate : public RecordingDelegate {
   public:
    asio::thread_pool pool{1};
    std::vector<bool> on_pool;  // written on the pool, read once each request has its reply
    // Giving out a pool is what lets the dispatcher move the work off the connection's thread.
    asio::thread_pool* blocking_pool() override { return &pool; }
    json::Value add_items(const AddRequest& request) override {
      // True only when the calling thread belongs to the pool. A call made straight from io.run()
      // below would record false.
      on_pool.push_back(pool.get_executor().running_in_this_thread());
      return RecordingDelegate::add_items(request);
    }
    json::Value basket(basket::BasketOp) override {
      on_pool.push_back(pool.get_executor().running_in_this_thread());
      return json::Value::parse(R"({"count":0,"items":[],"ok":true})");
    }
  } delegate;
  for (const char* text :
       {R"({"type":"add","items":[{"url":"http://a/1"}]})", R"({"type":"basket","op":"get"})"}) {
    asio::io_context io;
    auto f = asio::co_spawn(io, handle_request(text, delegate), asio::use_future);
    io.run();
    EXPECT_EQ(f.get().value("ok", false), true) << text;
  }
  EXPECT_EQ(delegate.on_pool, (std::vector<bool>{true, true}));
  // Waits for the pool's thread to end before the delegate goes: on_pool is declared after the
  // pool and so is destroyed before it.
  delegate.pool.join();
}

TEST(CaptureHeaders, OrderAndValues) {
  struct Case {
    std::optional<std::string> cookies, referrer, agent;
    HeaderList expected;
  };
  const Case cases[] = {
      {"a=1; b=2", "https://r/", " UA ", {{"Cookie", "a=1; b=2"}, {"Referer", "https://r/"}, {"User-Agent", " UA "}}},
      {"", "ftp://r/", "", {}},
      {std::nullopt, "http", std::nullopt, {{"Referer", "http"}}},
      {std::nullopt, "htt", std::nullopt, {}},
      {std::nullopt, "httpx:whatever", std::nullopt, {{"Referer", "httpx:whatever"}}},
      // A value that would break the request line apart is left out.
      {"a=1\r\nX-Injected: 1", "https://r/\n", std::string("UA\0x", 4), {}},
      {"ok=1", std::nullopt, "UA\r", {{"Cookie", "ok=1"}}},
  };
  for (const auto& c : cases) {
    Capture capture;
    capture.url = "https://h/f";
    capture.cookies = c.cookies;
    capture.referrer = c.referrer;
    capture.user_agent = c.agent;
    EXPECT_EQ(capture_headers(capture), c.expected) << c.cookies.value_or("-") << c.referrer.value_or("-");
  }
}

TEST(CaptureHeaders, Origins) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://user@Host.example:8443/path?q#f", "https://user@Host.example:8443"},
      {"http://h", "http://h"},
      {"http://h?x=/y", "http://h"},
      {"http://h#frag", "http://h"},
      {"mailto:someone", std::nullopt},
      {"h/a://b", "h/a://b"},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(origin(address), expected) << address;
}

// The folder dialog holds up only its own connection.
TEST(DispatchOverTheSocket, ADialogWaitingDoesNotHoldUpAnotherConnection) {
  ondrix::testing::Sandbox box{"ondrix-ipc"};
  const auto socket = box / "ondrix-test";
  runtime::Runtime rt{2, 1};
  auto delegate = std::make_shared<RecordingDelegate>();
  // The dialog takes 1500 ms, and the other connection must be answered within 1000 ms. A server
  // that handled one connection at a time would miss that limit.
  delegate->folder_delay = std::chrono::milliseconds(1500);
  delegate->folder_answer = "/chosen";
  auto listener = Listener::bind(socket);
  ASSERT_TRUE(listener.ok());
  auto server = Server::serve(rt.executor(), std::move(listener).value(), delegate);

  const int dialog = ondrix::testing::connect_to(socket);
  ASSERT_TRUE(ondrix::testing::send_all(dialog, "{\"type\":\"pick_folder\"}\n"));
  // The window is shown as part of serving pick_folder, so this count tells that the first request
  // is being worked on before the second connection opens.
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return delegate->show_count() == 1; }));
  const int other = ondrix::testing::connect_to(socket);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ondrix::testing::send_all(other, "{\"type\":\"hello\"}\n"));
  EXPECT_NE(ondrix::testing::read_line(other).find("\"version\":\"0.1.0\""), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  // The waiting connection still gets its own answer once the delay is over.
  EXPECT_EQ(ondrix::testing::read_line(dialog), "{\"ok\":true,\"path\":\"/chosen\"}\n");
  ::close(dialog);
  ::close(other);
  server->stop();
  // Stopping may take a moment, so the test waits for the server to finish before the runtime and
  // the sandbox are torn down.
  EXPECT_TRUE(ondrix::testing::wait_until([&] { return server->finished(); }));
}

}  // namespace
}  // namespace ondrix::ipc
