/*
 * Drives a real App on the test display and checks what its pages, windows and commands do. The
 * fixtures build the App from options() and differ in the command handler: a hand-written lambda,
 * a CommandTable or the program's invoke_handler. Page tests open a window, wait for its load and
 * run scripts in it. A command travels as a {cmd, args} message through the page's message handler
 * and comes back as text holding "ok" with a value or an error. Effects that come later, such as a
 * resize or a close, are awaited with run_until, which gives up after a time limit.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apps/desktop/main/program_commands.hpp"
#include "apps/desktop/config/permissions.hpp"
#include "apps/desktop/main/shell_bridge.hpp"
#include "runtime/runtime.hpp"
#include "shell/commands.hpp"
#include "shell/rendering.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::main {
const EmbeddedAssets& test_front_end();  // tests/desktop/config/fixtures/front_end
}

namespace ondrix::shell {
namespace {

// The setup that the fixtures share. The other two fixtures take it and replace only the command
// handler, so front end, policy, version and close hook are the same in every ShellTest. The
// lambda's return value says whether the name was known: true means the call was taken, even if
// its answer comes later or not at all.
App::Options options() {
  App::Options o;
  auto perms = main::build_page_permissions();
  // If the permissions cannot be built, default-constructed ones are used, and the tests that
  // expect granted plugin operations then fail.
  main::serve_front_end(o, main::test_front_end(), perms ? std::move(perms).value() : main::PagePermissions{},
                        "default-src 'self'; style-src 'self' 'unsafe-inline'");
  o.version = "0.3.3";
  o.commands = [](Invocation& call) {
    if (call.command() == "echo") {
      // The reply is the arguments plus the calling window's label, so one comparison shows both
      // that the arguments arrived and which window they were attributed to.
      json::Value v = call.args();
      v["window"] = call.window();
      call.resolve(std::move(v));
      return true;
    }
    if (call.command() == "later") {  // answered from another thread, as task commands are
      // The Invocation is moved into the thread's closure, which then owns the pending reply. The
      // lambda is mutable because resolve() is called on that captured object, and the thread is
      // detached because the handler must return without waiting for it.
      std::thread([c = std::move(call)]() mutable { c.resolve("done"); }).detach();
      return true;
    }
    if (call.command() == "fails") {
      call.reject("disque plein");
      return true;
    }
    // The call is claimed but neither resolved nor rejected. The page must still get an answer,
    // which the bridge test expects to be the error "no reply".
    if (call.command() == "dropped") return true;  // never answered
    // Reporting the name as unknown leaves the answer to the shell, which the page sees as
    // "Command nope not found" for the name "nope".
    return false;
  };
  // Returning true keeps the window open. Only "main" is held, so closing a progress window really
  // removes it.
  o.close_requested = [](const std::string& label) { return label == "main"; };
  return o;
}

// Holds one App per test, with no window until the test calls open(). Derived fixtures override
// SetUp() without calling this one, since each builds its App from its own options.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = App::create(options());
    ASSERT_TRUE(created.ok()) << created.error();
    app = std::move(created).value();
  }
  // Creates a window and returns once its page has loaded, so scripts can be run in it straight
  // away. A failed ASSERT in here ends only this helper; the test that called it is marked as
  // failed but goes on.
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
    // Both the command and its arguments are sent as a JSON literal inside the script, so quoting
    // is left to the JSON writer. A reply that is not a string is wrapped as {notText: ...}, which
    // matches no expected envelope and so shows up in the failure message.
    json::Value message = {{"cmd", cmd}, {"args", args}};
    // The reply crosses the bridge as the envelope's text, which the page parses.
    auto r = app->evaluate(label, "const r = await window.webkit.messageHandlers.ondrix.postMessage(" +
                                      json::dump_compact(message) + "); return typeof r === 'string' ? JSON.parse(r) : {notText: r};");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // A script that failed gives a null value after the failure is recorded, so a loop over many
    // commands continues with its next case.
    return r.ok() ? *r : json::Value();
  }
  std::unique_ptr<App> app;
};

// Same JSON, whatever the order of object keys.
bool same(const json::Value& a, const json::Value& b) { return json::dump_sorted(a, false) == json::dump_sorted(b, false); }

// These two build the envelopes that the page receives: {"ok": true, "value": ...} for an answer
// and {"ok": false, "error": ...} for a refusal. Replies are compared with them through same(), as
// key order does not matter there.
json::Value ok(json::Value v) { return {{"ok", true}, {"value", std::move(v)}}; }
json::Value refused(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST_F(ShellTest, MainWindowShowsTheEmbeddedPageAtItsSize) {
  open("main");
  auto page = app->evaluate("main", "return [document.title, document.getElementById('app').textContent, location.href];");
  ASSERT_TRUE(page.ok()) << page.error();
  // The module script ran: it is allowed by the page's policy.
  EXPECT_EQ(*page, (json::Value{"Ondrix", "fixture module", "ondrix://localhost/index.html"}));
  // The size is the one that open() asked for, 1000 by 620, and not the minimum of 720 by 420.
  EXPECT_EQ(app->size("main"), std::make_pair(1000, 620));
  EXPECT_TRUE(app->is_visible("main"));
  WindowOptions again;
  again.label = "main";
  EXPECT_FALSE(app->create_window(again).ok()) << "labels are unique";
}

// One window asks for the index page with a query, the other for a path that names no page. Both
// must run the fixture's script, and the query must still be readable from location.search, since
// that is how a progress page learns its id.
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
  // The labels are near misses on purpose. "main" and "progress-42" have plugin operations
  // granted, while "Progress-42" differs only in case and "main2" only by a suffix, and both must
  // be refused them.
  for (const char* label : {"main", "progress-42", "Progress-42", "main2"}) open(label);
  struct Case {
    const char* window;
    const char* cmd;
    json::Value args;
    json::Value reply;
  };
  const std::string acl = " not allowed by ACL";
  // The errors tell three refusals apart: a command that nobody knows, an operation that the
  // window's permissions do not grant, and plugin:app|name, which is answered with "is not
  // available". The program's own commands are not subject to the permissions, so "echo" works
  // even from "main2".
  const Case cases[] = {
      {"main", "echo", {{"id", 5}}, ok({{"id", 5}, {"window", "main"}})},
      {"main2", "echo", json::Value::object(), ok({{"window", "main2"}})},  // own commands pass
      {"main", "later", json::Value::object(), ok("done")},
      {"main", "fails", json::Value::object(), refused("disque plein")},
      {"main", "dropped", json::Value::object(), refused("no reply")},
      {"main", "nope", json::Value::object(), refused("Command nope not found")},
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
  // The reply only says that the request was accepted. The window takes its new size later, so the
  // size is polled instead of read once.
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
  // Each page replaces its dispatch function with one that records the event's name and payload,
  // so the order of arrival can be compared as well as the content.
  const std::string record =
      "window.got = []; window.__ondrixDispatch = (e, p) => window.got.push([e, p]); return 1;";
  ASSERT_TRUE(app->evaluate("main", record).ok());
  ASSERT_TRUE(app->evaluate("progress-1", record).ok());
  // The name holds double quotes and U+2028, the line separator. Both need care when JSON is
  // placed inside a script, so they must arrive in the page exactly as they were sent.
  app->emit("downloads", json::Value::array({{{"id", 1}, {"name", "a \"b\" \xe2\x80\xa8"}}}));
  EXPECT_TRUE(app->emit_to("main", "capture", {{"url", "https://a.test/"}}));
  // An unknown label makes emit_to() return false; nothing is delivered to the other windows in
  // its place, as the exact lists below show.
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
  // close() returns true for both windows although the hook holds "main": the result does not tell
  // whether the window went away.
  EXPECT_TRUE(app->close("main"));
  EXPECT_TRUE(app->close("progress-9"));
  // Waiting for the progress window to go also gives a wrongly accepted close of "main" time to
  // take effect before the next check.
  EXPECT_TRUE(app->run_until([&] { return !app->has_window("progress-9"); }, 10000));
  EXPECT_TRUE(app->has_window("main")) << "the hook kept it open";
  EXPECT_TRUE(app->hide("main"));
  EXPECT_FALSE(app->is_visible("main"));
  EXPECT_TRUE(app->show("main"));
  EXPECT_TRUE(app->is_visible("main"));
}

// Tries both ways in which a page can leave: changing its own location and opening a new window.
// The server stands in for the outside world, and a single request recorded there means that a
// navigation got through.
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
  // The absence of a request is not enough, as the view could have moved elsewhere; the address
  // and a working command show that the same page is still in place.
  EXPECT_EQ(app->page_url("main"), std::optional<std::string>("ondrix://localhost/index.html"));
  // The page is still ours and keeps its bridge.
  EXPECT_TRUE(same(call("main", "plugin:app|version"), ok("0.3.3")));
}

// The web view of the only top-level window that holds one.
WebKitWebView* only_view() {
  // The caller owns the list but not the windows in it, so only the list itself is freed below. If
  // several windows held a view, the last one met would be returned, hence tests call this with a
  // single window open.
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

// A right click as the display delivers it, at view coordinates.
void right_click(GtkWidget* view, double x, double y) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  // Press and release are sent as a pair, as with a real button, so the view is not left believing
  // that the button is still held at the next click.
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free() drops a reference to the event's window, so the event must be given one of
    // its own; without it the view's window would lose a reference at each click.
    e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = 3;
    // GDK events built by hand carry no device, so the display's pointer is set before the event
    // is handed to GTK.
    gdk_event_set_device(e, gdk_seat_get_pointer(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// Shared by the two signal callbacks below. A menu that the shell suppresses raises "asked"
// without adding to "allowed", so the difference between them is the number of menus held back.
struct MenuLog {
  int asked = 0;              // every menu the view was about to show
  std::vector<bool> allowed;  // those the shell let through: was the click in an editable field
};

// Clicks once on plain text and once in an input field, and expects the menu only for the field.
// The paragraph covers 0 to 200 by 0 to 80 and the input 300 to 500 by 0 to 40, so (100, 40) and
// (400, 20) are their centres. The script waits two animation frames for the layout and then
// confirms with elementFromPoint() that the clicks will hit what they are meant to.
TEST_F(ShellTest, WebKitsOwnMenuOnlyInEditableFields) {
  open("main");
  WebKitWebView* view = only_view();
  ASSERT_NE(view, nullptr);
  auto placed = app->evaluate("main",
                              "document.body.insertAdjacentHTML('beforeend',"
                              " '<p id=\"plain\" style=\"position:fixed;left:0;top:0;width:200px;height:80px;margin:0\">text</p>'"
                              " + '<input id=\"field\" style=\"position:fixed;left:300px;top:0;width:200px;height:40px\">');"
                              "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                              "return document.elementFromPoint(400, 20).id + ' ' + document.elementFromPoint(100, 40).id;");
  ASSERT_TRUE(placed.ok()) << placed.error();
  ASSERT_EQ(*placed, "field plain");

  // The hook sees every emission; a handler connected after the shell's runs only when
  // the shell did not take the menu (it then takes it itself, so nothing pops up here).
  MenuLog log;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  // An emission hook runs for every emission of the signal, whichever handler stops it later.
  // Returning TRUE keeps it installed for the second click.
  const gulong hook = g_signal_add_emission_hook(
      signal, 0, [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        ++static_cast<MenuLog*>(data)->asked;
        return TRUE;
      },
      &log, nullptr);
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs for its
  // cast.
  const gulong after = g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer data) -> gboolean {
        static_cast<MenuLog*>(data)->allowed.push_back(webkit_hit_test_result_context_is_editable(hit));
        return TRUE;
      }),
      &log);
  right_click(GTK_WIDGET(view), 100, 40);  // plain text
  // The second click waits until the first has been seen, so the two menus cannot overlap and the
  // log keeps their order.
  const bool first = app->run_until([&] { return log.asked >= 1; }, 10000);
  right_click(GTK_WIDGET(view), 400, 20);  // the text field
  const bool second = first && app->run_until([&] { return log.asked >= 2; }, 10000);
  // Both callbacks point at the local log, so they are removed before the ASSERT below can leave
  // the function.
  g_signal_handler_disconnect(view, after);
  g_signal_remove_emission_hook(signal, hook);
  ASSERT_TRUE(first && second) << "asked " << log.asked << ", let through " << log.allowed.size();
  EXPECT_EQ(log.asked, 2);
  EXPECT_EQ(log.allowed, std::vector<bool>{true}) << "only the text field keeps its menu";
}

TEST(Rendering, SoftwareRenderersAreRecognised) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // The name must be found anywhere in the string, as the zink case shows, but "LLVM" alone is no
  // sign of software: the Radeon driver mentions it too. An empty name counts as hardware.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},  // GL over Vulkan over the CPU
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(software_renderer(c.renderer), c.software) << c.renderer;
}

// Every view paints without compositing exactly when the display's OpenGL is software
// (as it is under Xvfb).
TEST_F(ShellTest, ViewsCompositeOnlyOverHardwareOpenGl) {
  // This is asked before any window exists, and the same string is then used to decide what the
  // view's policy should be.
  const auto renderer = display_renderer();
  ASSERT_TRUE(renderer) << "no OpenGL context on the test display";
  std::cout << "OpenGL renderer: " << *renderer << "\n";
  open("main");
  WebKitWebView* view = only_view();
  ASSERT_NE(view, nullptr);
  const auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
  // Comparing two booleans checks both directions: a software renderer must have the policy NEVER,
  // and a hardware one must have some other policy. Each run covers only the side that its display
  // offers.
  EXPECT_EQ(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, software_renderer(*renderer)) << *renderer;
  // The page still draws: its script runs and lays out.
  auto width = app->evaluate("main", "return document.documentElement.clientWidth;");
  ASSERT_TRUE(width.ok()) << width.error();
  EXPECT_NE(*width, "0");
}

TEST_F(ShellTest, RunEndsWithTheExitCode) {
  // The exit is posted before the loop starts, so run() must pick up work that was queued earlier
  // and then return the code given to exit().
  app->post([&] { app->exit(7); });
  EXPECT_EQ(app->run(), 7);
}

// Counter and Label exist to be two distinct types for the state lookup, which takes a type and no
// name. Counter also backs the "count" command.
struct Counter {
  int value = 0;
};
struct Label {
  std::string text;
};

TEST_F(ShellTest, SharedStateIsLookedUpByType) {
  EXPECT_EQ(app->state<Counter>(), nullptr);
  // The test keeps its own reference, which lets it check below that lookup returns this very
  // object and later that the App has let go of it.
  auto counter = std::make_shared<Counter>(Counter{3});
  app->manage(counter);
  app->manage(std::make_shared<Label>(Label{"downloads"}));
  EXPECT_EQ(app->state<Counter>(), counter) << "the same object comes back";
  ASSERT_NE(app->state<Label>(), nullptr);
  EXPECT_EQ(app->state<Label>()->text, "downloads");
  EXPECT_EQ(app->state<std::string>(), nullptr) << "a type never managed";
  // Another thread sees what the main thread managed.
  int seen = -1;
  // The thread is joined before "seen" is read, so a plain int is enough. It stays -1 if the
  // lookup found nothing.
  std::thread([&] {
    if (auto c = app->state<Counter>()) seen = c->value;
  }).join();
  EXPECT_EQ(seen, 3);
  // A later object of the same type takes the place of the first.
  app->manage(std::make_shared<Counter>(Counter{8}));
  EXPECT_EQ(app->state<Counter>()->value, 8);
  // Only the test's own pointer is left. The references handed out by state() were temporaries,
  // and the thread's ended before join() returned.
  EXPECT_EQ(counter.use_count(), 1) << "the replaced object is no longer held";
}

// A command table behind the bridge, with the runtime's threads for its task commands.
class CommandTableTest : public ShellTest {
 protected:
  // The order matters: the thread id and the table are ready before the App exists, and the page
  // is opened last, since it is what sends commands. No CommandRuntime is managed here; tests that
  // run task commands call with_runtime().
  void SetUp() override {
    main_thread = std::this_thread::get_id();
    register_commands();
    App::Options o = options();
    // The handler reaches the table through the fixture and does not copy it, so a test can still
    // add commands after the App was created.
    o.commands = [this](Invocation& c) { return table.dispatch(c); };
    auto created = App::create(std::move(o));
    ASSERT_TRUE(created.ok()) << created.error();
    app = std::move(created).value();
    open("main");
  }
  // The App belongs to the base class, and a derived object's own members are destroyed first.
  // Left to the destructors, the runtime and the table would therefore be gone while the App still
  // existed, which is why it is reset by hand here.
  void TearDown() override {
    released = true;  // a gate still waiting lets its task end
    app.reset();      // before the runtime and the table that its commands use
  }

  // Where a handler ran, with what it was given.
  json::Value seen(const CommandCall& c) {
    // The two thread flags are measured inside the handler, so the reply itself proves where it
    // ran: an inline command reports main true and runtime false, a task command the reverse.
    json::Value v = json::Value::object();
    v["args"] = c.args;
    v["window"] = c.window;
    v["mainThread"] = std::this_thread::get_id() == main_thread;
    v["runtimeThread"] = runtime.io().get_executor().running_in_this_thread();
    return v;
  }

  void register_commands() {
    table.add_inline("echo", [this](const CommandCall& c) -> CommandResult { return seen(c); });
    // The call is taken by value because the coroutine is suspended and resumed after the code
    // that started it has moved on. Waiting on the timer forces such a suspension, so the flags
    // are taken on the thread that resumes it.
    table.add_task("echo_task", [this](CommandCall c) -> asio::awaitable<CommandResult> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return seen(c);
    });
    table.add_inline("refuse", [](const CommandCall&) -> CommandResult { return Err{std::string("disque plein")}; });
    table.add_task("refuse_task", [](CommandCall) -> asio::awaitable<CommandResult> {
      // The accented letters and the quotes check that an error's text survives both the JSON
      // encoding and the trip into the page.
      co_return Err{std::string("r\xc3\xa9seau coup\xc3\xa9 \"net\"")};
    });
    table.add_inline("throws", [](const CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
    // An int is not a std::exception and has no message, so the reply can only name the command:
    // "command throws_other failed".
    table.add_inline("throws_other", [](const CommandCall&) -> CommandResult { throw 42; });
    // Throws only after a suspension, so the exception leaves a resumed coroutine and not the call
    // that started it. The condition keeps the co_return reachable; the tests call it from "main",
    // which takes the throwing branch.
    table.add_task("throws_task", [](CommandCall c) -> asio::awaitable<CommandResult> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      if (c.window == "main") throw std::invalid_argument("bad " + c.window);
      co_return json::Value(nullptr);
    });
    // Reads the App's shared state from a runtime thread.
    table.add_task("count", [](CommandCall c) -> asio::awaitable<CommandResult> {
      auto counter = c.state->state<Counter>();
      if (!counter) co_return Err{std::string("no counter")};
      co_return json::Value(counter->value);
    });
    // A task that waits until an inline command opens its gate: the main loop keeps
    // running while a task command is under way.
    table.add_task("gate", [this](CommandCall) -> asio::awaitable<CommandResult> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls every millisecond and gives up after 30000 rounds, so a gate that is never opened
      // ends with an error instead of holding its thread for good. TearDown() sets the same flag
      // to end it early.
      for (int i = 0; i < 30000 && !released; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (!released) co_return Err{std::string("never released")};
      co_return json::Value("through");
    });
    table.add_inline("release", [this](const CommandCall&) -> CommandResult {
      released = true;
      return json::Value(nullptr);
    });
  }

  // Makes the runtime's executor available to task commands by managing it as shared state of the
  // App. It needs the App, so it can only be called after SetUp().
  void with_runtime() {
    app->manage(std::make_shared<CommandRuntime>(CommandRuntime{runtime.io().get_executor()}));
  }

  runtime::Runtime runtime{2, 1};
  CommandTable table;
  std::thread::id main_thread;
  // Atomic because the main thread sets it, in "release" and in TearDown(), while the gate's
  // coroutine reads it on a runtime thread.
  std::atomic<bool> released{false};
};

TEST_F(CommandTableTest, InlineAndTaskCommandsAnswerThroughTheBridge) {
  with_runtime();
  app->manage(std::make_shared<Counter>(Counter{17}));
  struct Case {
    const char* cmd;
    json::Value args;
    json::Value reply;
  };
  const json::Value args = {{"id", 5}, {"name", "a.zip"}};
  // The same argument object goes through an inline and a task command, and only the thread flags
  // may differ. The failing commands show that an error result and an exception both become a
  // refusal, with the command's name added only for exceptions.
  const Case cases[] = {
      {"echo", args, ok({{"args", args}, {"window", "main"}, {"mainThread", true}, {"runtimeThread", false}})},
      {"echo_task", args, ok({{"args", args}, {"window", "main"}, {"mainThread", false}, {"runtimeThread", true}})},
      {"refuse", json::Value::object(), refused("disque plein")},
      {"refuse_task", json::Value::object(), refused("r\xc3\xa9seau coup\xc3\xa9 \"net\"")},
      {"throws", json::Value::object(), refused("command throws failed: boom")},
      {"throws_other", json::Value::object(), refused("command throws_other failed")},
      {"throws_task", json::Value::object(), refused("command throws_task failed: bad main")},
      {"count", json::Value::object(), ok(17)},
      {"nope", json::Value::object(), refused("Command nope not found")},
      {"Echo", json::Value::object(), refused("Command Echo not found")},  // names match exactly
  };
  for (const auto& c : cases) {
    const json::Value reply = call("main", c.cmd, c.args);
    EXPECT_TRUE(same(reply, c.reply)) << c.cmd << ": " << reply.dump();
  }
  // Arguments that are not an object reach the handler as sent (its argument readers
  // then find no key).
  EXPECT_TRUE(same(call("main", "echo", json::Value::array({1, 2})),
                   ok({{"args", json::Value::array({1, 2})}, {"window", "main"}, {"mainThread", true},
                       {"runtimeThread", false}})));
  // The shell's own operations are untouched by the table.
  EXPECT_TRUE(same(call("main", "plugin:app|version"), ok("0.3.3")));
  // The page keeps working after the failures above.
  EXPECT_TRUE(same(call("main", "count"), ok(17)));
}

// The reply reaches the page as the envelope's text, keys in the order they were built;
// a payload sent as text reaches the page's listeners unchanged.
TEST_F(CommandTableTest, RepliesAndEventsKeepTheirKeyOrder) {
  with_runtime();
  // Keys are added in an order that is not alphabetical, so sorting anywhere on the way would be
  // visible. The reply is compared as raw text here, as call() and same() would hide the order.
  table.add_inline("ordered", [](const CommandCall&) -> CommandResult {
    json::Value v = json::Value::object();
    v["zeta"] = 1;
    v["alpha"] = json::Value{{"b", 2}, {"a", 1}};
    return v;
  });
  auto text = app->evaluate("main", "return await window.webkit.messageHandlers.ondrix.postMessage({cmd: 'ordered', args: {}});");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, R"({"ok":true,"value":{"zeta":1,"alpha":{"b":2,"a":1}}})");

  // The page turns each payload back into text with JSON.stringify(), which fixes the key order
  // before the result travels back to the test.
  ASSERT_TRUE(app->evaluate("main", "window.seen = []; window.__ondrixDispatch = (e, p) => window.seen.push([e, JSON.stringify(p)]); return 1;").ok());
  // The two events to be dropped are sent between the two that must arrive. Had either been
  // delivered, it would stand before "queue" in the page's list and the exact comparison below
  // would fail.
  app->emit_text("settings", R"({"zeta":1,"alpha":2})");
  app->emit_text("bad name", "1");           // not a valid event name: dropped
  app->emit_text("downloads", "1); alert(1");  // not JSON: never put into the page
  EXPECT_FALSE(app->emit_text_to("nowhere", "queue", "true"));
  EXPECT_TRUE(app->emit_text_to("main", "queue", "true"));
  json::Value seen;
  ASSERT_TRUE(app->run_until([&] {
    auto r = app->evaluate("main", "return window.seen;");
    if (r.ok()) seen = *r;
    return r.ok() && seen.size() >= 2;
  }, 10000));
  EXPECT_EQ(seen, json::Value::parse(R"([["settings","{\"zeta\":1,\"alpha\":2}"],["queue","true"]])"));
}

TEST_F(CommandTableTest, TaskCommandsLeaveTheMainLoopFree) {
  with_runtime();
  // The gate's promise is still open when the page calls the inline command that opens
  // it; had the task blocked the main thread, the second call could not be answered.
  auto r = app->evaluate("main",
                         "const post = async (cmd) => JSON.parse(await window.webkit.messageHandlers.ondrix.postMessage({cmd, args: {}}));"
                         "const gate = post('gate');"
                         "const opened = await post('release');"
                         "return [opened, await gate];",
                         40000);
  // Both answers must be there: null from "release" and "through" from the gate. The script's
  // limit of 40000 is longer than the gate's 30000 rounds of one millisecond, leaving a stuck gate
  // room to report "never released".
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(same(*r, json::Value::array({ok(nullptr), ok("through")}))) << r->dump();
}

// Leaves out with_runtime() on purpose. A task command must then be refused with its name in the
// message, and an inline one, which needs no runtime, must still be answered on the main thread.
TEST_F(CommandTableTest, TaskCommandsWithoutARuntimeAreRefused) {
  EXPECT_TRUE(same(call("main", "echo_task"), refused("no runtime for the task command echo_task")));
  EXPECT_TRUE(same(call("main", "echo"), ok({{"args", json::Value::object()}, {"window", "main"},
                                             {"mainThread", true}, {"runtimeThread", false}})));
}

// The program's side: its command handler and the download's progress window.
class ProgramSideTest : public ShellTest {
 protected:
  // Builds the App with the program's own handler and opens nothing, as the progress test checks
  // which windows come into being.
  void SetUp() override {
    App::Options o = options();
    o.commands = &main::invoke_handler;
    auto created = App::create(std::move(o));
    ASSERT_TRUE(created.ok()) << created.error();
    app = std::move(created).value();
  }
  bool ends_with(const std::string& s, const std::string& tail) {
    // The length is compared first: with a tail longer than the string, the unsigned subtraction
    // would wrap to a huge position.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
};

TEST_F(ProgramSideTest, ProgressWindowOpensOnceAndComesForward) {
  // The largest id does not fit a signed 64-bit integer or a double exactly, so its label and
  // address show that ids are written as unsigned integers throughout.
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t id;
    const char* label;
    const char* url_tail;
  };
  const Case cases[] = {
      {42, "progress-42", "/index.html?progress=42"},
      {0, "progress-0", "/index.html?progress=0"},
      {largest, "progress-18446744073709551615", "/index.html?progress=18446744073709551615"},
  };
  // The windows stay open from one round to the next, so the later ids are opened beside the
  // earlier ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(main::progress_window_label(c.id), c.label);
    const auto opened = main::open_progress_window(*app, c.id);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(app->has_window(c.label));
    ASSERT_TRUE(app->run_until([&] { return app->is_loaded(c.label); }, 30000));
    const auto url = app->page_url(c.label);
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(ends_with(*url, c.url_tail)) << *url;
    EXPECT_EQ(app->title(c.label), std::optional<std::string>("Ondrix"));
    EXPECT_EQ(app->size(c.label), std::make_pair(560, 640));
  }
  EXPECT_FALSE(app->has_window("progress-1")) << "only the asked ids";

  // A second call brings the open window forward without a new window or a reload.
  ASSERT_TRUE(app->evaluate("progress-42", "window.marker = 'kept'; return 1;").ok());
  // Hiding the window first makes "comes forward" observable: visibility can only return through
  // the second call.
  ASSERT_TRUE(app->hide("progress-42"));
  ASSERT_FALSE(app->is_visible("progress-42"));
  const auto again = main::open_progress_window(*app, 42);
  EXPECT_TRUE(again.ok()) << again.error();  // a second creation would fail: labels are unique
  EXPECT_TRUE(app->is_visible("progress-42"));
  // The marker lives in the page's script state, which a reload would clear, so "kept" means that
  // the same page is still loaded.
  auto marker = app->evaluate("progress-42", "return window.marker || 'reloaded';");
  ASSERT_TRUE(marker.ok()) << marker.error();
  EXPECT_EQ(*marker, "kept");

  // The window cannot be made smaller than its minimum.
  ASSERT_TRUE(app->set_size("progress-42", 100, 100));
  EXPECT_TRUE(app->run_until([&] { return app->size("progress-42") == std::make_pair(460, 360); }, 10000))
      << app->size("progress-42")->first << "x" << app->size("progress-42")->second;

  // Its page may use the shell operations granted to progress windows.
  EXPECT_TRUE(same(call("progress-42", "plugin:window|set_title", {{"value", "42 % a.zip"}}), ok(nullptr)));
  EXPECT_EQ(app->title("progress-42"), std::optional<std::string>("42 % a.zip"));
  EXPECT_TRUE(same(call("progress-42", "plugin:event|listen", {{"event", "downloads"}, {"handler", 1}}), ok(1)));

  // Once closed, the same id opens a fresh window.
  ASSERT_TRUE(app->close("progress-42"));
  // Removal is awaited before reopening; while the old window still existed, the call would only
  // bring it forward and no new page would be made.
  ASSERT_TRUE(app->run_until([&] { return !app->has_window("progress-42"); }, 10000));
  const auto reopened = main::open_progress_window(*app, 42);
  EXPECT_TRUE(reopened.ok()) << reopened.error();
  ASSERT_TRUE(app->run_until([&] { return app->is_loaded("progress-42"); }, 30000));
  auto fresh = app->evaluate("progress-42", "return window.marker || 'fresh';");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // The marker set earlier is gone, so this is a new page and not the old one shown again.
  EXPECT_EQ(*fresh, "fresh");
}

TEST_F(ProgramSideTest, UnknownNamesGetTheShellsAnswer) {
  open("main");
  // An empty name and a bare "plugin" without a colon are treated like any unknown command, and
  // the message repeats the name as it was sent. For the empty one it has two spaces in a row:
  // "Command  not found".
  for (const char* name : {"no_such_command", "", "plugin"}) {
    EXPECT_TRUE(same(call("main", name), refused(std::string("Command ") + name + " not found"))) << name;
  }
  EXPECT_TRUE(same(call("main", "plugin:app|version"), ok("0.3.3")));
}

TEST(ShellStart, WithoutADisplayTheShellIsNotBuilt) {
  // In the "threadsafe" style the child runs the test program anew up to this point instead of
  // going on from a plain fork, which matters as earlier tests in this process may have started
  // GTK and threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so the removed display variables do not affect the other
  // tests. It ends with 101 and the error on stderr when creation is refused, and with 0 if an App
  // was built after all. std::_Exit() ends the child without running destructors of static objects
  // or exit handlers.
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
