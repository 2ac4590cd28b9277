/*
 * Checks the start-up step and the handling of command-line requests. In the setup tests a
 * recording host takes the place of the desktop shell: it logs calls as lines in one ordered list,
 * keeps registered values by type, and keeps listeners so that a test can feed events back in.
 * Tasks spawned there never run, so the delayed command-line task has its own test on a real
 * runtime. The command-line tests pair a real manager with recorded windows and emitter lines, and
 * judge a request by what reaches those three.
 */
#include "apps/desktop/main/start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "apps/desktop/basket/basket.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "apps/desktop/browser/clipboard_state.hpp"
#include "apps/desktop/grabber/running_grab.hpp"
#include "apps/desktop/main/startup.hpp"
#include "apps/desktop/update/update.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/recording_windows.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects notifications under a lock. The listener test reads shown without it, straight after
// emit returns, so it counts on show having been called by then.
class Recorder : public Notifier {
 public:
  void show(Notification n) override {
    std::lock_guard lock(mutex);
    shown.push_back(std::move(n));
  }
  std::mutex mutex;
  std::vector<Notification> shown;
};

// The shell as the start-up step sees it, recording each call in order. Tasks are
// recorded, not run.
class RecordingHost : public SetupHost {
 public:
  explicit RecordingHost(runtime::Runtime& rt) : rt_(rt) {}
  asio::any_io_executor executor() override { return rt_.executor(); }
  std::shared_ptr<Windows> windows() override { return windows_; }
  std::shared_ptr<WindowHandle> shell() override { return nullptr; }
  std::shared_ptr<events::Emitter> events() override { return emitter_; }
  std::shared_ptr<Notifier> notifier() override { return notifier_; }
  // Keyed by type, so a second value of the same type would replace the first. The
  // shared_ptr<void> still destroys the value as its real type, and it keeps the manager alive
  // until the fixture closes it.
  void manage(std::type_index type, std::shared_ptr<void> value) override {
    log("manage " + name_of(type));
    state[type] = std::move(value);
  }
  // The awaitable is destroyed unstarted when this returns. Asio coroutines start lazily, so no
  // line of the task's body runs.
  void spawn(std::string_view name, asio::awaitable<void>) override { log("spawn " + std::string(name)); }
  void error_line(std::string_view line) override { log("stderr " + std::string(line)); }
  Result<void, std::string> build_tray(std::vector<TrayEntry> m, TrayTarget t) override {
    log("tray");
    menu = std::move(m);
    tray = std::move(t);
    // The call is logged before it fails, so the fatal case still finds "tray" as the last line.
    if (tray_fails) return Err{std::string("no indicator")};
    return {};
  }
  void listen(std::string event, std::function<void(const std::string&)> listener) override {
    // Has to come before the move below, which leaves event without a dependable value.
    log("listen " + event);
    listeners.emplace_back(std::move(event), std::move(listener));
  }
  Result<ipc::Listener, std::string> create_first_pipe_instance() override {
    log("pipe");
    // Fails on each call, so setup has no listener to hand to serve, and the order test expects an
    // error line in its place.
    return Err{std::string("Address already in use")};
  }
  void serve(ipc::Listener, CliTarget) override { log("serve"); }

  void log(std::string line) { lines.push_back(std::move(line)); }
  // Gives fixed names to the expected lines, because type_index::name() differs between compilers.
  // A type missing from the list falls through to that name, so a newly managed type needs an
  // entry here.
  static std::string name_of(std::type_index t) {
    if (t == typeid(settings::SettingsStore)) return "SettingsStore";
    if (t == typeid(manager::Manager)) return "Manager";
    if (t == typeid(basket::Basket)) return "Basket";
    if (t == typeid(update::Pending)) return "Pending";
    if (t == typeid(ClipboardWatch)) return "ClipboardWatch";
    if (t == typeid(Grab)) return "Grab";
    if (t == typeid(update::Host)) return "update::Host";
    return t.name();
  }
  // Sends an event down the app's path as the manager would.
  void emit(const std::string& event, const std::string& payload) {
    // Runs the matching listeners on the caller's thread in the order they were registered, so
    // their effects can be checked once emit returns. An event without a listener does nothing.
    for (auto& [name, fn] : listeners)
      if (name == event) fn(payload);
  }

