#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "apps/desktop/permissions.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::main {
const EmbeddedAssets& test_front_end();  // tests/desktop/fixtures/front_end
}

namespace ondrix::shell {
namespace {

App::Options options() {
  App::Options o;
  o.assets = &main::test_front_end();
  auto perms = main::build_page_permissions();
  if (perms) o.permissions = std::move(perms).value();
  o.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  o.version = "0.3.3";
  o.commands = [](Invocation& call) {
    if (call.command() == "echo") {
      json::Value v = call.args();
      v["window"] = call.window();
      call.resolve(std::move(v));
      return true;
    }
    if (call.command() == "later") {  // answered from another thread, as task commands are
      std::thread([c = std::move(call)]() mutable { c.resolve("done"); }).detach();
      return true;
    }
    if (call.command() == "fails") {
      call.reject("disque plein");
      return true;
    }
    if (call.command() == "dropped") return true;  // never answered
    return false;
  };
  o.close_requested = [](const std::string& label) { return label == "main"; };
  return o;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = App::create(options());
    ASSERT_TRUE(created.ok()) << created.error();
    app = std::move(created).value();
  }
  void open(const std::string& label, const std::string& url = "index.html") {
    WindowOptions w;
    w.label = label;
    w.url = url;
    w.title = "Ondrix";
    w.width = 1000;
    w.height = 620;
    w.min_width = 720;
    w.min_height = 420;
    ASSERT_TRUE(app->create_window(w).ok());
    ASSERT_TRUE(app->run_until([&] { return app->is_loaded(label); }, 30000)) << label << " did not load";
  }
  // Calls a command from the page of `label` and returns the reply envelope.
  json::Value call(const std::string& label, const std::string& cmd, const json::Value& args = json::Value::object()) {
    json::Value message = {{"cmd", cmd}, {"args", args}};
    auto r = app->evaluate(label, "return await window.webkit.messageHandlers.ondrix.postMessage(" +
                                      json::dump_compact(message) + ");");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : json::Value();
  }
  std::unique_ptr<App> app;
};

// Same JSON, whatever the order of object keys.
bool same(const json::Value& a, const json::Value& b) { return json::dump_sorted(a, false) == json::dump_sorted(b, false); }

json::Value ok(json::Value v) { return {{"ok", true}, {"value", std::move(v)}}; }
json::Value refused(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST_F(ShellTest, MainWindowShowsTheEmbeddedPageAtItsSize) {
  open("main");
  auto page = app->evaluate("main", "return [document.title, document.getElementById('app').textContent, location.href];");
  ASSERT_TRUE(page.ok()) << page.error();
  // The module script ran: it is allowed by the page's policy.
  EXPECT_EQ(*page, (json::Value{"Ondrix", "fixture module", "ondrix://localhost/index.html"}));
  EXPECT_EQ(app->size("main"), std::make_pair(1000, 620));
  EXPECT_TRUE(app->is_visible("main"));
  WindowOptions again;
  again.label = "main";
  EXPECT_FALSE(app->create_window(again).ok()) << "labels are unique";
}

TEST_F(ShellTest, AnyPathIsAnsweredWithThePage) {
  open("progress-42", "index.html?progress=42");
  open("progress-7", "some/deep/route");
  auto a = app->evaluate("progress-42", "return [document.title, location.search];");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (json::Value{"Ondrix", "?progress=42"}));
  auto b = app->evaluate("progress-7", "return document.getElementById('app').textContent;");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, "fixture module");
}

TEST_F(ShellTest, CommandsAndShellOperationsThroughTheBridge) {
  for (const char* label : {"main", "progress-42", "Progress-42", "main2"}) open(label);
  struct Case {
    const char* window;
    const char* cmd;
    json::Value args;
    json::Value reply;
  };
  const std::string acl = " not allowed by ACL";
  const Case cases[] = {
      {"main", "echo", {{"id", 5}}, ok({{"id", 5}, {"window", "main"}})},
      {"main2", "echo", json::Value::object(), ok({{"window", "main2"}})},  // own commands pass
      {"main", "later", json::Value::object(), ok("done")},
      {"main", "fails", json::Value::object(), refused("disque plein")},
      {"main", "dropped", json::Value::object(), refused("no reply")},
      {"main", "nope", json::Value::object(), refused("unknown command nope")},
      {"main", "plugin:app|version", json::Value::object(), ok("0.3.3")},
      {"main", "plugin:event|listen", {{"event", "downloads"}, {"handler", 3}}, ok(3)},
      {"progress-42", "plugin:window|set_title", {{"value", "42 %"}}, ok(nullptr)},
      {"main", "plugin:app|name", json::Value::object(), refused("plugin:app|name is not available")},
      {"main", "plugin:window|minimize", json::Value::object(), refused("Command plugin:window|minimize" + acl)},
      {"Progress-42", "plugin:window|close", json::Value::object(), refused("Command plugin:window|close" + acl)},
      {"main2", "plugin:event|listen", json::Value::object(), refused("Command plugin:event|listen" + acl)},
      {"main", "plugin:notification|notify", json::Value::object(),
       refused("Command plugin:notification|notify" + acl)},
      {"main", "plugin:dialog|open", json::Value::object(), refused("Command plugin:dialog|open" + acl)},
  };
  for (const auto& c : cases) {
    const json::Value reply = call(c.window, c.cmd, c.args);
    EXPECT_TRUE(same(reply, c.reply)) << c.window << " " << c.cmd << ": " << reply.dump();
  }

  EXPECT_TRUE(same(call("progress-42", "plugin:window|set_size", {{"value", {{"width", 900}, {"height", 500}}}}),
                   ok(nullptr)));
  EXPECT_TRUE(app->run_until([&] { return app->size("progress-42") == std::make_pair(900, 500); }, 10000));
  EXPECT_TRUE(same(call("progress-42", "plugin:window|set_size", {{"value", {{"width", "wide"}}}}),
                   refused("set_size needs a width and a height")));
  // The page closes its own window; the reply may not outlive the page, the window goes.
  (void)app->evaluate("progress-42", "window.webkit.messageHandlers.ondrix.postMessage({cmd: 'plugin:window|close', args: {}}); return 1;");
  EXPECT_TRUE(app->run_until([&] { return !app->has_window("progress-42"); }, 10000));
}

