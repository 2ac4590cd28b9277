#include "apps/desktop/commands/apply_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/settings/autostart.hpp"
#include "apps/desktop/proxy/proxy.hpp"
#include "engine/i18n.hpp"
#include "engine/limiter.hpp"
#include "media/ytdlp_proxy.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/manager/manager_config.hpp"
#include "base/json.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::settings {
namespace {

namespace ts = ondrix::testing;
using namespace std::chrono_literals;

// Keeps the settings events in order and folds the downloads events into a map of current errors;
// other events are dropped. The mutex is needed because events can arrive from the Manager's
// threads while a test reads, and the getters return copies for the same reason.
class RecordingSink : public manager::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "settings") settings_events_.push_back(payload);
    if (event == "downloads") apply(payload);
  }
  // What a window reads once, before the events bring their changes.
  void seed(const std::vector<manager::Item>& items) {
    // make() calls this once after the Manager is created, so an error loaded from disk is known
    // even if no later event mentions its item.
    std::lock_guard lock(mutex_);
    for (const auto& item : items)
      if (item.error) errors_[item.id] = *item.error;
  }
  // The error text of each item as a window keeps the list from the `downloads` events, by id.
  std::map<std::uint64_t, std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> settings_events() const {
    std::lock_guard lock(mutex_);
    return settings_events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> settings_events_;
  std::map<std::uint64_t, std::string> errors_;

  // Runs with the mutex already held by emit; locking here again would deadlock. Removals go
  // first, so an id listed in both parts ends up with its changed state. A payload that does not
  // parse leaves the map as it was.
  void apply(const std::string& payload) {
    auto changes = json::parse_strict(payload);
    if (!changes) return;
    for (const auto& id : (*changes)["removed"]) errors_.erase(id.get<std::uint64_t>());
    for (const auto& item : (*changes)["changed"]) {
      const auto id = item["id"].get<std::uint64_t>();
      // An item without an error text drops its old entry, so the map holds only items that are
      // failing now.
      if (item["error"].is_string()) {
        errors_[id] = item["error"].get<std::string>();
      } else {
        errors_.erase(id);
      }
    }
  }
};

class CountingTray : public TrayMenu {
 public:
  void rebuild() override {
    ++rebuilds;
    // Read during the rebuild, so a test can tell that the new language was already active when
    // the menu was built.
    language_seen = i18n::current_language();
  }
  std::atomic<int> rebuilds{0};
  std::string language_seen;
};

// Records each change of the autostart value; can refuse, or hold the first call.
class FakeAutostart : public Autostart {
 public:
  Result<void, std::string> set(bool enabled) override {
    std::unique_lock lock(mutex);
    calls.push_back(enabled);
    // The call's own position, taken under the lock. calls may grow during the wait, so its size
    // could not tell later whether this was the first call.
    const std::size_t mine = calls.size();
    cv.notify_all();
    if (hold_first && mine == 1) {
      // Bounded: a second call arriving meanwhile shows that two applies overlapped.
      cv.wait_for(lock, 300ms, [&] { return calls.size() > 1; });
      overlapped = calls.size() > 1;
    }
    // A refused call has already been recorded, so calls lists attempts, not successes.
    if (refuse) return Err{std::string("refused")};
    return {};
  }
  // Public so that a test can look at calls while another thread is inside set.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> calls;
  bool refuse = false;
  bool hold_first = false;
  bool overlapped = false;
};