  runtime::Runtime& rt_;
  std::shared_ptr<testing::RecordingWindows> windows_ = std::make_shared<testing::RecordingWindows>();
  // Must stay above emitter_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<testing::RecordingWindowEvents> window_events_ = std::make_shared<testing::RecordingWindowEvents>();
  std::shared_ptr<events::Emitter> emitter_ = std::make_shared<events::Emitter>(window_events_);
  std::shared_ptr<Recorder> notifier_ = std::make_shared<Recorder>();
  // Has no lock, so host calls that log must not overlap.
  std::vector<std::string> lines;
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::vector<TrayEntry> menu;
  TrayTarget tray;
  bool tray_fails = false;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners;
};

class SetupTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs. The variables only have to be in place
  // before a test calls setup(), and the final 1 replaces a value inherited from the environment.
  SetupTest() {
    ::setenv("XDG_CONFIG_HOME", (box / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (box / "data").c_str(), 1);
    // The path of the running test binary, not the working directory, decides where the browser
    // host is looked for. The order test expects it to be absent there.
    host_path = fs::read_symlink("/proc/self/exe").parent_path() / "ondrix-host";
  }
  // Runs before the members are destroyed, so the manager is closed while its runtime still
  // exists. If setup failed before registering a manager, the loop finds none. The cast relies on
  // the value having been stored under its own type.
  ~SetupTest() override {
    for (auto& [type, value] : host.state)
      if (type == typeid(manager::Manager)) static_cast<manager::Manager*>(value.get())->close();
  }
  // Members are destroyed in reverse order: the host goes before the runtime it refers to, and the
  // sandbox folder goes last.
  testing::Sandbox box{"ondrix-start"};
  runtime::Runtime rt{2, 1};
  RecordingHost host{rt};
  fs::path host_path;
};

TEST_F(SetupTest, StepsRunInTheirOrder) {
  // The space in the proxy host makes setup report the proxy in its first line and carry on. The
  // language is checked later through the tray text.
  box.write_file("config/ondrix/settings.json", R"({"language":"de","proxy":{"mode":"manual","host":"bad host"}})");
  CliArgs args;
  args.minimized = true;
  args.url = "http://127.0.0.1:9/f";
  auto started = setup(host, args);
  ASSERT_TRUE(started) << started.error();
  // Guards both lines[0] and the begin() + 1 below, which would be invalid on an empty list.
  ASSERT_FALSE(host.lines.empty());
  // rfind with position 0 is a prefix test, so the wording after "stderr proxy : " stays free. The
  // remaining lines are compared exactly.
  EXPECT_EQ(host.lines[0].rfind("stderr proxy : ", 0), 0u) << host.lines[0];
  const std::vector<std::string> rest(host.lines.begin() + 1, host.lines.end());
  // Two steps fail here and must not end the start: the pipe, after which "serve" is absent, and
  // the browser host. Both messages are expected in French although the stored language is German.
  // The command-line task comes last.
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "spawn manager::queue_ticker",
                      "manage SettingsStore",
                      "manage Manager",
                      "manage ClipboardWatch",
                      "manage Basket",
                      "manage Pending",
                      "manage Grab",
                      "manage update::Host",
                      "spawn update::auto_update",
                      "tray",
                      "spawn ClipboardWatch::run",
                      "listen download-finished",
                      "listen download-threat",
                      "pipe",
                      "stderr canal navigateur indisponible : Address already in use",
                      "stderr intégration navigateur non déclarée : " + host_path.string() + " introuvable",
                      "spawn main::handle_cli_later",
                  }));
  EXPECT_EQ(host.windows_->names(), std::vector<std::string>{"hide"}) << "a minimized start";
  EXPECT_EQ(host.menu.at(0), (TrayEntry{"show", "Ondrix anzeigen"})) << "the tray in the stored language";
  EXPECT_EQ(i18n::current_language(), "de");
  EXPECT_TRUE(fs::is_directory(box / "config/ondrix"));
  EXPECT_FALSE(fs::exists(box / "data/ondrix/incomplete")) << "the local folder gets nothing at start";
  EXPECT_FALSE(fs::exists(box / "config/ondrix/downloads.json")) << "nothing is written at start";
  // The language is shared by the whole process, and setup changed it to German. Tests that run
  // later would otherwise inherit it.
  i18n::set_language("en");
}