TEST_F(ShellTest, EventsReachAllPagesOrOne) {
  open("main");
  open("progress-1");
  const std::string record =
      "window.got = []; window.__ondrixDispatch = (e, p) => window.got.push([e, p]); return 1;";
  ASSERT_TRUE(app->evaluate("main", record).ok());
  ASSERT_TRUE(app->evaluate("progress-1", record).ok());
  app->emit("downloads", json::Value::array({{{"id", 1}, {"name", "a \"b\" \xe2\x80\xa8"}}}));
  EXPECT_TRUE(app->emit_to("main", "capture", {{"url", "https://a.test/"}}));
  EXPECT_FALSE(app->emit_to("nobody", "capture", nullptr));
  auto main_got = app->evaluate("main", "return window.got;");
  auto progress_got = app->evaluate("progress-1", "return window.got;");
  ASSERT_TRUE(main_got.ok() && progress_got.ok());
  const json::Value downloads =
      json::Value::array({"downloads", json::Value::array({{{"id", 1}, {"name", "a \"b\" \xe2\x80\xa8"}}})});
  const json::Value capture = json::Value::array({"capture", {{"url", "https://a.test/"}}});
  EXPECT_TRUE(same(*main_got, json::Value::array({downloads, capture}))) << main_got->dump();
  EXPECT_TRUE(same(*progress_got, json::Value::array({downloads}))) << progress_got->dump();
}

TEST_F(ShellTest, CloseRequestsGoThroughTheHook) {
  open("main");
  open("progress-9");
  EXPECT_TRUE(app->close("main"));
  EXPECT_TRUE(app->close("progress-9"));
  EXPECT_TRUE(app->run_until([&] { return !app->has_window("progress-9"); }, 10000));
  EXPECT_TRUE(app->has_window("main")) << "the hook kept it open";
  EXPECT_TRUE(app->hide("main"));
  EXPECT_FALSE(app->is_visible("main"));
  EXPECT_TRUE(app->show("main"));
  EXPECT_TRUE(app->is_visible("main"));
}

TEST_F(ShellTest, NoOtherOriginIsNavigated) {
  ondrix::testing::TestServer server;
  open("main");
  const std::string away = server.url("/elsewhere");
  for (const std::string& script : {"location.href = " + json::dump_compact(json::Value(away)) + "; return 1;",
                                   "window.open(" + json::dump_compact(json::Value(away)) + "); return 1;"}) {
    ASSERT_TRUE(app->evaluate("main", script).ok()) << script;
  }
  // An allowed navigation would reach the loopback server at once; a generous bound only
  // keeps a refused one from waiting forever.
  EXPECT_FALSE(app->run_until([&] { return !server.requests().empty(); }, 3000)) << "a page left the private scheme";
  EXPECT_EQ(app->page_url("main"), std::optional<std::string>("ondrix://localhost/index.html"));
  // The page is still ours and keeps its bridge.
  EXPECT_TRUE(same(call("main", "plugin:app|version"), ok("0.3.3")));
}

TEST_F(ShellTest, RunEndsWithTheExitCode) {
  app->post([&] { app->exit(7); });
  EXPECT_EQ(app->run(), 7);
}

TEST(ShellStart, WithoutADisplayTheShellIsNotBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        auto app = App::create(options());
        std::cerr << (app.ok() ? std::string("built") : app.error()) << std::endl;
        std::_Exit(app.ok() ? 0 : 101);
      },
      ::testing::ExitedWithCode(101), "cannot open the display");
}

}  // namespace
}  // namespace ondrix::shell
