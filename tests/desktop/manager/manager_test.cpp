// The download manager over real downloads from loopback servers. One file past the usual
// length: its cases share one sandboxed manager fixture and its helpers, and read as one
// table of the list's life (add, queue, pause, remove, restart, move, scan).
#include "apps/desktop/manager/manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/media/split_fixtures.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

// Every fsync of this test program is recorded by the path of its file, then done: a
// list written without one is lost to a power cut, which no test can cause.
// While `fsync_held` is set, the flush of the download list waits for its release (at
// most a minute): a slow disk.
namespace {
std::mutex synced_mutex;
std::vector<std::string> synced_paths;
std::condition_variable fsync_released;
bool fsync_held = false;
int fsync_waiting = 0;
}  // namespace

extern "C" int fsync(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n > 0) {
    std::unique_lock lock(synced_mutex);
    synced_paths.emplace_back(target, static_cast<std::size_t>(n));
    if (fsync_held && synced_paths.back().find("downloads.json") != std::string::npos) {
      ++fsync_waiting;
      fsync_released.wait_for(lock, std::chrono::minutes(1), [] { return !fsync_held; });
      --fsync_waiting;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ondrix::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Resource;
using testing::Sandbox;
using testing::TestServer;

struct SinkEvent {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class RecordingSink : public EventSink, public testing::Recorded<SinkEvent> {
 public:
  using Event = SinkEvent;
  void emit(std::string_view event, const std::string& payload) override {
    add({std::string(event), payload, std::chrono::steady_clock::now()});
  }
};

bool wait_for(const std::function<bool()>& pred) { return testing::wait_until(pred, 30s); }

// A window's side of the `downloads` events: the removed ids go, a known id's record
// replaces it, a new id goes to the end.
void apply_changes(std::vector<Item>& mirror, const std::string& payload) {
  auto changes = json::parse_strict(payload);
  ASSERT_TRUE(changes) << payload;
  for (const auto& id : (*changes)["removed"])
    std::erase_if(mirror, [&](const Item& i) { return i.id == id.get<std::uint64_t>(); });
  for (const auto& record : (*changes)["changed"]) {
    auto item = Item::deserialize(record);
    ASSERT_TRUE(item) << item.error();
    auto at =
        std::find_if(mirror.begin(), mirror.end(), [&](const Item& i) { return i.id == item->id; });
    if (at != mirror.end()) {
      *at = std::move(*item);
    } else {
      mirror.push_back(std::move(*item));
    }
  }
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // A permissive mask, so that the mode checks see what the manager asks for, not the mask.
    ::umask(022);
    i18n::set_language("en");
    settings.antivirus.scan = false;
    settings.max_parallel = 3;
    scan_options.search_path = (box / "bin").native();
    scan_options.clamd_config = box / "no-clamd.conf";
    scan_options.watch_cycles = 2;
    scan_options.watch_period = 10ms;
    box.make_dir("bin");
    downloads = box.make_dir("Downloads");
  }

  void TearDown() override {
    if (!mgr) return;
    mgr->stop_all();
    EXPECT_TRUE(wait_for([&] { return mgr->running_count() == 0; }));
    mgr->close();
    EXPECT_TRUE(wait_for([&] { return mgr->tasks_alive() == 0; })) << "tasks still alive";
    mgr.reset();
  }

  Config config(std::vector<Item> items = {}) {
    Config c;
    c.downloads_path = box / "roaming/downloads.json";
    c.incomplete_dir = box / "local/incomplete";
    c.default_dir = downloads;
    c.tools_dir = box / "local/tools";
    c.limiter = limiter;
    c.items = std::move(items);
    c.http_client = client;
    c.settings = settings;
    c.sink = sink;
    c.executor = rt.executor();
    c.scan_options = scan_options;
    c.on_job_released = on_released;
    c.on_save_copied = on_save_copied;
    c.on_start_checked = on_start_checked;
    return c;
  }
  void make(std::vector<Item> items = {}) { mgr = Manager::create(config(std::move(items))); }
  // The program's start-up over the sandbox's roaming and local folders.
  main::ManagerSetup program_setup() {
    main::ManagerSetup setup;
    setup.executor = rt.executor();
    setup.settings = settings;
    setup.sink = sink;
    setup.client = client;
    setup.roaming_dir = box / "roaming";
    setup.local_dir = box / "local";
    setup.scan_options = scan_options;
    return setup;
  }

  NewDownload request(std::string_view path) {
    NewDownload r;
    r.url = server.url(path);
    r.dir = downloads;
    r.connections = 4;
    return r;
  }
  Item item(std::uint64_t id) {
    auto i = mgr->find(id);
    EXPECT_TRUE(i) << "no item " << id;
    return i.value_or(Item{});
  }
  bool status_is(std::uint64_t id, ItemStatus s) {
    auto i = mgr->find(id);
    return i && i->status == s;
  }
  bool settled(std::uint64_t id, ItemStatus s) {
    return wait_for([&] { return status_is(id, s) && !mgr->is_running(id); });
  }
  // A stand-in ClamAV that answers every scan with `code`.
  void scanner_exits(int code) {
    box.write_file("bin/clamscan", "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    fs::permissions(box / "bin/clamscan", fs::perms::owner_all);
  }
  // A manager that scans .bin files with a scanner that flags every one; /t.bin serves
  // "payload".
  void make_flagging_bin_files() {
    settings.antivirus.scan = true;
    settings.antivirus.extensions = "bin";
    scanner_exits(1);
    Resource r;
    r.body = "payload";
    server.add("/t.bin", r);
    make();
  }
  bool scan_reaches(std::uint64_t id, std::string_view state) {
    return wait_for([&] {
      auto i = mgr->find(id);
      return i && i->scan && i->scan->state == state;
    });
  }
  // The end of a job task: out of the running table and its events sent.
  void wait_idle() {
    ASSERT_TRUE(wait_for([&] { return mgr->running_count() == 0 && mgr->tasks_alive() == 0; }));
  }
  void co_remove(std::vector<std::uint64_t> ids, bool delete_file) {
    asio::co_spawn(rt.executor(), mgr->remove(std::move(ids), delete_file), asio::use_future).get();
  }
  // Every task but the one of `id` has ended.
  void wait_idle_except(std::uint64_t id) {
    ASSERT_TRUE(wait_for([&] { return mgr->running_count() == 1 && mgr->is_running(id) && mgr->tasks_alive() == 1; }));
  }
  Item queued_item(std::uint64_t id, std::uint64_t added, const std::string& path) {
    Item i;
    i.id = id;
    i.url = server.url(path);
    i.dir = downloads;
    i.filename = "f" + std::to_string(id);
    i.status = ItemStatus::Queued;
    i.added = added;
    i.max_connections = 1;
    i.work_dir = box / "local/incomplete" / std::to_string(id);
    return i;
  }

  runtime::Runtime rt{4, 4};
  Sandbox box{"ondrix-mgr"};
  TestServer server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<httpclient::Client> client =
      std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  std::shared_ptr<limiter::Limiter> limiter = std::make_shared<limiter::Limiter>(0);
  settings::Settings settings;
  antivirus::Options scan_options;
  std::function<void(std::uint64_t)> on_released;
  std::function<void()> on_save_copied;
  std::function<void(std::uint64_t)> on_start_checked;
  fs::path downloads;
  std::shared_ptr<Manager> mgr;
  std::atomic<bool> resumed_once_{false};
};

Resource stalled() {
  Resource r;
  r.stall_head = true;
  return r;
}

// --- pure rules ---

TEST(ManagerRules, HeaderMapKeepsOnlyUsablePairs) {
  const HeaderPairs pairs{{"Cookie", "a=1"}, {"Bad Name", "x"}, {"Referer", "https://h/é"}, {"cookie", "b=2"},
                          {"X-Tab", "a\tb"}, {"X-Ctl", "a\r\nInjected: 1"}, {"", "v"}};
  const download::HeaderMap expected{{"cookie", "a=1"}, {"cookie", "b=2"}, {"x-tab", "a\tb"}};
  EXPECT_EQ(header_map(pairs), expected);
}

TEST(ManagerRules, NameFromAddress) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://h.test/dir/file.zip?x=/y#z/w", "file.zip"},
      {"https://h.test/dir/", "dir"},
      {"https://h.test", "h.test"},
      {"///", "download"},
      {"https://h.test/a%20b.txt", "a%20b.txt"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(name_from_url(url), name) << url;
}

TEST(ManagerRules, SpeedIsSampledAndSmoothed) {
  SpeedMeter m;
  const auto t0 = SpeedMeter::Clock::time_point{} + 100s;
  EXPECT_EQ(m.sample(t0, 0), 0);
  EXPECT_EQ(m.sample(t0 + 1s, 1000000), 1000000);
  EXPECT_EQ(m.sample(t0 + 1400ms, 9000000), 1000000) << "below 500 ms: unchanged";
  EXPECT_DOUBLE_EQ(m.sample(t0 + 2s, 3000000), 0.7 * 1000000 + 0.3 * 2000000);
  EXPECT_DOUBLE_EQ(m.sample(t0 + 3s, 1000), 0.7 * 1300000) << "a smaller count is a rate of 0";
}

// --- adding, the queue, stops ---

TEST_F(ManagerTest, AddBuildsTheItem) {
  settings.max_parallel = 1;
  server.add("/s", stalled());
  make();
  struct Case {
    std::optional<std::string> filename;
    std::uint8_t connections;
    std::string name;
    std::optional<std::string> override_name;
    std::uint8_t max_connections;
  };
  const std::vector<Case> cases{{"   ", 0, "s", std::nullopt, 1},
                                {" my:file.bin", 200, " my_file.bin", " my:file.bin", 32},
                                {std::nullopt, 16, "s", std::nullopt, 16}};
  for (const auto& c : cases) {
    auto r = request("/s?q=1");
    r.filename = c.filename;
    r.connections = c.connections;
    const auto id = mgr->add(r, true);  // the queue is off: it stays queued
    const Item i = item(id);
    EXPECT_EQ(i.filename, c.name);
    EXPECT_EQ(i.filename_override, c.override_name);
    EXPECT_EQ(i.max_connections, c.max_connections);
    EXPECT_EQ(i.status, ItemStatus::Queued);
    EXPECT_EQ(i.work_dir, box / "local/incomplete" / std::to_string(id));
    EXPECT_FALSE(mgr->is_running(id));
  }
  const auto now = mgr->add(request("/s"), false);
  EXPECT_TRUE(mgr->is_running(now)) << "added without the queue: starts at once";
  EXPECT_EQ(item(now).status, ItemStatus::Downloading);
}

TEST_F(ManagerTest, QueueRunsUpToTheLimitThenFinishesOnce) {
  settings.max_parallel = 1;
  for (int i = 1; i <= 3; ++i) server.add("/q" + std::to_string(i), Resource::random(20000, i));
  make();
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= 3; ++i) ids.push_back(mgr->add(request("/q" + std::to_string(i)), true));
  std::size_t most_running = 0;
  on_released = nullptr;
  mgr->start_queue();
  ASSERT_TRUE(wait_for([&] {
    most_running = std::max(most_running, mgr->running_count());
    return !mgr->queue_on() && mgr->running_count() == 0;
  }));
  for (auto id : ids) EXPECT_TRUE(status_is(id, ItemStatus::Completed));
  EXPECT_LE(most_running, 1u);
  // Started one after the other, in the order they were added.
  const auto log = server.requests();
  std::vector<std::string> first_seen;
  for (const auto& r : log)
    if (std::find(first_seen.begin(), first_seen.end(), r.path) == first_seen.end()) first_seen.push_back(r.path);
  EXPECT_EQ(first_seen, (std::vector<std::string>{"/q1", "/q2", "/q3"}));
  wait_idle();
  EXPECT_EQ(sink->named("queue-finished").size(), 1u);
  EXPECT_EQ(sink->named("queue-finished")[0].payload, "null");
  EXPECT_EQ(sink->named("download-finished").size(), 3u);
}

// However a download is started, at most `max_running` jobs run: the rest wait their turn
// as queued, first come first served, and start as others end; a pause takes a waiting
// one out of the line, a stop of the queue its own, a stop of all every one.
TEST_F(ManagerTest, RunningBoundHoldsEveryStartAndTheRestWaitTheirTurn) {
  Resource held = Resource::random(1 << 20, 9);
  held.ranges = false;
  held.accept_ranges = false;
  held.stall_after = 100;
  server.add("/held", held);
  settings.max_parallel = 2;
  Config c = config();
  c.max_running = 3;
  mgr = Manager::create(std::move(c));
  std::vector<NewDownload> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(request("/held?n=" + std::to_string(i)));
  const std::vector<std::uint64_t> ids = mgr->add_all(std::move(batch), false);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(mgr->running_count(), 3u);
  EXPECT_EQ(mgr->waiting_count(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(item(ids[i]).status, ItemStatus::Downloading) << i;
  for (int i = 3; i < 5; ++i)
    EXPECT_EQ(item(ids[i]).status, ItemStatus::Queued) << "shown as waiting";
  ASSERT_TRUE(wait_for([&] { return server.open_connections() == 3; }));
  mgr->start(ids[4], false);  // a resume of a waiting one keeps its place
  EXPECT_EQ(mgr->waiting_count(), 2u);

  // The queue's starts wait behind them, and hold their queue slots meanwhile.
  const std::uint64_t q1 = mgr->add(request("/held?q=1"), true);
  const std::uint64_t q2 = mgr->add(request("/held?q=2"), true);
  const std::uint64_t q3 = mgr->add(request("/held?q=3"), true);
  mgr->start_queue();
  EXPECT_EQ(mgr->running_count(), 3u);
  EXPECT_EQ(mgr->waiting_count(), 4u) << "two queue slots taken, the third queued item not asked";
  EXPECT_TRUE(mgr->queue_on());

  // A pause takes a waiting one out of the line; a stopped job hands its slot to the next.
  EXPECT_TRUE(mgr->pause(ids[3]));
  EXPECT_EQ(item(ids[3]).status, ItemStatus::Paused);
  ASSERT_TRUE(mgr->pause(ids[0]));
  ASSERT_TRUE(wait_for([&] { return mgr->is_running(ids[4]); }))
      << "the oldest start still waiting";
  EXPECT_EQ(mgr->running_count(), 3u);
  EXPECT_FALSE(mgr->is_running(q1));
  EXPECT_EQ(mgr->waiting_count(), 2u);

  mgr->stop_queue();
  EXPECT_EQ(mgr->waiting_count(), 0u);
  for (const auto q : {q1, q2, q3}) EXPECT_EQ(item(q).status, ItemStatus::Queued);
  mgr->stop_all();
  ASSERT_TRUE(wait_for([&] { return mgr->running_count() == 0; }));
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(wait_for([&] { return item(ids[i]).status == ItemStatus::Paused; })) << i;
  EXPECT_LE(server.request_count("/held"), 4u) << "one request per job that ran";
}

TEST_F(ManagerTest, LimitCountsQueueJobsOnlyAndStopsRespectTheirOwners) {
  server.add("/s", stalled());
  // added: 20, 30, 40, 40, 50, 60, 70 over ids chosen out of order.
  make({queued_item(1, 50, "/s"), queued_item(2, 40, "/s"), queued_item(3, 40, "/s"), queued_item(4, 30, "/s"),
        queued_item(5, 60, "/s"), queued_item(6, 70, "/s"), queued_item(7, 20, "/s")});
  mgr->set_max_parallel(2);
  mgr->start_queue();
  EXPECT_TRUE(mgr->is_running(7) && mgr->is_running(4));
  EXPECT_EQ(mgr->running_count(), 2u);
  mgr->start(1, false);  // a resume runs beside the queue's slots
  mgr->set_max_parallel(3);
  mgr->advance_queue();
  EXPECT_EQ(mgr->running_count(), 4u);
  EXPECT_TRUE(mgr->is_running(2)) << "smallest added, then the smaller id";
  EXPECT_FALSE(mgr->is_running(3));

  mgr->stop_queue();
  for (std::uint64_t id : {7, 4, 2}) EXPECT_TRUE(settled(id, ItemStatus::Queued)) << id;
  EXPECT_TRUE(mgr->is_running(1)) << "started without the queue: keeps running";
  EXPECT_EQ(item(1).status, ItemStatus::Downloading);
  EXPECT_FALSE(mgr->queue_on());

  mgr->stop_all();
  EXPECT_TRUE(settled(1, ItemStatus::Paused));
  // Stopped before the server answered: no file was chosen, the names stay.
  EXPECT_EQ(item(1).filename, "f1");
  EXPECT_EQ(item(7).filename, "f7");
  for (std::uint64_t id : {3, 5, 6}) EXPECT_EQ(item(id).status, ItemStatus::Queued);
  wait_idle();
  EXPECT_TRUE(sink->named("download-finished").empty()) << "stopped jobs are not finished";
}

// A download resumed by the user while its queue-stopped job winds down keeps running.
TEST_F(ManagerTest, ResumeDuringTheEndOfAQueueJobKeepsItsStatus) {
  server.add("/s", stalled());
  on_released = [this](std::uint64_t id) {
    if (!resumed_once_.exchange(true)) mgr->start(id, false);
  };
  make({queued_item(1, 1, "/s")});
  mgr->start_queue();
  ASSERT_TRUE(mgr->is_running(1));
  mgr->stop_queue();
  ASSERT_TRUE(wait_for([&] { return resumed_once_.load() && mgr->is_running(1); }));
  EXPECT_EQ(item(1).status, ItemStatus::Downloading);
  EXPECT_TRUE(mgr->is_running(1));
}

TEST_F(ManagerTest, StartIgnoresCompletedAndRunningItems) {
  server.add("/s", stalled());
  Item done = queued_item(1, 1, "/s");
  done.status = ItemStatus::Completed;
  make({done, queued_item(2, 1, "/s")});
  mgr->start(1, false);
  EXPECT_FALSE(mgr->is_running(1));
  EXPECT_EQ(item(1).status, ItemStatus::Completed);
  mgr->start(2, false);
  mgr->start(2, true);
  EXPECT_EQ(mgr->running_count(), 1u);
  mgr->start(99, false);
  EXPECT_EQ(mgr->running_count(), 1u);
}

// --- a download end to end ---

TEST_F(ManagerTest, FinishedFileGoesToItsCategoryFolderUnderAFreeName) {
  const std::string body = testing::random_bytes(300000, 3);
  Resource r;
  r.body = body;
  server.add("/media/song.mp3", r);
  settings.category_folders = true;
  settings.download_dir = (box / "base").native();
  box.write_file("base/Music/song.mp3", "older song");
  make();
  auto req = request("/media/song.mp3?sig=1");
  req.auto_dir = true;
  req.headers = {{"Referer", "https://user:pw@site.test/page?x=1"}};
  const auto id = mgr->add(req, false);
  ASSERT_TRUE(settled(id, ItemStatus::Completed));
  wait_idle();
  const Item i = item(id);
  const fs::path expected = box / "base/Music/song (1).mp3";
  EXPECT_EQ(i.path, expected);
  EXPECT_EQ(i.filename, "song (1).mp3");
  EXPECT_EQ(i.dir, box / "base/Music");
  EXPECT_EQ(i.size, body.size());
  EXPECT_EQ(i.downloaded, body.size());
  EXPECT_EQ(i.speed, 0);
  EXPECT_TRUE(i.headers.empty());
  EXPECT_EQ(testing::read_whole_file(expected), body);
  EXPECT_EQ(box.read_file("base/Music/song.mp3"), "older song");
  EXPECT_FALSE(fs::exists(box / "local/incomplete" / std::to_string(id))) << "work folder removed";
  struct stat st {};
  ASSERT_EQ(::stat((box / "local/incomplete").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "work folders are private";

  char zone[512];
  const ssize_t n = ::getxattr(expected.c_str(), "user.Zone.Identifier", zone, sizeof zone);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(zone, static_cast<std::size_t>(n)),
            "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://site.test/page\r\nHostUrl=" +
                server.url("/media/song.mp3") + "\r\n");

  const auto finished = sink->named("download-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload,
            "{\"filename\":\"song (1).mp3\",\"id\":" + std::to_string(id) + ",\"status\":\"completed\"}");
  // The list went out and was saved with the finished item.
  auto saved = read_list(box.read_file("roaming/downloads.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().status, ItemStatus::Completed);
  // The job's end is the ticker's to publish.
  TickerState ticker;
  mgr->tick(ticker);
  EXPECT_FALSE(sink->named("downloads").empty());
}

TEST_F(ManagerTest, FailedDownloadEndsInErrorWithItsText) {
  make();
  const auto id = mgr->add(request("/missing"), false);
  ASSERT_TRUE(settled(id, ItemStatus::Error));
  wait_idle();
  EXPECT_EQ(item(id).error, "the server responded 404");
  const auto finished = sink->named("download-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].payload.find("\"status\":\"error\""), std::string::npos);
}

TEST_F(ManagerTest, MediaKindsWithoutPipelineEndInError) {
  make();
  struct Case {
    ItemKind kind;
    std::optional<std::string> audio;
    std::string error;
  };
  const std::vector<Case> cases{{ItemKind::Split, std::nullopt, "audio track missing"}};
  for (const auto& c : cases) {
    auto r = request("/never");
    r.kind = c.kind;
    r.audio_url = c.audio;
    const auto id = mgr->add(r, false);
    EXPECT_TRUE(settled(id, ItemStatus::Error));
    EXPECT_EQ(item(id).error, c.error);
    EXPECT_EQ(item(id).kind, c.kind);
  }
  EXPECT_EQ(server.request_count("/never"), 0u);
}

TEST_F(ManagerTest, HlsItemCompletesIntoItsFolder) {
  server.add("/show/index.m3u8",
             Resource{.body = "#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXTINF:1,\nc.ts\n#EXT-X-ENDLIST\n"});
  server.add("/show/a.ts", Resource{.body = "first "});
  server.add("/show/b.ts", Resource{.body = "second "});
  server.add("/show/c.ts", Resource{.body = "third"});
  make();
  auto r = request("/show/index.m3u8");
  r.kind = ItemKind::Hls;
  const auto id = mgr->add(r, false);
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  wait_idle();
  const Item done = item(id);
  EXPECT_EQ(done.filename, "show.ts");
  EXPECT_EQ(done.path, downloads / "show.ts");
  EXPECT_EQ(box.read_file("Downloads/show.ts"), "first second third");
  EXPECT_EQ(done.size, 18u);
  EXPECT_EQ(done.downloaded, 18u);
  EXPECT_FALSE(fs::exists(box / "local/incomplete" / std::to_string(id)));
}

// Picture and sound of one item end as one merged file in its folder, the work folder gone.
TEST_F(ManagerTest, SplitItemMergesIntoOneFileInItsFolder) {
  const fs::path media = testing::split_media::files();
  server.add("/p.mp4", Resource{.body = testing::read_whole_file(media / "picture.mp4")});
  server.add("/s.m4a", Resource{.body = testing::read_whole_file(media / "sound.m4a")});
  make();
  auto r = request("/p.mp4");
  r.kind = ItemKind::Split;
  r.audio_url = server.url("/s.m4a");
  r.filename = "Clip.webm";
  r.headers = {{"Cookie", "k=v"}};
  const auto id = mgr->add(r, false);
  ASSERT_TRUE(settled(id, ItemStatus::Completed)) << item(id).error.value_or("");
  wait_idle();
  const Item done = item(id);
  EXPECT_EQ(done.filename, "Clip.mp4");
  EXPECT_EQ(done.path, downloads / "Clip.mp4");
  const auto streams = testing::split_media::probe(downloads / "Clip.mp4");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[1].type, "audio");
  EXPECT_EQ(server.requests("/s.m4a").at(0).header("Cookie"), "k=v");
  EXPECT_FALSE(fs::exists(box / "local/incomplete" / std::to_string(id)));
}

// The file was complete but its folder cannot be made: the error keeps the file in the
// work folder, and a removal without "delete files" never deletes it.
TEST_F(ManagerTest, CompleteFileThatCouldNotBeMovedSurvivesItsRemoval) {
  Resource r;
  r.body = "complete data";
  server.add("/f.bin", r);
  box.write_file("blocker", "a file where a folder should be");
  make();
  auto req = request("/f.bin");
  req.dir = box / "blocker/sub";
  const auto id = mgr->add(req, false);
  ASSERT_TRUE(settled(id, ItemStatus::Error));
  wait_idle();
  EXPECT_EQ(item(id).error->rfind("download complete, but it could not be moved to ", 0), 0u) << *item(id).error;
  const fs::path kept = box / "local/incomplete" / std::to_string(id) / "f.bin";
  ASSERT_EQ(box.read_file(kept), "complete data");

  // Its folder still cannot be made: the file stays where it is.
  co_remove({id}, false);
  EXPECT_FALSE(mgr->find(id));
  EXPECT_EQ(box.read_file(kept), "complete data");

  // With a folder that can take it, the file goes there.
  Item later = queued_item(5, 1, "/f.bin");
  later.status = ItemStatus::Error;
  later.filename = "g.bin";
  box.write_file("local/incomplete/5/g.bin", "also complete");
  box.write_file("local/incomplete/5/g.bin.part", "");
  mgr.reset();
  make({later});
  co_remove({5}, false);
  EXPECT_EQ(box.read_file("Downloads/g.bin"), "also complete");
  EXPECT_FALSE(fs::exists(box / "local/incomplete/5"));
}

// The target folder's disk is full: the copy between volumes fails, and the complete
// file stays in the work folder with no partial copy left in the target.
TEST_F(ManagerTest, MoveIntoAFullTargetFolderKeepsTheCompleteFile) {
  testing::SmallDisk disk(box.make_dir("small"), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.why_not();
  const std::string body = testing::random_bytes(2 << 20, 47);
  Resource r;
  r.body = body;
  server.add("/big.bin", r);
  make();
  auto req = request("/big.bin");
  req.dir = disk.path();
  const auto id = mgr->add(req, false);
  ASSERT_TRUE(settled(id, ItemStatus::Error));
  wait_idle();
  const std::string shown = item(id).error.value_or("");
  EXPECT_EQ(shown.rfind("download complete, but it could not be moved to ", 0), 0u) << shown;
  EXPECT_NE(shown.find(std::strerror(ENOSPC)), std::string::npos) << shown;
  const fs::path kept = box / "local/incomplete" / std::to_string(id) / "big.bin";
  EXPECT_TRUE(box.read_file(kept) == body) << "the complete file was lost";
  for (const auto& e : fs::directory_iterator(disk.path())) ADD_FAILURE() << "left in the full folder: " << e.path();
}

// A shared download folder (0777) that another account swaps for a link to one of the
// user's folders after the item was added, while it downloads: the move never follows that
// link, neither for the item's own folder nor for a category folder; the complete file is
// kept in the work folder and the user's folder gets nothing.
TEST_F(ManagerTest, AFolderSwappedForAnotherAccountsLinkNeverReceivesTheFile) {
  if (auto why = testing::no_other_account()) GTEST_SKIP() << *why;
  ASSERT_EQ(::chmod(box.path().c_str(), 0755), 0);
  const fs::path shared = box.make_dir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fs::path autostart = box.make_dir("config/autostart");
  Resource r = Resource::random(1 << 20, 61);
  r.drip_bytes = 64 * 1024;
  r.drip_every = 50ms;
  server.add("/evil.desktop", r);
  server.add("/media/song.mp3", r);
  settings.category_folders = true;
  settings.download_dir = shared.native();
  make();
  struct Case {
    const char* name;
    const char* path;
    bool auto_dir;
    const char* swapped;  // the folder the other account replaces, inside `shared`
  };
  const Case cases[] = {{"the item's folder", "/evil.desktop", false, "dl"},
                        {"a category folder", "/media/song.mp3", true, "Music"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = box.make_dir(fs::path("shared") / c.swapped);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    auto req = request(c.path);
    req.dir = folder;
    req.auto_dir = c.auto_dir;
    const auto id = mgr->add(req, false);
    ASSERT_TRUE(wait_for([&] { return item(id).downloaded > 0; }));
    const std::string from = folder.string();
    const std::string gone = from + "-gone";
    const std::string to = autostart.string();
    ASSERT_TRUE(testing::as_other_account(
        [&] { return ::rename(from.c_str(), gone.c_str()) == 0 && ::symlink(to.c_str(), from.c_str()) == 0; }));
    ASSERT_TRUE(settled(id, ItemStatus::Error)) << "status " << static_cast<int>(item(id).status);
    wait_idle();
    EXPECT_TRUE(fs::is_empty(autostart)) << "the file went through the link";
    EXPECT_TRUE(fs::is_empty(gone));
    const fs::path kept = box / "local/incomplete" / std::to_string(id) / fs::path(c.path).filename();
    EXPECT_TRUE(testing::read_whole_file(kept) == r.body) << "the complete file was lost";
  }
}

// --- pause and resume of a segmented download ---

TEST_F(ManagerTest, PausedSegmentedDownloadResumesFromItsPositions) {
  const std::string body = testing::random_bytes(6 << 20, 9);
  Resource r;
  r.body = body;
  r.etag = "\"v1\"";
  server.add("/big.bin", r);
  limiter->set_rate(1 << 20);
  make();
  const auto id = mgr->add(request("/big.bin"), false);
  ASSERT_TRUE(wait_for([&] { return item(id).downloaded >= (1u << 20); }));
  ASSERT_TRUE(mgr->pause(id));
  ASSERT_TRUE(settled(id, ItemStatus::Paused));
  const Item paused = item(id);
  const fs::path work = box / "local/incomplete" / std::to_string(id);
  EXPECT_TRUE(fs::exists(work / "big.bin.part"));
  EXPECT_TRUE(fs::exists(work / "big.bin.ondrix.json"));
  EXPECT_EQ(paused.filename, "big.bin");
  EXPECT_EQ(paused.speed, 0);
  EXPECT_EQ(paused.connections, 0);
  EXPECT_EQ(paused.resumable, true);
  ASSERT_FALSE(paused.segments.empty());
  EXPECT_LT(paused.downloaded, body.size());
  // The item shows the positions that the state file keeps, not those of an earlier tick.
  const auto saved = state::parse(testing::read_whole_file(work / "big.bin.ondrix.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(segments::sorted(saved->segments), paused.segments);

  const std::size_t before = server.range_log("/big.bin").size();
  limiter->set_rate(0);
  mgr->start(id, false);
  ASSERT_TRUE(settled(id, ItemStatus::Completed));
  EXPECT_EQ(testing::read_whole_file(downloads / "big.bin"), body);
  const auto ranges = server.range_log("/big.bin");
  std::set<std::string> after(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end());
  for (const auto& s : paused.segments) {
    if (s.pos < s.end && s.pos > s.start) {
      // Open or closed, the range starts where the segment stopped.
      const std::string from = "bytes=" + std::to_string(s.pos) + "-";
      EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const std::string& asked) { return asked.starts_with(from); }))
          << "segment resumed at " << s.pos;
    }
  }
}

// Without ranges a pause drops the partial file: the item starts over from nothing, and
// must say so rather than keep the bytes and the percentage of the run that is gone.
TEST_F(ManagerTest, PausedDownloadWithoutRangesShowsNoProgressOfItsDroppedFile) {
  Resource r = Resource::random(4 << 20, 5);
  r.ranges = false;
  r.accept_ranges = false;
  server.add("/whole.bin", r);
  limiter->set_rate(1 << 20);
  make();
  const auto id = mgr->add(request("/whole.bin"), false);
  ASSERT_TRUE(wait_for([&] { return item(id).downloaded >= (256u << 10); }));
  ASSERT_TRUE(mgr->pause(id));
  ASSERT_TRUE(settled(id, ItemStatus::Paused));
  const Item paused = item(id);
  EXPECT_FALSE(fs::exists(box / "local/incomplete" / std::to_string(id) / "whole.bin.part"));
  EXPECT_EQ(paused.downloaded, 0u);
  EXPECT_TRUE(paused.segments.empty());
  EXPECT_EQ(paused.size, std::optional<std::uint64_t>(4u << 20)) << "the size stays known";
  limiter->set_rate(0);
}

// --- rename ---

TEST_F(ManagerTest, RenameAStoppedDownloadWithItsSideFiles) {
  Item p = queued_item(1, 1, "/s");
  p.status = ItemStatus::Paused;
  p.filename = "video.mp4";
  const fs::path work = box / "local/incomplete/1";
  box.write_file(work / "video.mp4.part", "part");
  box.write_file(work / "video.mp4.ondrix.json", "{}");
  box.make_dir(work / "video.mp4.ondrix-hls");
  Item done = queued_item(2, 1, "/s");
  done.status = ItemStatus::Completed;
  done.filename = "a.txt";
  done.path = box.write_file("Downloads/a.txt", "A");
  box.write_file("Downloads/taken.txt", "T");
  server.add("/s", stalled());
  make({p, done, queued_item(3, 1, "/s")});

  auto rename = [&](std::uint64_t id, std::string name) {
    return asio::co_spawn(
               rt.executor(),
               [](std::shared_ptr<Manager> m, std::uint64_t i, std::string n) -> asio::awaitable<std::string> {
                 auto r = co_await m->rename(i, std::move(n));
                 co_return r ? std::string("ok") : r.error();
               }(mgr, id, std::move(name)),
               asio::use_future)
        .get();
  };
  EXPECT_EQ(rename(1, "  holiday "), "ok");
  EXPECT_EQ(item(1).filename, "holiday.mp4");
  EXPECT_EQ(item(1).filename_override, "holiday.mp4");
  EXPECT_EQ(box.read_file(work / "holiday.mp4.part"), "part");
  EXPECT_TRUE(fs::exists(work / "holiday.mp4.ondrix.json"));
  EXPECT_TRUE(fs::is_directory(work / "holiday.mp4.ondrix-hls"));
  EXPECT_FALSE(fs::exists(work / "video.mp4.part"));
  EXPECT_EQ(rename(1, "   "), "ok");
  EXPECT_EQ(item(1).filename, "holiday.mp4") << "blank: unchanged";

  EXPECT_EQ(rename(2, "taken"), "“taken.txt” already exists in this folder.");
  EXPECT_EQ(box.read_file("Downloads/a.txt"), "A");
  EXPECT_EQ(box.read_file("Downloads/taken.txt"), "T");
  EXPECT_EQ(rename(2, "b:c"), "ok");
  EXPECT_EQ(item(2).path, downloads / "b_c.txt");
  EXPECT_EQ(box.read_file("Downloads/b_c.txt"), "A");

  mgr->start(3, false);
  EXPECT_EQ(rename(3, "x"), "Stop the download before renaming it.");
  EXPECT_EQ(rename(42, "x"), "Download not found");
  ASSERT_TRUE(wait_for([&] { return mgr->save_idle(); }));  // the rename's save
  auto saved = read_list(box.read_file("roaming/downloads.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[1].filename, "b_c.txt");
}

// --- removal ---

TEST_F(ManagerTest, RemoveRunningAndFinishedDownloads) {
  server.add("/s", stalled());
  Resource small;
  small.body = "done";
  server.add("/done.txt", small);
  make();
  const auto done = mgr->add(request("/done.txt"), false);
  ASSERT_TRUE(settled(done, ItemStatus::Completed));
  const auto keep_done = mgr->add(request("/done.txt"), false);
  ASSERT_TRUE(settled(keep_done, ItemStatus::Completed));
  const fs::path kept_path = *item(keep_done).path;
  const fs::path deleted_path = *item(done).path;
  const auto running = mgr->add(request("/s"), false);
  const fs::path work = box / "local/incomplete" / std::to_string(running);
  ASSERT_TRUE(wait_for([&] { return fs::exists(work); }));
  // A running download's work folder holds only unfinished data: it goes with the
  // download whatever the flag says.
  const auto running_kept_flag = mgr->add(request("/s"), false);
  const fs::path work_kept_flag = box / "local/incomplete" / std::to_string(running_kept_flag);
  ASSERT_TRUE(wait_for([&] { return fs::exists(work_kept_flag); }));
  ASSERT_TRUE(wait_for([&] {
    return mgr->running_count() == 2 && mgr->is_running(running) && mgr->is_running(running_kept_flag) &&
           mgr->tasks_alive() == 2;
  }));
  sink->clear();

  co_remove({running, done, done, 777}, true);
  co_remove({keep_done, running_kept_flag}, false);
  EXPECT_FALSE(fs::exists(deleted_path));
  EXPECT_TRUE(fs::exists(kept_path)) << "no \"delete files\": the finished file stays";
  ASSERT_TRUE(wait_for([&] { return !mgr->find(running) && !fs::exists(work); }));
  ASSERT_TRUE(wait_for([&] { return !mgr->find(running_kept_flag) && !fs::exists(work_kept_flag); }));
  EXPECT_TRUE(mgr->list().empty());
  wait_idle();
  EXPECT_TRUE(sink->named("download-finished").empty());
  TickerState ticker;
  mgr->tick(ticker);
  EXPECT_FALSE(sink->named("downloads").empty());
}

TEST_F(ManagerTest, ARemovalThatLandsWhileTheJobStartsStopsItBeforeItFilesAnything) {
  Resource small;
  small.body = "done";
  server.add("/done.txt", small);
  Item paused = queued_item(1, 1, "/done.txt");
  paused.status = ItemStatus::Paused;
  box.write_file("local/incomplete/1/f1.part", "p");
  std::atomic<int> released{0};
  on_released = [&](std::uint64_t) { ++released; };
  // The start has looked at the item; the removal ends before the start goes on.
  on_start_checked = [this](std::uint64_t id) { co_remove({id}, false); };
  make({paused});
  mgr->start(1, false);
  wait_idle();
  EXPECT_TRUE(mgr->list().empty());
  EXPECT_FALSE(fs::exists(box / "local/incomplete/1")) << "the work folder goes with the item";
  EXPECT_TRUE(fs::is_empty(downloads)) << "nothing filed for a removed download";
  EXPECT_EQ(server.request_count("/done.txt"), 0u) << "no job ran";
  EXPECT_EQ(released.load(), 0);
  EXPECT_TRUE(sink->named("download-finished").empty());
}

TEST_F(ManagerTest, RemoveDeletesOnlyWhatTheManagerMade) {
  // An older record without a work folder: its partial file and state, nothing else.
  Item old = queued_item(1, 1, "/s");
  old.status = ItemStatus::Paused;
  old.filename = "old.iso";
  old.work_dir.reset();
  box.write_file("Downloads/old.iso.part", "p");
  box.write_file("Downloads/old.iso.ondrix.json", "{}");
  box.write_file("Downloads/other.txt", "mine");
  Item keep = old;
  keep.id = 2;
  keep.filename = "keep.iso";
  box.write_file("Downloads/keep.iso.part", "p");
  // A paused download with its own work folder loses it even without "delete files".
  Item own = queued_item(3, 1, "/s");
  own.status = ItemStatus::Paused;
  box.write_file("local/incomplete/3/f3.part", "p");
  make({old, keep, own});
  co_remove({1}, true);
  co_remove({2, 3}, false);
  EXPECT_FALSE(fs::exists(downloads / "old.iso.part"));
  EXPECT_FALSE(fs::exists(downloads / "old.iso.ondrix.json"));
  EXPECT_EQ(box.read_file("Downloads/other.txt"), "mine");
  EXPECT_TRUE(fs::exists(downloads / "keep.iso.part"));
  EXPECT_FALSE(fs::exists(box / "local/incomplete/3"));
}

// --- persistence ---

TEST_F(ManagerTest, ListSurvivesARestartWithTheRepairs) {
  Item running = queued_item(4, 1, "/s");
  running.status = ItemStatus::Downloading;
  running.speed = 5000;
  running.connections = 4;
  Item scanning = queued_item(9, 2, "/s");
  scanning.status = ItemStatus::Completed;
  scanning.scan = Scan{"running", "…"};
  // A work folder that is not this download's own: never trusted, never deleted.
  Item foreign = queued_item(6, 3, "/s");
  foreign.status = ItemStatus::Paused;
  foreign.work_dir = box / "precious";
  box.write_file("precious/data.txt", "keep me");
  Item sneaky = queued_item(7, 4, "/s");
  sneaky.status = ItemStatus::Paused;
  sneaky.work_dir = box / "local/incomplete/7/../../../precious";
  box.write_file("roaming/downloads.json", serialize_list({running, scanning, foreign, sneaky}, true));

  mgr = main::setup_manager(program_setup());
  const auto list = mgr->list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].status, ItemStatus::Paused);
  EXPECT_EQ(list[0].speed, 0);
  EXPECT_EQ(list[0].connections, 0);
  EXPECT_EQ(list[1].scan, (Scan{"unavailable", "Scan interrupted when Ondrix was closed."}));
  EXPECT_FALSE(list[2].work_dir);
  EXPECT_FALSE(list[3].work_dir);
  EXPECT_EQ(list[0].work_dir, box / "local/incomplete/4");
  co_remove({6, 7}, false);
  EXPECT_EQ(box.read_file("precious/data.txt"), "keep me");

  server.add("/s", stalled());
  EXPECT_EQ(mgr->add(request("/s"), true), 10u) << "ids continue after the greatest";
  mgr->save_and_wait();
  struct stat st {};
  ASSERT_EQ(::stat((box / "roaming/downloads.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((box / "roaming").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The ticker publishes the change at its next tick.
  EXPECT_TRUE(wait_for([&] { return !sink->named("downloads").empty() && !sink->named("queue").empty(); }));
}

// A finished file that could not be moved stays in incomplete/<id> after its removal:
// a later download under the same id would take that folder and delete it whole.
TEST_F(ManagerTest, NewIdsStepOverEveryWorkFolderOnDisk) {
  box.write_file("local/incomplete/12/kept.bin", "the user's file");
  box.write_file("local/incomplete/4/f4.part", "");
  box.make_dir("local/incomplete/notes");
  box.make_dir("local/incomplete/99999999999999999999999");  // past every id
  server.add("/s", stalled());
  make({queued_item(3, 1, "/s")});
  const auto id = mgr->add(request("/s"), true);
  EXPECT_EQ(id, 13u);
  co_remove({id}, true);
  EXPECT_EQ(box.read_file("local/incomplete/12/kept.bin"), "the user's file");

  // Without any work folder the list alone decides, as before.
  mgr.reset();
  fs::remove_all(box / "local/incomplete");
  make({queued_item(3, 1, "/s")});
  EXPECT_EQ(mgr->add(request("/s"), true), 4u);

  // Past the largest id the page reads exactly come the smallest free ones, each once.
  mgr.reset();
  box.make_dir("local/incomplete/2");
  make({queued_item((std::uint64_t{1} << 53) - 1, 1, "/s"), queued_item(1, 1, "/s")});
  std::vector<std::uint64_t> ids;
  for (int n = 0; n < 3; ++n) ids.push_back(mgr->add(request("/s"), true));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 5}));
}

TEST_F(ManagerTest, TheListIsFlushedBeforeItReplacesTheOldOne) {
  make({queued_item(1, 1, "/s")});
  {
    std::lock_guard lock(synced_mutex);
    synced_paths.clear();
  }
  mgr->save_and_wait();
  const fs::path tmp = box / "roaming/downloads.json.tmp";
  std::lock_guard lock(synced_mutex);
  EXPECT_NE(std::find(synced_paths.begin(), synced_paths.end(), tmp.string()), synced_paths.end())
      << "downloads.json.tmp was renamed without a flush";
  EXPECT_FALSE(fs::exists(tmp));
}

// "Stop all" turns the queue off: the page and the file must hear of it.
TEST_F(ManagerTest, StopAllMarksTheListChanged) {
  server.add("/s", stalled());
  make({queued_item(1, 1, "/s")});
  mgr->set_max_parallel(0);  // the queue is on and nothing runs: only the flag changes
  mgr->start_queue();
  ASSERT_TRUE(mgr->queue_on());
  TickerState state;
  mgr->tick(state);
  sink->clear();
  mgr->stop_all();
  EXPECT_FALSE(mgr->queue_on());
  mgr->tick(state);
  const auto queue = sink->named("queue");
  ASSERT_EQ(queue.size(), 1u) << "no event after stop all";
  EXPECT_EQ(queue[0].payload, "false");
}

TEST_F(ManagerTest, UnreadableListStartsEmptyAndIsReplaced) {
  box.write_file("roaming/downloads.json", "[{\"id\":1}]");
  mgr = main::setup_manager(program_setup());
  EXPECT_TRUE(mgr->list().empty());
  mgr->save_and_wait();
  EXPECT_EQ(box.read_file("roaming/downloads.json"), "[]");
}

// A FIFO in the list's place would block a plain open until someone writes to it.
TEST_F(ManagerTest, AListThatIsNoRegularFileStartsEmptyAtOnce) {
  fs::create_directories(box / "roaming");
  const fs::path fifo = box / "roaming/downloads.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const main::ManagerSetup setup = program_setup();
  auto made = std::async(std::launch::async, [&] { return main::setup_manager(setup); });
  if (made.wait_for(30s) != std::future_status::ready) {
    // Let the blocked open go, so that the failure is reported instead of a hang.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "start-up blocks on the FIFO";
  }
  mgr = made.get();
  EXPECT_TRUE(mgr->list().empty());
  mgr->save_and_wait();
  EXPECT_TRUE(fs::is_regular_file(box / "roaming/downloads.json"));
  EXPECT_EQ(box.read_file("roaming/downloads.json"), "[]");
}

// Only a tick after a change publishes, and only what changed: an item's change sends that
// item alone, a change of the queue's state alone sends no list; at rest nothing leaves.
TEST_F(ManagerTest, TickerPublishesOnChangeAndSavesEverySixthTick) {
  make({queued_item(1, 1, "/s"), queued_item(2, 2, "/s")});
  const fs::path file = box / "roaming/downloads.json";
  TickerState state;
  enum Change { kNone, kItem, kQueue };
  // tick number -> (change before it, file written?)
  struct Step {
    Change change;
    bool saved;
  };
  const std::vector<Step> steps{{kNone, false},  {kItem, false}, {kNone, false}, {kNone, false},
                                {kNone, false},  {kNone, true},  {kItem, false}, {kNone, false},
                                {kQueue, false}, {kNone, false}, {kNone, false}, {kNone, true},
                                {kNone, false},  {kNone, false}, {kNone, false}, {kNone, false},
                                {kNone, false},  {kNone, false}};
  for (std::size_t n = 0; n < steps.size(); ++n) {
    sink->clear();
    fs::remove(file);
    if (steps[n].change == kItem) mgr->update(2, [&](Item& i) { i.downloaded = n; });
    if (steps[n].change == kQueue) mgr->mark_changed();
    mgr->tick(state);
    ASSERT_TRUE(wait_for([&] { return mgr->save_idle(); }));
    const auto events = sink->all();
    if (steps[n].change == kItem) {
      ASSERT_EQ(events.size(), 2u) << "tick " << n + 1;
      EXPECT_EQ(events[0].name, "downloads");
      EXPECT_EQ(events[0].payload, events::downloads({*mgr->find(2)}))
          << "tick " << n + 1 << ": the one item";
      EXPECT_EQ(events[1].name, "queue");
      EXPECT_EQ(events[1].payload, "false");
    } else if (steps[n].change == kQueue) {
      ASSERT_EQ(events.size(), 1u) << "tick " << n + 1;
      EXPECT_EQ(events[0].name, "queue");
    } else {
      EXPECT_TRUE(events.empty()) << "tick " << n + 1;
    }
    EXPECT_EQ(fs::exists(file), steps[n].saved) << "tick " << n + 1;
  }
}

// The list's texts are kept item by item: after every kind of change, through the
// manager's own paths, a copy kept from the events alone and the saved file equal fresh
// serialisations of the list, byte for byte.
TEST_F(ManagerTest, DownloadsEventFollowsEveryChange) {
  server.add("/s", stalled());
  Resource small;
  small.body = "done";
  server.add("/done.txt", small);
  Item paused = queued_item(1, 1, "/s");
  paused.status = ItemStatus::Paused;
  paused.filename = "video.mp4";
  paused.size = 8000;
  paused.downloaded = 3000;
  paused.segments = {{0, 4000, 1500}, {4000, 8000, 5500}};
  box.write_file(box / "local/incomplete/1/video.mp4.part", "part");
  Item done = queued_item(2, 2, "/s");
  done.status = ItemStatus::Completed;
  done.filename = "a.txt";
  done.path = box.write_file("Downloads/a.txt", "A");
  Item failed = queued_item(4, 4, "/missing");
  failed.status = ItemStatus::Error;
  failed.error = "the server responded 404";
  std::vector<Item> items{paused, done, queued_item(3, 3, "/s"), failed};
  for (std::uint64_t id = 5; id <= 8; ++id) items.push_back(queued_item(id, id, "/s"));
  items.back().status = ItemStatus::Paused;
  make(items);

  auto rename = [&](std::uint64_t id, std::string name) {
    auto r = asio::co_spawn(rt.executor(), mgr->rename(id, std::move(name)), asio::use_future).get();
    EXPECT_TRUE(r) << (r ? "" : r.error());
  };
  std::uint64_t added = 0, stopped = 0;
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string shows;  // a text the event must now carry ("" for none)
  };
  const std::vector<Step> steps{
      {"the loaded list", [] {}, ""},
      {"progress",
       [&] {
         mgr->update(1, [](Item& i) {
           i.downloaded = 123456;
           i.speed = 98765.4321;
           i.connections = 2;
           i.parts = std::pair<std::uint64_t, std::uint64_t>{1, 2};
           i.segments[0].pos = 2500;
         });
       },
       "\"downloaded\":123456"},
      {"progress of the same length", [&] { mgr->update(1, [](Item& i) { i.downloaded = 123457; }); },
       "\"downloaded\":123457"},
      {"a queued download paused", [&] {
         mgr->update(3, [](Item& i) {
           if (i.status == ItemStatus::Queued) i.status = ItemStatus::Paused;
         });
       },
       ""},
      {"an error text", [&] { mgr->update(6, [](Item& i) {
         i.status = ItemStatus::Error;
         i.error = "No space left on device";
       }); },
       "No space left on device"},
      {"rename of a stopped download", [&] { rename(1, "holiday"); }, "\"holiday.mp4\""},
      {"rename of a completed download", [&] { rename(2, "b"); }, "b.txt"},
      {"a threat found", [&] { mgr->set_scan(2, "threat", "Eicar-Test-Signature"); }, "Eicar-Test-Signature"},
      {"removal in the middle", [&] { co_remove({4}, false); }, ""},
      {"an edit that changes nothing", [&] { mgr->update(5, [](Item&) {}); }, ""},
      {"settings changed", [&] {
         auto s = mgr->settings();
         s.max_parallel = 1;
         mgr->set_settings(s);
       },
       ""},
      {"added to the queue", [&] { added = mgr->add(request("/s"), true); }, ""},
      {"a download that fails",
       [&] {
         const auto id = mgr->add(request("/missing"), false);
         ASSERT_TRUE(settled(id, ItemStatus::Error));
       },
       "the server responded 404"},
      {"a download that completes",
       [&] {
         const auto id = mgr->add(request("/done.txt"), false);
         ASSERT_TRUE(settled(id, ItemStatus::Completed));
       },
       "done.txt"},
      {"a running download stopped",
       [&] {
         stopped = mgr->add(request("/s"), false);
         ASSERT_TRUE(wait_for([&] { return mgr->is_running(stopped); }));
         mgr->pause(stopped);
         ASSERT_TRUE(settled(stopped, ItemStatus::Paused));
       },
       ""},
      {"the queue started and stopped: its jobs go back to the queue",
       [&] {
         mgr->start_queue();
         ASSERT_TRUE(wait_for([&] { return mgr->is_running(added) && status_is(added, ItemStatus::Downloading); }));
         mgr->stop_queue();
         ASSERT_TRUE(settled(added, ItemStatus::Queued));
       },
       ""},
      {"removal of the first and the last", [&] { co_remove({1, stopped}, true); }, ""},
  };
  // The window's copy: the whole list once, then only the events' changes.
  std::vector<Item> mirror = mgr->list();
  for (const auto& step : steps) {
    const std::size_t sent = sink->named("downloads").size();
    step.change();
    wait_idle();
    mgr->emit_downloads();  // what the step's own events left for the next tick
    const std::string fresh = serialize_list(mgr->list(), false);
    const auto events = sink->named("downloads");
    std::string carried;
    for (std::size_t n = sent; n < events.size(); ++n) {
      apply_changes(mirror, events[n].payload);
      carried += events[n].payload;
    }
    EXPECT_EQ(serialize_list(mirror, false), fresh) << step.what;
    if (!step.shows.empty()) {
      EXPECT_NE(carried.find(step.shows), std::string::npos) << step.what;
    }
    if (step.what == "settings changed") {
      EXPECT_EQ(carried, "") << step.what << ": no item changed";
    }
    if (step.what == "progress" || step.what == "an error text") {
      EXPECT_EQ(events.size(), sent + 1) << step.what;
      EXPECT_EQ(events.back().payload,
                events::downloads({*mgr->find(step.what == "progress" ? 1 : 6)}))
          << step.what << ": the changed item alone";
    }
    mgr->save_and_wait();
    EXPECT_EQ(box.read_file("roaming/downloads.json"), serialize_list(mgr->list(), true)) << step.what << ": saved";
  }
  EXPECT_EQ(mgr->list().size(), 9u);
}

// A sink that drops the list is not sent it; its other events still arrive.
TEST_F(ManagerTest, SinkThatDropsTheListIsNotSentIt) {
  class FinishedOnly : public RecordingSink {
   public:
    bool wants(std::string_view event) const override { return event != "downloads"; }
  };
  sink = std::make_shared<FinishedOnly>();
  make({queued_item(1, 1, "/s")});
  mgr->update(1, [](Item& i) { i.downloaded = 5; });
  TickerState state;
  mgr->tick(state);
  mgr->set_scan(1, "threat", "m");
  EXPECT_TRUE(sink->named("downloads").empty());
  EXPECT_EQ(sink->named("queue").size(), 1u);
  EXPECT_EQ(sink->named("download-threat").size(), 1u);
}

// Only the ticks with a change send the list's changes; the event carries that tick's
// changed item and no other of the list.
TEST_F(ManagerTest, TickSendsTheChangedItem) {
  std::vector<Item> items;
  for (std::uint64_t id = 1; id <= 20; ++id) items.push_back(queued_item(id, id, "/s"));
  make(items);
  TickerState state;
  mgr->tick(state);  // nothing changed yet: nothing sent
  EXPECT_TRUE(sink->named("downloads").empty());
  for (std::uint64_t n = 1; n <= 12; ++n) {
    mgr->update(n % 20 + 1, [&](Item& i) {
      i.downloaded = n * 997;
      i.speed = 1000.0 / static_cast<double>(n);
    });
    mgr->tick(state);
    mgr->tick(state);
    const auto events = sink->named("downloads");
    ASSERT_EQ(events.size(), n) << "one event per tick with a change";
    EXPECT_EQ(events.back().payload, events::downloads({*mgr->find(n % 20 + 1)}))
        << "tick " << n << ": that item alone";
    EXPECT_NE(events.back().payload.find("\"downloaded\":" + std::to_string(n * 997)),
              std::string::npos);
  }
}

TEST_F(ManagerTest, DownloadsEventsAreSpacedByTheTicker) {
  Resource slow = Resource::random(4000000, 4);
  slow.drip_bytes = 65536;
  slow.drip_every = 50ms;
  server.add("/slow.bin", slow);
  make();
  asio::co_spawn(rt.executor(), queue_ticker(mgr), asio::detached);
  const auto id = mgr->add(request("/slow.bin"), false);
  ASSERT_TRUE(settled(id, ItemStatus::Completed));
  ASSERT_TRUE(wait_for([&] { return sink->named("download-finished").size() == 1; }));
  // While the download runs only the ticker publishes: those events are 500 ms apart.
  const auto all = sink->named("downloads");
  std::vector<std::chrono::steady_clock::time_point> ticks;
  for (const auto& e : all)
    if (e.payload.find("\"status\":\"downloading\"") != std::string::npos) ticks.push_back(e.at);
  ASSERT_GE(ticks.size(), 2u) << all.size() << " events";
  for (std::size_t i = 1; i < ticks.size(); ++i)
    EXPECT_GE(ticks[i] - ticks[i - 1], 400ms) << "events " << i - 1 << " and " << i;
  // Progress and speed reached the item while it ran.
  bool saw_speed = false, saw_progress = false;
  std::vector<Item> mirror;
  for (const auto& e : all) {
    apply_changes(mirror, e.payload);
    if (mirror.empty()) continue;
    const Item& i = mirror.front();
    saw_speed |= i.status == ItemStatus::Downloading && i.speed > 0;
    saw_progress |= i.status == ItemStatus::Downloading && i.downloaded > 0 && i.size == 4000000u;
  }
  EXPECT_TRUE(saw_speed);
  EXPECT_TRUE(saw_progress);
  if (!saw_speed || !saw_progress)
    for (const auto& e : all) ADD_FAILURE() << e.payload;
}

// Saves from many tasks at once: the file always ends with the newest list.
// Two saves at once: the one that began first holds its copy while the second one runs.
// The file must end with the newer list whichever finishes first.
TEST_F(ManagerTest, OverlappingSavesNeverLeaveAnOlderList) {
  std::atomic<int> copies{0};
  std::promise<void> second_done;
  auto second = second_done.get_future();
  on_save_copied = [&] {
    // The first save lingers after taking its copy (bounded: with one save at a time the
    // second cannot finish meanwhile).
    if (copies++ == 0) second.wait_for(300ms);
  };
  make({queued_item(1, 1, "/s")});
  mgr->update(1, [](Item& i) { i.downloaded = 1; });
  std::thread first([&] { mgr->save_and_wait(); });
  ASSERT_TRUE(wait_for([&] { return copies.load() >= 1; }));
  std::thread newer([&] {
    mgr->update(1, [](Item& i) { i.downloaded = 2; });
    mgr->save_and_wait();
    second_done.set_value();
  });
  first.join();
  newer.join();
  auto saved = read_list(box.read_file("roaming/downloads.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->front().downloaded, 2u);
}

// The list's flush on a slow disk holds no runtime thread: on a runtime of one thread the
// ticker goes on publishing and a timer fires while the write is stuck, and the saves asked
// for meanwhile become one more write once it is done.
TEST_F(ManagerTest, AStuckListFlushHoldsNoRuntimeThread) {
  runtime::Runtime one{1, 1};
  std::atomic<int> copies{0};
  on_save_copied = [&] { ++copies; };
  Config c = config({queued_item(1, 1, "/s")});
  c.executor = one.executor();
  mgr = Manager::create(std::move(c));
  struct Hold {
    Hold() {
      std::lock_guard lock(synced_mutex);
      fsync_held = true;
    }
    ~Hold() { release(); }
    void release() {
      std::lock_guard lock(synced_mutex);
      fsync_held = false;
      fsync_released.notify_all();
    }
  } hold;
  auto stuck = [] {
    std::lock_guard lock(synced_mutex);
    return fsync_waiting > 0;
  };
  struct Ended {
    std::shared_ptr<Manager>& m;
    Hold& hold;
    ~Ended() {
      // Everything on `one` ends before it does.
      hold.release();
      m->close();
      EXPECT_TRUE(wait_for([&] { return m->tasks_alive() == 0; }));
      m.reset();
    }
  };
  asio::co_spawn(one.executor(), queue_ticker(mgr), asio::detached);
  mgr->mark_changed();  // published at the first tick, saved at the sixth
  ASSERT_TRUE(wait_for(stuck)) << "the ticker's save never reached the flush";
  {
    Ended ended{mgr, hold};
    for (std::size_t n = 1; n <= 2; ++n) {
      const std::size_t before = sink->named("queue").size();
      mgr->mark_changed();
      ASSERT_TRUE(wait_for([&] { return sink->named("queue").size() > before; }))
          << "no tick while the list was flushed (" << n << ")";
    }
    auto fired = asio::co_spawn(
        one.executor(), []() -> asio::awaitable<void> { co_await runtime::sleep(10ms); }, asio::use_future);
    ASSERT_EQ(fired.wait_for(30s), std::future_status::ready) << "the runtime's thread waits for the disk";
    EXPECT_TRUE(stuck()) << "the flush ended before the checks";
    // Nothing on the runtime asks for a save any more; asks from here join the next write.
    mgr->close();
    ASSERT_TRUE(wait_for([&] { return mgr->tasks_alive() == 1; })) << "the ticker ended; the save remains";
    for (int n = 0; n < 5; ++n) mgr->save();
    EXPECT_EQ(copies.load(), 1);
    hold.release();
    ASSERT_TRUE(wait_for([&] { return mgr->save_idle(); }));
    EXPECT_EQ(copies.load(), 2) << "the saves asked for during the stuck one share one write";
    auto saved = read_list(box.read_file("roaming/downloads.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 1u);
  }
}

// Saves asked for while one runs share the next one: still, every save_and_wait() returns
// only once the file holds the change its caller made before calling it.
TEST_F(ManagerTest, EverySaveReturnsWithItsCallersChangeOnDisk) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kRounds = 25;
  std::vector<Item> items;
  for (int i = 0; i < kThreads; ++i) items.push_back(queued_item(static_cast<std::uint64_t>(i + 1), 1, "/s"));
  std::atomic<int> stale{0};
  std::atomic<int> copies{0};
  on_save_copied = [&] { ++copies; };
  make(items);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, id = static_cast<std::uint64_t>(t + 1)] {
      for (std::uint64_t round = 1; round <= kRounds; ++round) {
        mgr->update(id, [&](Item& i) { i.downloaded = round; });
        mgr->save_and_wait();
        const auto saved = read_list(box.read_file("roaming/downloads.json"));
        const auto it = saved ? std::find_if(saved->begin(), saved->end(), [&](const Item& i) { return i.id == id; })
                              : std::vector<Item>::const_iterator{};
        if (!saved || it == saved->end() || it->downloaded < round) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0) << "a save returned before its caller's change was on disk";
  EXPECT_GE(copies.load(), 1);
  std::printf("%d saves asked for, %d written\n", kThreads * static_cast<int>(kRounds), copies.load());
}

// --- scan ---

TEST_F(ManagerTest, ScanResultsReachTheItem) {
  settings.antivirus.scan = true;
  settings.antivirus.extensions = "bin";
  Resource r;
  r.body = "payload";
  server.add("/x.bin", r);
  struct Case {
    const char* scanner;  // the fake ClamAV's exit code; null: none installed
    std::string state;
    std::string message;
    ItemStatus status;
  };
  const std::vector<Case> cases{
      {"0", "clean", "Scanned by ClamAV: no threat.", ItemStatus::Completed},
      {"1", "threat", "Threat detected by ClamAV: do not open this file.", ItemStatus::Error},
      {"2", "unavailable", "ClamAV could not scan the file (code 2).", ItemStatus::Completed},
      {nullptr, "unavailable", "ClamAV not found: file not scanned.", ItemStatus::Completed},
  };
  make();
  for (const auto& c : cases) {
    fs::remove(box / "bin/clamscan");
    if (c.scanner) scanner_exits(std::stoi(c.scanner));
    sink->clear();
    const auto id = mgr->add(request("/x.bin"), false);
    ASSERT_TRUE(wait_for([&] {
      auto i = mgr->find(id);
      return i && i->scan && i->scan->state != "running";
    }));
    wait_idle();
    const Item i = item(id);
    EXPECT_EQ(i.scan, (Scan{c.state, c.message}));
    EXPECT_EQ(i.status, c.status);
    const auto threats = sink->named("download-threat");
    if (c.state == "threat") {
      EXPECT_EQ(i.error, c.message);
      ASSERT_EQ(threats.size(), 1u);
      EXPECT_EQ(threats[0].payload, "{\"filename\":\"" + i.filename + "\",\"id\":" + std::to_string(id) +
                                        ",\"message\":\"" + c.message + "\"}");
      // downloads first, then the threat.
      const auto all = sink->all();
      auto at = std::find_if(all.begin(), all.end(), [](auto& e) { return e.name == "download-threat"; });
      ASSERT_NE(at, all.begin());
      EXPECT_EQ(std::prev(at)->name, "downloads");
    } else {
      EXPECT_TRUE(threats.empty());
    }
    auto saved = read_list(box.read_file("roaming/downloads.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->back().scan, i.scan) << "saved at once";
  }
}

// A threat makes the finished download an error while its file stays at `path`:
// "delete files" deletes it; without the flag it stays.
TEST_F(ManagerTest, RemovingAThreatWithItsFilesDeletesTheFile) {
  make_flagging_bin_files();
  std::vector<std::uint64_t> ids;
  for (int n = 0; n < 2; ++n) {
    const auto id = mgr->add(request("/t.bin"), false);
    ASSERT_TRUE(scan_reaches(id, "threat"));
    ids.push_back(id);
  }
  wait_idle();
  const fs::path deleted = item(ids[0]).path.value_or(fs::path());
  const fs::path kept = item(ids[1]).path.value_or(fs::path());
  ASSERT_EQ(item(ids[0]).status, ItemStatus::Error);
  ASSERT_TRUE(fs::exists(deleted));
  ASSERT_TRUE(fs::exists(kept));
  co_remove({ids[0]}, true);
  co_remove({ids[1]}, false);
  EXPECT_FALSE(mgr->find(ids[0]));
  EXPECT_FALSE(mgr->find(ids[1]));
  EXPECT_FALSE(fs::exists(deleted)) << "the flagged file stayed";
  EXPECT_EQ(box.read_file(kept), "payload");
}

// Starting a flagged download again asks for a new copy: the flagged file goes first, so
// it is never left on disk without the entry that "delete files" would remove it by.
TEST_F(ManagerTest, AFlaggedDownloadStartedAgainLeavesNoFileWithoutItsEntry) {
  make_flagging_bin_files();
  const auto id = mgr->add(request("/t.bin"), false);
  ASSERT_TRUE(scan_reaches(id, "threat"));
  wait_idle();
  const fs::path flagged = item(id).path.value_or(fs::path());
  ASSERT_TRUE(fs::exists(flagged));
  auto files_in_downloads = [&] {
    std::set<fs::path> found;
    for (const auto& e : fs::directory_iterator(downloads)) found.insert(e.path());
    return found;
  };

  scanner_exits(0);
  mgr->start(id, false);
  ASSERT_TRUE(scan_reaches(id, "clean"));
  wait_idle();
  const Item again = item(id);
  ASSERT_TRUE(again.path);
  EXPECT_EQ(files_in_downloads(), std::set<fs::path>{*again.path}) << "the flagged file stayed beside the new copy";
  co_remove({id}, true);
  EXPECT_TRUE(files_in_downloads().empty());
}

// A flagged file that cannot be deleted keeps its download from starting again: the item
// stays as it was, and no failure is announced for a run that never began.
TEST_F(ManagerTest, AFlaggedFileThatCannotGoLeavesTheItemUnannounced) {
  make_flagging_bin_files();
  const auto id = mgr->add(request("/t.bin"), false);
  ASSERT_TRUE(scan_reaches(id, "threat"));
  wait_idle();
  const Item flagged = item(id);
  ASSERT_TRUE(flagged.path);
  // A folder that is not empty cannot be removed, whoever runs the test.
  fs::remove(*flagged.path);
  box.write_file(*flagged.path / "inside", "x");
  const auto finished_before = sink->named("download-finished").size();
  const auto fetched_before = server.request_count("/t.bin");

  mgr->start(id, false);
  wait_idle();
  const Item after = item(id);
  EXPECT_EQ(after.status, ItemStatus::Error);
  EXPECT_EQ(after.scan, flagged.scan);
  EXPECT_EQ(after.path, flagged.path);
  EXPECT_EQ(sink->named("download-finished").size(), finished_before) << "a failure announced for no run";
  EXPECT_EQ(server.request_count("/t.bin"), fetched_before);
}

TEST_F(ManagerTest, FileVanishingDuringTheWatchEndsIt) {
  settings.antivirus.scan = true;
  settings.antivirus.extensions = "bin";
  scan_options.watch_cycles = 1000000;  // only the vanished file can end the watch
  scanner_exits(0);
  Resource r;
  r.body = "payload";
  server.add("/v.bin", r);
  make();
  const auto id = mgr->add(request("/v.bin"), false);
  ASSERT_TRUE(scan_reaches(id, "clean"));
  // The scan's save may still be on its way to disk.
  ASSERT_TRUE(wait_for([&] { return mgr->save_idle(); }));
  EXPECT_EQ(mgr->tasks_alive(), 1u) << "the watch runs";
  fs::remove(*item(id).path);
  EXPECT_TRUE(wait_for([&] { return mgr->tasks_alive() == 0; })) << "the watch ended";
  EXPECT_EQ(item(id).scan->state, "clean");
  EXPECT_EQ(item(id).status, ItemStatus::Completed);
}

TEST_F(ManagerTest, FileGoneBeforeItsScanIsNotScanned) {
  Item done = queued_item(1, 1, "/s");
  done.status = ItemStatus::Completed;
  done.path = downloads / "moved-away.exe";
  make({done});
  scanner_exits(1);
  settings::AntivirusSettings av;
  av.extensions = "exe";
  asio::co_spawn(rt.executor(), antivirus::scan(mgr, 1, *done.path, av), asio::use_future).get();
  EXPECT_EQ(item(1).scan, (Scan{"unavailable", "File not found (moved or deleted): not scanned."}));
  EXPECT_EQ(item(1).status, ItemStatus::Completed);
}

TEST(SetupFolders, ToolsAndDownloadsFolders) {
  Sandbox box("ondrix-setup");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (box / "data").c_str(), 1);
  EXPECT_EQ(main::tools_dir(), box / "data/ondrix/tools");
  EXPECT_FALSE(fs::exists(box / "data")) << "creates nothing";
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(main::download_dir().is_absolute());
}

// The list is saved still; with no item changed, no `downloads` event leaves.
TEST_F(ManagerTest, SetScanForAnUnknownIdStillSaves) {
  make();
  mgr->set_scan(5, "threat", "m");
  ASSERT_TRUE(wait_for([&] { return mgr->save_idle(); }));
  EXPECT_EQ(box.read_file("roaming/downloads.json"), "[]");
  EXPECT_TRUE(sink->named("downloads").empty());
  EXPECT_TRUE(sink->named("download-threat").empty());
}

}  // namespace
}  // namespace ondrix::manager