TEST_F(SetupTest, AnEmptyCommandLineSchedulesNothing) {
  // The sandbox holds no settings file here, so this also covers a start from defaults: no window
  // call, an empty list and the queue off.
  auto started = setup(host, CliArgs{});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "spawn main::handle_cli_later"), 0);
  EXPECT_TRUE(host.windows_->calls().empty());
  EXPECT_EQ(started->manager->list().size(), 0u);
  EXPECT_FALSE(started->manager->queue_on());
}

TEST_F(SetupTest, FatalSteps) {
  {
    SCOPED_TRACE("a file where the data folder belongs");
    // A regular file at this path makes creating the folder fail with ENOTDIR, which is 20 on
    // Linux.
    box.write_file("config/ondrix", "not a folder");
    auto started = setup(host, CliArgs{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot create " + (box / "config/ondrix").string() +
                                   ": Not a directory (os error 20)");
    EXPECT_TRUE(host.lines.empty()) << "no tray, no task, nothing registered";
    // Clears the way for the second block, which uses the same host. Its lines are still empty at
    // this point, so lines.back() below can only come from the second start.
    fs::remove(box / "config/ondrix");
  }
  {
    SCOPED_TRACE("no tray icon");
    // By now setup has already registered the manager, as the order test shows, so the fixture's
    // destructor has one to close even though the start failed.
    host.tray_fails = true;
    auto started = setup(host, CliArgs{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no indicator");
    EXPECT_EQ(host.lines.back(), "tray") << "nothing after the tray";
  }
}

TEST(StartupLines, ASystemErrorCarriesItsCode) {
  // The line of a context thread that could not start.
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

TEST_F(SetupTest, NotificationListenersFollowTheSettings) {
  i18n::set_language("en");
  auto started = setup(host, CliArgs{});
  ASSERT_TRUE(started) << started.error();
  host.emit("download-finished", R"({"filename":"a.zip","id":1,"status":"completed"})");
  // A changed copy has no effect until replace stores it. Of the three events, a.zip is shown
  // under the defaults, b.zip arrives after the switch is off and adds nothing, and the threat is
  // shown regardless of that switch.
  auto s = started->settings->get();
  s.notify_on_complete = false;
  started->settings->replace(s);
  host.emit("download-finished", R"({"filename":"b.zip","id":2,"status":"error"})");
  host.emit("download-threat", R"({"filename":"c.exe","id":3,"message":"Eicar"})");
  EXPECT_EQ(host.notifier_->shown,
            (std::vector<Notification>{{"Download complete", "a.zip"}, {"Threat detected", "c.exe\nEicar"}}));
}

// A manager whose events go to the emitter, its files in the sandbox, no scan.
std::shared_ptr<manager::Manager> cli_manager(const fs::path& box, runtime::Runtime& rt,
                                              std::shared_ptr<events::Emitter> emitter) {
  manager::Config config;
  config.downloads_path = box / "downloads.json";
  config.incomplete_dir = box / "incomplete";
  // Differs from the {dl} of the command-line cases, which is download_dir(). An item that lands
  // in {dl} therefore did not get its folder from this setting.
  config.default_dir = box / "dl";
  config.http_client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  config.settings.antivirus.scan = false;
  config.sink = std::move(emitter);
  config.executor = rt.executor();
  return manager::Manager::create(std::move(config));
}

// The add dialog of a start-up request needs the page's listener: an event sent before
// it would be dropped, so the request waits until the page listens. A silent request
// needs no page.
TEST(HandleCliLater, ARequestForTheDialogWaitsUntilThePageListens) {
  testing::Sandbox box{"ondrix-cli-later"};
  runtime::Runtime rt{2, 1};
  auto window_events = std::make_shared<testing::RecordingWindowEvents>();
  auto emitter = std::make_shared<events::Emitter>(window_events);
  auto manager = cli_manager(box.path(), rt, emitter);
  auto store =
      std::make_shared<settings::SettingsStore>(box / "settings.json", settings::Settings{});
  auto windows = std::make_shared<testing::RecordingWindows>();
  // Shared because the closure that reads it is copied into the request's coroutine. The counter
  // below goes in by reference and rises once for each request that has returned.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> done{0};
  auto run = [&](std::vector<std::string> argv) {
    CliTarget target{
        windows, manager, store, emitter, nullptr, nullptr, [ready] { return ready->load(); }};
    // The coroutine lambda captures nothing on purpose. Its closure is a temporary that dies with
    // this statement, while parameters are moved into the coroutine frame and last as long as it
    // runs.
    asio::co_spawn(
        rt.executor(),
        [](CliTarget t, CliArgs a, std::atomic<int>& d) -> asio::awaitable<void> {
          co_await handle_cli_later(std::move(t), std::move(a));
          ++d;
        }(std::move(target), CliArgs::parse(argv), done),
        asio::detached);
  };

  // The flag is still false here, so a finished run proves that this path does not wait for the
  // page.
  run({"-n", "-a", "-d", "http://127.0.0.1:9/silent.zip"});
  ASSERT_TRUE(testing::wait_until([&] { return done == 1; }, 30s))
      << "a silent add waits for no page";
  EXPECT_EQ(manager->list().size(), 1u);

  // The manager reports through the same emitter, so its events can stand between the captures and
  // are filtered out by prefix.
  const auto captures = [&] {
    std::vector<std::string> out;
    for (const std::string& line : window_events->lines())
      if (line.rfind("main capture ", 0) == 0) out.push_back(line);
    return out;
  };
  run({"-d", "http://127.0.0.1:9/a.zip"});
  // Well past the 800 ms: still nothing while the page does not listen.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(captures().empty()) << captures().front();
  *ready = true;
  // The waiting request has to notice the flag by itself, with no second call. Exactly one capture
  // must follow, so waiting may neither lose nor repeat the request.
  ASSERT_TRUE(testing::wait_until([&] { return done == 2; }, 30s));
  ASSERT_EQ(captures().size(), 1u);
  EXPECT_NE(captures()[0].find("http://127.0.0.1:9/a.zip"), std::string::npos) << captures()[0];
  // Jobs are told to stop before the manager closes, and the wait lets the last task end while the
  // objects it uses still exist.
  manager->stop_all();
  manager->close();
  EXPECT_TRUE(testing::wait_until([&] { return manager->tasks_alive() == 0; }, 30s));
}

}  // namespace
}  // namespace ondrix::main

namespace ondrix::main {
namespace {

// One row of the table below. Rows are filled by position, so a field added in the middle would
// shift the values after it. An empty events or added list means that none at all are allowed.
struct CliCase {
  std::string what;
  std::vector<std::string> argv;
  bool category_folders = false;
  std::string download_dir;
  // "<label> <event> <payload>" lines of the emitter, with {dl} for the default folder
  // and {box} for the sandbox.
  std::vector<std::string> events;
  // True expects exactly one "show" call, false expects no window call of any kind.
  bool shown = false;
  std::vector<std::string> added;  // "<url> <status> <kind> <dir> <auto_dir>"
};

TEST(HandleCli, RequestsAsTheCommandLineGivesThem) {
  testing::Sandbox box{"ondrix-cli"};
  const std::string dl = download_dir().string();
  const std::string b = box.path().string();
  // Without -n an accepted address becomes a capture for the page. Its dir is null when category
  // folders are on and -p is absent; an absolute -p wins even then, and a relative one falls back
  // to the default folder. With -n there is no capture, and a refused address leaves no trace,
  // while -n without an address shows the window like a plain start. -minimized only suppresses
  // the show.
  const std::vector<CliCase> cases = {
      {"an address alone", {"-d", "http://127.0.0.1:9/a.zip"}, false, "",
       {R"(main capture {"capture":{"dir":"{dl}","filename":null,"url":"http://127.0.0.1:9/a.zip"},"headers":[]})"},
       true, {}},
      {"category folders choose the folder", {"-d", "http://127.0.0.1:9/a.zip"}, true, "",
       {R"(main capture {"capture":{"dir":null,"filename":null,"url":"http://127.0.0.1:9/a.zip"},"headers":[]})"},
       true, {}},
      {"the configured folder, trimmed", {"-d", " https://127.0.0.1:9/a.zip "}, false, "  {box}/conf ",
       {R"(main capture {"capture":{"dir":"{box}/conf","filename":null,"url":"https://127.0.0.1:9/a.zip"},"headers":[]})"},
       true, {}},
      {"a relative folder is refused", {"-p", "rel/dir", "-d", "http://127.0.0.1:9/a.zip"}, false, "",
       {R"(main capture {"capture":{"dir":"{dl}","filename":null,"url":"http://127.0.0.1:9/a.zip"},"headers":[]})"},
       true, {}},
      {"an absolute folder is made and kept", {"-p", "{box}/new/sub", "-d", "http://127.0.0.1:9/a.zip"}, true, "",
       {R"(main capture {"capture":{"dir":"{box}/new/sub","filename":null,"url":"http://127.0.0.1:9/a.zip"},"headers":[]})"},
       true, {}},
      {"a file name with spaces goes on unchanged", {"-d", "http://127.0.0.1:9/a.zip", "-f", " my name.zip "}, false, "",
       {R"(main capture {"capture":{"dir":"{dl}","filename":" my name.zip ","url":"http://127.0.0.1:9/a.zip"},"headers":[]})"},
       true, {}},
      {"minimized keeps the window as it is", {"-minimized", "-d", "http://127.0.0.1:9/a.zip"}, false, "",
       {R"(main capture {"capture":{"dir":"{dl}","filename":null,"url":"http://127.0.0.1:9/a.zip"},"headers":[]})"},
       false, {}},
      {"silent and queued", {"-n", "-a", "-d", "http://127.0.0.1:9/v.m3u8?x=1", "-p", "{box}/q"}, false, "", {},
       false, {"http://127.0.0.1:9/v.m3u8?x=1 queued hls {box}/q false"}},
      {"silent into category folders", {"-n", "-a", "-d", "http://127.0.0.1:9/b.zip"}, true, "", {}, false,
       {"http://127.0.0.1:9/b.zip queued file {dl} true"}},
      {"a refused scheme, silent", {"-n", "-d", "ftp://127.0.0.1/a.zip"}, false, "", {}, false, {}},
      {"a refused address shows the window", {"-d", "http:/127.0.0.1/a.zip"}, false, "", {}, true, {}},
      {"silent alone", {"-n"}, false, "", {}, true, {}},
      {"the queue alone", {"-s"}, false, "", {"* queue-finished null"}, true, {}},
      {"nothing but minimized", {"-minimized"}, false, "", {}, false, {}},
  };
  const auto fill = [&](std::string s) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dl}", dl}, {"{box}", b}})
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
    return s;
  };
  runtime::Runtime rt{2, 1};
  // The runtime and the sandbox serve all rows. Emitter, windows, store and manager are new for
  // each, so the recordings start empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto window_events = std::make_shared<testing::RecordingWindowEvents>();
    auto emitter = std::make_shared<events::Emitter>(window_events);
    auto manager = cli_manager(box.path(), rt, emitter);
    settings::Settings s;
    s.category_folders = c.category_folders;
    s.download_dir = fill(c.download_dir);
    auto store = std::make_shared<settings::SettingsStore>(box / "settings.json", s);
    auto windows = std::make_shared<testing::RecordingWindows>();
    std::vector<std::string> argv;
    for (const auto& a : c.argv) argv.push_back(fill(a));
    // Called directly with an empty page check, because waiting for the page belongs to
    // handle_cli_later.
    handle_cli(CliTarget{windows, manager, store, emitter, nullptr, nullptr, {}}, CliArgs::parse(argv));

    std::vector<std::string> expected_events;
    for (const auto& e : c.events) expected_events.push_back(fill(e));
    // Compared without waiting, so the events have to be sent before handle_cli returns. That
    // includes queue-finished for -s on an empty queue.
    EXPECT_EQ(window_events->lines(), expected_events);
    EXPECT_EQ(windows->names(), c.shown ? std::vector<std::string>{"show"} : std::vector<std::string>{});
    std::vector<std::string> added, expected_added;
    for (const auto& item : manager->list())
      added.push_back(item.url + " " + std::string(manager::to_string(item.status)) + " " +
                      std::string(manager::to_string(item.kind)) + " " + item.dir.string() + " " +
                      (item.auto_dir ? "true" : "false"));
    for (const auto& a : c.added) expected_added.push_back(fill(a));
    EXPECT_EQ(added, expected_added);
    // The next row's manager works on the same file paths, so this one must have no task left
    // before that one is created.
    manager->stop_all();
    manager->close();
    EXPECT_TRUE(testing::wait_until([&] { return manager->tasks_alive() == 0; }, 30s));
  }
  EXPECT_TRUE(fs::is_directory(box / "new/sub")) << "made even though the dialog may be cancelled";
  EXPECT_FALSE(fs::exists(box / "rel")) << "a relative folder is never made";
}

}  // namespace
}  // namespace ondrix::main
