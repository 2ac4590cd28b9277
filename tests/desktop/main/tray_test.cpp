/*
 * Checks the tray menu's texts and what choosing an entry does. Entry ids go straight to
 * on_tray_menu_event, and the effects are read from a real manager, recorded windows and recorded
 * events. The downloads come from a test server that stalls, so they keep running until an entry
 * stops them. The queue switch is checked as soon as the call returns, while jobs start and end on
 * the runtime and have to be waited for.
 */
#include "apps/desktop/main/tray.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/manager/manager_config.hpp"
#include "tests/support/recording_windows.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::main {
namespace {

using namespace std::chrono_literals;
using manager::ItemStatus;

TEST(TrayMenu, EightEntriesInTheLanguageOfTheMoment) {
  i18n::set_language("fr");
  // Pairs with an empty id and label stand between the groups. Building again after the language
  // change must give new texts, so labels cannot be kept from an earlier call.
  const std::vector<TrayEntry> fr{{"show", "Afficher Ondrix"},
                                  {"add", "Ajouter une adresse…"},
                                  {"", ""},
                                  {"start_queue", "Démarrer la file d'attente"},
                                  {"stop_queue", "Arrêter la file d'attente"},
                                  {"stop_all", "Arrêter tous les téléchargements"},
                                  {"", ""},
                                  {"quit", "Quitter Ondrix"}};
  EXPECT_EQ(build_tray_menu(), fr);
  i18n::set_language("en");
  const std::vector<TrayEntry> en{{"show", "Show Ondrix"},   {"add", "Add a URL…"},
                                  {"", ""},                  {"start_queue", "Start the queue"},
                                  {"stop_queue", "Stop the queue"}, {"stop_all", "Stop all downloads"},
                                  {"", ""},                  {"quit", "Quit Ondrix"}};
  EXPECT_EQ(build_tray_menu(), en);
}

// The lock lets a test poll has() while runtime threads emit. Payloads are dropped, since only the
// names are checked.
class Events : public manager::EventSink {
 public:
  void emit(std::string_view event, const std::string&) override {
    std::lock_guard lock(mutex);
    names.emplace_back(event);
  }
  bool has(std::string_view name) {
    std::lock_guard lock(mutex);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

class TrayDispatch : public ::testing::Test {
 protected:
  TrayDispatch() {
    testing::Resource slow;
    // 1 << 20 is 1,048,576 bytes, far beyond the 1000 at which the server stalls, so a download
    // cannot complete during a test.
    slow.body = std::string(1 << 20, 'x');
    slow.stall_after = 1000;  // sends a little, then holds: the job runs until told to stop
    server.add("/slow", slow);
    manager::Config c;
    c.downloads_path = box / "downloads.json";
    c.incomplete_dir = box / "incomplete";
    c.default_dir = box / "dl";
    c.tools_dir = box / "tools";
    c.http_client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
    c.settings.antivirus.scan = false;
    // Leaves room for the queued and the direct download to run side by side, which the queue test
    // requires.
    c.settings.max_parallel = 2;
    c.sink = events;
    c.executor = rt.executor();
    mgr = manager::Manager::create(std::move(c));
    target.manager = mgr;
    target.windows = windows;
    // A separate path from c.sink: open-add is looked for in window_events, queue-finished in
    // events.
    target.events = std::make_shared<events::Emitter>(window_events);
    target.executor = rt.executor();
    target.quit = [this] { ++quits; };
  }
  ~TrayDispatch() override {
    // Runs while the server and the runtime still exist, since members are destroyed only after
    // this body.
    manager::stop_and_close(*mgr);
  }
  std::uint64_t add(bool queued) {
    manager::NewDownload r;
    r.url = server.url("/slow");
    r.dir = box / "dl";
    r.connections = 1;
    return mgr->add(std::move(r), queued);
  }
  ItemStatus status(std::uint64_t id) { return mgr->find(id).value().status; }
  // Both conditions must hold in the same poll: the expected status is not enough while the job is
  // still running.
  bool settles(std::uint64_t id, ItemStatus s) {
    return testing::wait_until([&] { return status(id) == s && !mgr->is_running(id); }, 30s);
  }

  runtime::Runtime rt{2, 2};
  testing::Sandbox box{"ondrix-tray"};
  testing::TestServer server;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<testing::RecordingWindows> windows = std::make_shared<testing::RecordingWindows>();
  std::shared_ptr<testing::RecordingWindowEvents> window_events = std::make_shared<testing::RecordingWindowEvents>();
  std::shared_ptr<manager::Manager> mgr;
  TrayTarget target;
  int quits = 0;
};

TEST_F(TrayDispatch, WindowEntries) {
  on_tray_menu_event(target, "show");
  on_tray_menu_event(target, "add");
  on_tray_menu_event(target, "nonsense");
  on_tray_menu_event(target, "");
  using Call = testing::RecordingWindows::Call;
  // "show" and "add" each bring up the window, which makes two calls. The unknown id and the empty
  // one add none.
  EXPECT_EQ(windows->calls(), (std::vector<Call>{{"show"}, {"show"}}));
  EXPECT_EQ(window_events->lines(), std::vector<std::string>{"main open-add null"}) << "to window main only";
  EXPECT_EQ(quits, 0);
  on_tray_menu_event(target, "quit");
  EXPECT_EQ(quits, 1) << "the quit is started, not awaited";
}

TEST_F(TrayDispatch, QueueEntriesWorkOnTheLiveManager) {
  // The queue is off at this point, so this item waits while the direct one may start at once.
  const auto queued = add(true);
  const auto direct = add(false);
  EXPECT_EQ(status(queued), ItemStatus::Queued);
  on_tray_menu_event(target, "start_queue");
  EXPECT_TRUE(mgr->queue_on());
  ASSERT_TRUE(testing::wait_until([&] { return mgr->is_running(queued) && mgr->is_running(direct); }, 30s));

  on_tray_menu_event(target, "stop_queue");
  EXPECT_FALSE(mgr->queue_on());
  // Stopping the queue returns its item to Queued, so the next start picks it up again. "stop_all"
  // below leaves both items Paused instead.
  EXPECT_TRUE(settles(queued, ItemStatus::Queued)) << "back in the queue";
  EXPECT_TRUE(mgr->is_running(direct)) << "a download started by hand goes on";

  on_tray_menu_event(target, "start_queue");
  ASSERT_TRUE(testing::wait_until([&] { return mgr->is_running(queued); }, 30s));
  on_tray_menu_event(target, "stop_all");
  EXPECT_FALSE(mgr->queue_on());
  EXPECT_TRUE(settles(direct, ItemStatus::Paused));
  EXPECT_TRUE(settles(queued, ItemStatus::Paused));
  EXPECT_TRUE(windows->calls().empty());
}

TEST_F(TrayDispatch, StartingAnEmptyQueueEndsItAtOnce) {
  on_tray_menu_event(target, "start_queue");
  EXPECT_TRUE(testing::wait_until([&] { return events->has("queue-finished"); }, 10s));
  // Checked after the wait, because the end of the queue is only certain once its event has
  // arrived.
  EXPECT_FALSE(mgr->queue_on());
}

}  // namespace
}  // namespace ondrix::main