// Member order matters: the client takes the runtime's executor when it is built, so rt_ comes
// before client_. Destruction runs in reverse, which leaves the sandbox folder until last. store_
// and mgr_ stay empty until make() is called.
class ApplyTest : public ::testing::Test {
 protected:
  // The XDG variables send the program's data and config paths into the sandbox, and the memory
  // backend keeps GSettings away from the user's own values. One parallel download and no proxy
  // are the base that the tests change.
  ApplyTest() {
    ::setenv("XDG_DATA_HOME", (box_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (box_ / "config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    i18n::set_language("en");
    initial_.antivirus.scan = false;
    initial_.max_parallel = 1;
    initial_.proxy.mode = "none";
  }

  // `items`: the records the manager loads.
  void make(Settings initial, std::vector<manager::Item> items = {}) {
    // The argument is a copy, so make(initial_) can move it back into initial_ without moving an
    // object onto itself. From here on initial_ is what the store and the Manager both started
    // with.
    initial_ = std::move(initial);
    store_ = std::make_unique<SettingsStore>(box_ / "config/ondrix/settings.json", initial_);
    manager::Config c;
    c.downloads_path = box_ / "config/ondrix/downloads.json";
    c.incomplete_dir = box_ / "data/ondrix/incomplete";
    c.default_dir = box_.make_dir("Downloads");
    c.tools_dir = box_ / "data/ondrix/tools";
    // The limiter is shared with the Manager, so a test reads the effective rate straight from
    // limiter_.
    c.limiter = limiter_;
    c.http_client = client_;
    c.settings = initial_;
    c.sink = sink_;
    c.executor = rt_.executor();
    c.scan_options.search_path = box_.make_dir("bin").native();
    c.items = std::move(items);
    mgr_ = manager::Manager::create(std::move(c));
    sink_->seed(mgr_->list());
  }
  void make() { make(initial_); }

  ~ApplyTest() override {
    if (mgr_) {
      // Closed explicitly while the runtime, the sink and the sandbox still exist, since running
      // downloads use them. mgr_ is empty if the test never called make().
      manager::stop_and_close(*mgr_);
      mgr_.reset();
    }
  }

  ApplyContext context() {
    // Dereferences store_ and mgr_, so make() must come first. The context refers to the fixture's
    // objects, and a test may swap a field before calling apply.
    return ApplyContext{*store_, *mgr_, rt_.executor(), sink_.get(), &tray_, &autostart_, {}};
  }
  Result<Settings, std::string> run(Settings next) {
    auto ctx = context();
    return apply(ctx, std::move(next));
  }
  std::string file_text() const { return ts::read_whole_file(store_->path()); }
  bool file_exists() const { return std::filesystem::exists(store_->path()); }

  ts::Sandbox box_{"ondrix-apply"};
  runtime::Runtime rt_{2, 1};
  std::shared_ptr<limiter::Limiter> limiter_ = std::make_shared<limiter::Limiter>(0);
  std::shared_ptr<httpclient::Client> client_ = std::make_shared<httpclient::Client>(rt_.executor(), httpclient::Options{});
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  CountingTray tray_;
  FakeAutostart autostart_;
  Settings initial_;
  std::unique_ptr<SettingsStore> store_;
  std::shared_ptr<manager::Manager> mgr_;
};

TEST_F(ApplyTest, TheTypedPasswordIsProtectedAndNeverStoredInClear) {
  make();
  Settings next = initial_;
  next.proxy.mode = "manual";
  next.proxy.host = "127.0.0.1";
  next.proxy.port = 3128;
  next.proxy.user = "alice";
  next.proxy.password = "hunter2-\xc3\xa9";
  auto applied = run(next);
  ASSERT_TRUE(applied) << applied.error();
  // The typed password travels only inward: the result carries the protected form and leaves this
  // field empty.
  EXPECT_FALSE(applied->proxy.password);
  EXPECT_FALSE(applied->proxy.password_enc.empty());
  EXPECT_EQ(file_text().find("hunter2"), std::string::npos);
  EXPECT_EQ(applied->serialize().find("hunter2"), std::string::npos);
  // Loading the file again must give the same value as the reply, so nothing is lost in writing.
  EXPECT_EQ(settings::load(store_->path()), *applied);
  auto u = proxy::manual_url(store_->get().proxy);
  ASSERT_TRUE(u) << u.error();
  // Shows that the protected form can be read back: the two UTF-8 bytes of é, C3 and A9, appear
  // percent-encoded in the URL.
  EXPECT_EQ(u->password(), "hunter2-%C3%A9");
  const std::string stored = applied->proxy.password_enc;

  // Without a typed password, whatever passwordEnc the page sends is ignored.
  Settings other = *applied;
  other.proxy.password_enc = "00ff";
  auto kept = run(other);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->proxy.password_enc, stored);

  // An empty typed password removes it, which is a proxy change: the Manager gets a new
  // client.
  const auto before = mgr_->client();
  Settings cleared = *kept;
  // The field is optional and its two empty states differ: no value keeps the stored password, an
  // empty string deletes it.
  cleared.proxy.password = "";
  auto removed = run(cleared);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->proxy.password_enc.empty());
  EXPECT_NE(mgr_->client(), before);
  EXPECT_EQ(mgr_->settings().proxy.password_enc, "");
}

TEST_F(ApplyTest, AProxyThatGivesNoClientIsRefusedAndNothingChanges) {
  make();
  const auto client_before = mgr_->client();
  Settings next = initial_;
  next.proxy.mode = "manual";
  // The space makes the host unusable. max_parallel changes as well, to show that the valid part
  // of a refused call is not applied either.
  next.proxy.host = "bad host";
  next.max_parallel = 5;
  auto r = run(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Proxy: " + i18n::translate("en", "proxy.badAddress"));
  // make() writes no settings file, so its absence proves that the refused call never saved.
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(store_->get(), initial_);
  EXPECT_EQ(mgr_->client(), client_before);
  EXPECT_EQ(mgr_->settings(), initial_);
  EXPECT_TRUE(sink_->settings_events().empty());
}

TEST_F(ApplyTest, OnlyAChangedProxyGetsANewClientAndResolver) {
  make();
  // A marker: as long as the resolver answers "before", it has not been replaced.
  ytdlp::set_proxy_resolver(
      std::make_shared<const ytdlp::ProxyResolver>([](std::string_view) { return "before"; }));
  const auto client_before = mgr_->client();
  Settings same = initial_;
  same.speed_limit_kbps = 7;
  ASSERT_TRUE(run(same));
  EXPECT_EQ(mgr_->client(), client_before);
  EXPECT_EQ((*ytdlp::proxy_resolver())("https://v/"), "before");

  Settings changed = same;
  changed.proxy.mode = "manual";
  changed.proxy.kind = "socks5";
  changed.proxy.host = "127.0.0.1";
  changed.proxy.port = 1080;
  ASSERT_TRUE(run(changed));
  EXPECT_NE(mgr_->client(), client_before);
  // The kind "socks5" becomes the socks5h scheme, which leaves host name lookup to the proxy.
  EXPECT_EQ((*ytdlp::proxy_resolver())("https://v/"), "socks5h://127.0.0.1:1080");
  EXPECT_EQ((*ytdlp::proxy_resolver())("http://127.0.0.1/x"), "");  // the default bypass list
}

TEST_F(ApplyTest, CleanedValuesAreSavedLimitsAndLanguageTakeEffect) {
  make();
  Settings next = initial_;
  next.max_parallel = 50;
  next.speed_limit_kbps = 100;
  next.language = "de";
  auto r = run(next);
  ASSERT_TRUE(r) << r.error();
  // 50 is cut to the upper bound of 20, and the reply, the file, the store and the Manager must
  // all hold the cut value.
  EXPECT_EQ(r->max_parallel, 20);
  EXPECT_EQ(settings::load(store_->path()).max_parallel, 20);
  EXPECT_EQ(store_->get(), *r);
  EXPECT_EQ(mgr_->settings(), *r);
  // The setting counts units of 1024 bytes: 100 * 1024 = 102400.
  EXPECT_EQ(limiter_->rate(), 102400u);
  EXPECT_EQ(i18n::current_language(), "de");
  EXPECT_EQ(tray_.rebuilds, 1);
  EXPECT_EQ(tray_.language_seen, "de");
  ASSERT_EQ(sink_->settings_events().size(), 1u);
  EXPECT_EQ(sink_->settings_events()[0], r->serialize());

  // A language setting that cannot be a code is cleaned to "auto".
  Settings unknown = *r;
  unknown.language = "d e";
  auto r2 = run(unknown);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->language, "auto");
  // Going from "de" to "auto" is a change of the language setting, so the menu is rebuilt a second
  // time.
  EXPECT_EQ(tray_.rebuilds, 2);

  // Nothing but the speed limit: no menu rebuild; a limit of 0 lifts the limit.
  Settings speed = *r2;
  speed.speed_limit_kbps = 0;
  ASSERT_TRUE(run(speed));
  EXPECT_EQ(tray_.rebuilds, 2);
  EXPECT_EQ(limiter_->rate(), 0u);
  // One event for each accepted call, including the one that changed only the speed limit.
  EXPECT_EQ(sink_->settings_events().size(), 3u);
  i18n::set_language("en");
}

// A failure keeps its key and values: a change of language shows it anew in the list the
// windows get (rows and progress windows read the same event), and on disk; a record of
// an older version, with its text alone, keeps that text.
TEST_F(ApplyTest, FailureReasonsFollowAChangeOfLanguage) {
  ts::TestServer server;
  ts::Resource gone;
  gone.status = 404;
  server.add("/gone", gone);
  manager::Item old;
  old.id = 50;
  old.url = "https://old.example/a.zip";
  old.dir = box_ / "Downloads";
  old.filename = "a.zip";
  old.status = manager::ItemStatus::Error;
  // Only the text is set, so there is nothing to translate it from later.
  old.error = "the server responded 403";
  initial_.language = "en";
  // One loaded record from before reasons were kept.
  make(initial_, {old});
  const auto fail = [&](std::string url) {
    manager::NewDownload d;
    d.url = std::move(url);
    d.dir = box_ / "Downloads";
    d.connections = 1;
    const std::uint64_t id = mgr_->add(std::move(d), false);
    mgr_->start(id, false);
    return id;
  };
  const std::uint64_t status = fail(server.url("/gone"));
  // A free port has no listener, so the connection is refused at once and the error names this
  // address.
  const std::string peer = "127.0.0.1:" + std::to_string(ts::free_loopback_port());
  const std::uint64_t refused = fail("http://" + peer + "/f.bin");
  // A job's end marks the list changed; the ticker publishes it.
  manager::TickerState ticker;
  ASSERT_TRUE(ts::wait_until(
      [&] {
        mgr_->tick(ticker);
        // Three entries: the loaded record from seed, the 404 and the refused connection.
        return sink_->errors().size() == 3;
      },
      30s));
  EXPECT_EQ(sink_->errors().at(status), "the server responded 404");
  EXPECT_EQ(sink_->errors().at(refused), "network: the server refused the connection (" + peer + ")");

  // A std::map iterates in key order, so "ar" is applied before "de". The Arabic text writes the
  // status with Arabic digits, while the address keeps its own.
  const std::map<std::string, std::map<std::uint64_t, std::string>> want = {
      {"de", {{status, "der Server antwortete mit 404"}, {refused, "Netzwerk: der Server hat die Verbindung abgelehnt (" + peer + ")"}}},
      {"ar", {{status, "ردّ الخادم بالرمز ٤٠٤"}, {refused, "الشبكة: رفض الخادم الاتصال (" + peer + ")"}}},
  };
  for (const auto& [language, texts] : want) {
    SCOPED_TRACE(language);
    Settings next = store_->get();
    next.language = language;
    ASSERT_TRUE(run(next));
    const auto errors = sink_->errors();
    EXPECT_EQ(errors.at(status), texts.at(status));
    EXPECT_EQ(errors.at(refused), texts.at(refused));
    EXPECT_EQ(errors.at(50), "the server responded 403");
    // The Manager's own item must agree with what the event told the windows.
    EXPECT_EQ(mgr_->find(status)->error, texts.at(status));
  }
  // The list on disk holds the reason, and reads back in the language of the moment.
  mgr_->save_and_wait();
  auto saved = manager::read_list(ts::read_whole_file(box_ / "config/ondrix/downloads.json"));
  ASSERT_TRUE(saved) << saved.error();
  // Set before repair_loaded, which writes the text again from the saved reason in the current
  // language.
  i18n::set_language("de");
  manager::repair_loaded(*saved, box_ / "data/ondrix/incomplete", "");
  for (const auto& item : *saved) {
    if (item.id == status) {
      EXPECT_EQ(item.error, "der Server antwortete mit 404");
    } else if (item.id == 50) {
      EXPECT_EQ(item.error, "the server responded 403");
    }
  }
  i18n::set_language("en");
}

TEST_F(ApplyTest, ARaisedParallelLimitStartsQueuedDownloadsAtOnce) {
  ts::TestServer server;
  // Slow answers keep the downloads running while the limit changes.
  ts::Resource slow = ts::Resource::random(1 << 20);
  // 1 MiB in pieces of 1024 bytes every 50 ms takes about 51 s, longer than either 30 s wait, so
  // no download ends early and frees a place.
  slow.drip_bytes = 1024;
  slow.drip_every = 50ms;
  slow.ranges = false;
  for (const char* path : {"/a", "/b", "/c"}) server.add(path, slow);
  make();
  for (const char* path : {"/a", "/b", "/c"}) {
    manager::NewDownload d;
    d.url = server.url(path);
    d.dir = box_ / "Downloads";
    d.connections = 1;
    mgr_->add(std::move(d), true);
  }
  mgr_->start_queue();
  ASSERT_TRUE(ts::wait_until([&] { return mgr_->running_count() == 1; }, 30s));

  Settings next = initial_;
  next.max_parallel = 3;
  // start_queue is not called again: apply alone must make the Manager fill the two new places.
  ASSERT_TRUE(run(next));
  EXPECT_TRUE(ts::wait_until([&] { return mgr_->running_count() == 3; }, 30s));

  // A smaller limit stops nothing.
  next.max_parallel = 1;
  ASSERT_TRUE(run(next));
  EXPECT_EQ(mgr_->running_count(), 3u);
}

TEST_F(ApplyTest, AutostartEntryFollowsTheSetting) {
  make();
  ApplyContext ctx = context();
  ctx.autostart = nullptr;  // the real XDG entry, inside the sandbox's config folder
  Settings on = initial_;
  on.start_with_windows = true;
  ASSERT_TRUE(apply(ctx, on));
  const auto entry = autostart::entry_path();
  EXPECT_EQ(entry, box_ / "config/autostart/ondrix.desktop");
  ASSERT_TRUE(std::filesystem::exists(entry));
  const auto program = autostart::program_path();
  ASSERT_TRUE(program);
  // The path is quoted, so a program folder with a space in its name still starts.
  EXPECT_NE(ts::read_whole_file(entry).find("Exec=\"" + program->string() + "\" --minimized\n"),
            std::string::npos);

  Settings off = on;
  off.start_with_windows = false;
  ASSERT_TRUE(apply(ctx, off));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ApplyTest, AutostartIsTouchedOnlyOnAChangeAndItsFailureRefusesEverything) {
  make();
  Settings on = initial_;
  on.start_with_windows = true;
  ASSERT_TRUE(run(on));
  ASSERT_TRUE(run(on));
  // The second call repeats the stored value, so set is not reached and the list keeps a single
  // entry.
  EXPECT_EQ(autostart_.calls, std::vector<bool>{true});

  autostart_.refuse = true;
  Settings off = on;
  off.start_with_windows = false;
  // Changed together with the refused entry, to show that the Manager does not get it either.
  off.max_parallel = 4;
  const std::string saved = file_text();
  auto r = run(off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(file_text(), saved);
  EXPECT_TRUE(store_->get().start_with_windows);
  EXPECT_EQ(mgr_->settings().max_parallel, 1);
  EXPECT_EQ(sink_->settings_events().size(), 2u);  // the two accepted calls only
}

TEST_F(ApplyTest, AFailedSaveChangesNothingAndPutsAutostartBack) {
  // settings.json's folder cannot be made: a file stands in its way.
  box_.write_file("config/ondrix", "not a folder");
  make();
  Settings next = initial_;
  next.start_with_windows = true;
  next.speed_limit_kbps = 50;
  auto r = run(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Could not save: ", 0), 0u) << r.error();
  // The entry is switched on before the save is tried; when the save fails, a second call restores
  // the old value.
  EXPECT_EQ(autostart_.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(store_->get(), initial_);
  EXPECT_EQ(limiter_->rate(), 0u);
  EXPECT_TRUE(sink_->settings_events().empty());
}

TEST_F(ApplyTest, OverlappingCallsDoNotLoseATypedPassword) {
  make();
  // Keeps the first apply inside set for up to 300 ms, which leaves time for the second one to
  // overlap if nothing holds it back.
  autostart_.hold_first = true;
  Settings with_password = initial_;
  with_password.start_with_windows = true;
  with_password.proxy.mode = "manual";
  with_password.proxy.host = "127.0.0.1";
  with_password.proxy.user = "u";
  with_password.proxy.password = "typed";
  // What a page sends when nobody typed a password. If this call read the store before the first
  // had saved, it would find no password to keep and would store an empty one.
  Settings without = with_password;
  without.proxy.password.reset();
  without.proxy.password_enc = "";

  std::thread first([&] { EXPECT_TRUE(run(with_password)); });
  // The second thread starts only once the first is known to be inside set; otherwise their order
  // would be left to chance.
  ASSERT_TRUE(ts::wait_until([&] {
    std::lock_guard lock(autostart_.mutex);
    return !autostart_.calls.empty();
  }));
  std::thread second([&] { EXPECT_TRUE(run(without)); });
  first.join();
  second.join();

  // In turn, the second call finds autostart already on and never reaches set. Overlapping, it
  // would still see the old value and call set during the wait.
  EXPECT_FALSE(autostart_.overlapped);
  auto u = proxy::manual_url(store_->get().proxy);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->password(), "typed");
  EXPECT_EQ(settings::load(store_->path()), store_->get());
  EXPECT_EQ(mgr_->settings(), store_->get());
}

}  // namespace
}  // namespace ondrix::settings
