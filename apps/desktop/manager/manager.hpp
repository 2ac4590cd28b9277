// The download manager: the one owner of the download list and of the running jobs.
//
// One Manager per process, shared by reference count (create() hands out the
// shared_ptr). Each shared field sits behind its own lock, held for one short step of
// copying or changing it, never across a wait, a file operation or a network call. The
// only nestings: `running` (which also guards the line of waiting starts) before
// `queue_stopped` (stop_queue), before `removals` and `items` (start, pause, stop_all),
// the queue lock held across a whole queue advance (which takes the others one at a
// time), the event text's lock held across a `downloads` event and the coalescer's
// writer across a save (each takes the items lock to bring its kept text up to date,
// then sends or writes it without that lock).
//
// Jobs: start() spawns one task per download (run_job) on a new strand of the executor
// given at creation, at most `max_running` (kMaxRunning) at once however they were started:
// a start past it waits its turn, shown as `queued`, and runs, first come first served, as
// a job ends (a pause, a stop or a removal takes it out of the line); the task runs the engine or a
// media pipeline in the download's work folder, copies progress into the item, moves the finished
// file into its folder, then leaves the running table, marks and scans the file (the scan does not
// count against the parallel limit and is not stopped by pause or stop all).
//
// Stop contract: pause(), stop_queue(), stop_all() and remove() only send true on the
// job's control channel and return at once; the job ends `paused` (a single stream drops
// its ".part", a segmented one keeps ".part" and its resume state) and then finishes its
// bookkeeping. running_count() falls once a job has left the table. close() ends the
// ticker; tasks_alive() counts the job tasks (scan and watch included) and tickers still
// running, so an owner can wait for them before dropping the runtime.
//
// Events go out through the EventSink: "downloads" (the compact list), "queue" (true or
// false), "queue-finished" (null), "download-threat" and "download-finished". The
// "downloads" text is kept item by item (ItemList): an event serialises only the items
// changed since the last one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apps/desktop/manager/antivirus.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/item.hpp"
#include "apps/desktop/manager/list.hpp"
#include "apps/desktop/manager/saves.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/result.hpp"
#include "engine/download.hpp"
#include "engine/limiter.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

namespace ondrix::manager {

struct NewDownload {
  std::string url;
  std::filesystem::path dir;
  HeaderPairs headers;
  std::optional<std::string> filename;
  std::optional<std::string> audio_url;
  std::optional<std::string> quality;
  bool auto_dir = false;
  ItemKind kind = ItemKind::File;
  std::uint8_t connections = 8;
};

struct RunningJob {
  runtime::WatchSender<bool> control;
  bool from_queue = false;
};

// How one job ends inside the manager.
struct JobCompleted {
  std::filesystem::path path;
};
struct JobStopped {
  std::filesystem::path path;
};
struct JobFailed {
  std::string message;
  std::optional<i18n::Message> reason;  // the message's key and values, when it has them
};
using JobResult = std::variant<JobCompleted, JobStopped, JobFailed>;

// The jobs that run at once, whatever started them (the queue, an add, a resume): each holds
// its connections, buffers and files, so a batch of thousands must not open them all.
inline constexpr std::size_t kMaxRunning = 64;

struct Config {
  std::filesystem::path downloads_path;  // downloads.json
  std::filesystem::path incomplete_dir;  // parent of every work folder; not created here
  std::filesystem::path default_dir;     // the user's Downloads folder
  std::filesystem::path tools_dir;
  std::shared_ptr<limiter::Limiter> limiter;
  std::vector<Item> items;  // already repaired (repair_loaded)
  std::shared_ptr<httpclient::Client> http_client;
  settings::Settings settings;
  std::shared_ptr<EventSink> sink;
  asio::any_io_executor executor;          // jobs run on new strands of it
  asio::thread_pool* blocking = nullptr;   // file work; null: the engine's pool
  antivirus::Options scan_options;
  std::size_t max_running = kMaxRunning;
  // Called by a job task right after it left the running table (an observation point).
  std::function<void(std::uint64_t)> on_job_released;
  // Called by start() after its first look at the item, before it registers the job (a
  // point where a test lands a removal).
  std::function<void(std::uint64_t)> on_start_checked;
  // Called by save() right after it took the list's text (an observation point).
  std::function<void()> on_save_copied;
  // Called by rename() on the blocking pool after each side file took its new name.
  std::function<void(const std::filesystem::path&)> on_side_file_renamed;
};

// Smoothed transfer rate of one run: sampled at most every 500 ms, 0.7 old + 0.3 new.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Feeds one progress record's byte count; returns the speed afterwards.
  double sample(Clock::time_point now, std::uint64_t downloaded);
  double speed() const { return speed_; }

 private:
  double speed_ = 0;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> last_;
};

// What the ticker keeps between ticks.
struct TickerState {
  std::uint32_t ticks = 0;
  bool save_pending = false;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> create(Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Appends a new item and starts it (queue false) or leaves it queued for the queue.
  std::uint64_t add(NewDownload request, bool queue);
  // The same for a batch, appended in one step: one change for the page, one queue advance.
  std::vector<std::uint64_t> add_all(std::vector<NewDownload> requests, bool queue);
  // Starts the job of `id` unless it is completed, unknown, already running or already
  // waiting; with `max_running` jobs running (or others waiting) it waits its turn.
  void start(std::uint64_t id, bool from_queue);
  // Starts queued items in the free queue slots; sends queue-finished when nothing is left.
  void advance_queue();
  // queue_on = true, then a queue advance.
  void start_queue();
  void stop_queue();
  void stop_all();
  // Asks the running job of `id` to stop, or takes a start of `id` that waits for its turn
  // out of the line (the item becomes paused); false when neither.
  bool pause(std::uint64_t id);

  // The removal of each id in turn: a running job is told to stop and removed by its own
  // task when it has ended; any other download is removed before the next id.
  asio::awaitable<void> remove(std::vector<std::uint64_t> ids, bool delete_file);
  // Takes the pending removal of `id`, if any, and carries it out; see manager.cpp.
  asio::awaitable<bool> finish_removal(std::uint64_t id);
  // A new file name for a download that does not run, applied to its files on disk.
  // The error is the message for the user. A start of the download asked for meanwhile
  // (queue, resume) waits until the rename has ended, so no job runs under the old name
  // while its files move; a side file that fails to move puts the ones already moved back.
  asio::awaitable<Result<void, std::string>> rename(std::uint64_t id, std::string name);

  std::vector<Item> list() const;
  std::optional<Item> find(std::uint64_t id) const;
  std::shared_ptr<httpclient::Client> client() const;
  void set_client(std::shared_ptr<httpclient::Client> client);
  std::size_t running_count() const;
  // Starts that wait for a running slot.
  std::size_t waiting_count() const;
  bool is_running(std::uint64_t id) const;
  std::optional<std::filesystem::path> file_path(std::uint64_t id) const;
  settings::Settings settings() const;
  void set_settings(settings::Settings s);
  void set_max_parallel(std::size_t n) { max_parallel_ = n; }
  std::shared_ptr<limiter::Limiter> limiter() const { return config_.limiter; }

  // Stores an antivirus result; a threat also makes the item `error`. Saves, sends
  // `downloads`, and `download-threat` for a threat.
  void set_scan(std::uint64_t id, const std::string& state, const std::string& message);

  // Asks for downloads.json (0600) to be written from the list's kept text and returns at
  // once: the write runs on the blocking pool, one at a time, so an older list never lands
  // over a newer one; asks that come while one runs share the next write. Errors are dropped.
  void save();
  // The same, but returns only once a write whose text was taken after this call began has
  // ended (the caller may become the writer). For the last save before the program ends;
  // never on a runtime thread.
  void save_and_wait();
  // save_and_wait() on the blocking pool, for a coroutine.
  asio::awaitable<void> flush();
  // No write runs and none is asked for.
  bool save_idle() const;
  // Sends `downloads` with the items changed, added and removed since the last one; sends
  // nothing when nothing changed or the sink drops the list.
  void emit_downloads();
  // After a change of language: every failure with a reason gets its text anew in the
  // current language; when any text changed, the list is saved and sent.
  void relabel();
  void emit(std::string_view event, const std::string& payload);

  bool queue_on() const { return queue_on_.load(); }
  void mark_changed() { changed_.store(true); }
  bool take_changed() { return changed_.exchange(false); }
  // One tick of the ticker: publish when changed, save on every 6th tick when pending.
  void tick(TickerState& state);

  // Ends the ticker at its next wait.
  void close();
  std::size_t tasks_alive() const { return tasks_alive_.load(); }
  // Counts out a job task that start() counted in.
  void task_finished() { --tasks_alive_; }

  // --- used by the job task and its steps ---
  const Config& config() const { return config_; }
  asio::thread_pool& blocking_pool() const;
  // Applies `fn` to the list's item of `id` under the items lock; false when not found.
  bool update(std::uint64_t id, const std::function<void(Item&)>& fn);
  // The job task's bookkeeping right after a job ended: leaves the running table and
  // returns a download the queue stopped to the queue (only while it is still paused).
  void release_job(std::uint64_t id, ItemStatus outcome);
  bool is_own_work_dir(std::uint64_t id, const std::filesystem::path& dir) const;
  runtime::WatchReceiver<bool> closed_signal() const { return closed_rx_; }

  struct TaskGuard {
    explicit TaskGuard(const Manager& m) : m_(m) { ++m_.tasks_alive_; }
    ~TaskGuard() { --m_.tasks_alive_; }
    const Manager& m_;
  };

 private:
  explicit Manager(Config config);

  Config config_;
  mutable std::mutex items_mutex_;
  ItemList items_;
  // Guards reading the compact text of items_ (the indented one: the running save alone); see ItemList.
  std::mutex text_mutex_;
  // Guards running_, waiting_ and renaming_.
  mutable std::mutex running_mutex_;
  std::unordered_map<std::uint64_t, RunningJob> running_;
  // Starts that found every running slot taken, in the order they came.
  struct Waiting {
    std::uint64_t id;
    bool from_queue;
  };
  std::deque<Waiting> waiting_;
  // start() with `waited`: the start taken from the front of waiting_ (it goes back there
  // when the slot was taken meanwhile).
  void start_job(std::uint64_t id, bool from_queue, bool waited);
  // Starts waiting starts while a slot is free.
  void start_waiting();
  // Downloads being renamed, each with the start asked for meanwhile (its from_queue).
  std::unordered_map<std::uint64_t, std::optional<bool>> renaming_;
  mutable std::mutex removals_mutex_;
  std::unordered_map<std::uint64_t, bool> pending_removals_;
  mutable std::mutex queue_stopped_mutex_;
  std::unordered_set<std::uint64_t> queue_stopped_;
  std::atomic<std::size_t> max_parallel_;
  mutable std::mutex client_mutex_;
  std::shared_ptr<httpclient::Client> http_client_;
  mutable std::mutex settings_mutex_;
  settings::Settings settings_copy_;
  // Ids stay within what the page's numbers hold exactly (2^53 - 1).
  static constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;
  std::uint64_t new_id();
  std::mutex ids_mutex_;
  std::uint64_t next_id_;
  // Every id of the list and of the work folders at start, and every id handed out since.
  std::unordered_set<std::uint64_t> taken_ids_;
  std::mutex queue_mutex_;
  std::atomic<bool> queue_on_{false};
  std::atomic<bool> changed_{false};
  mutable std::atomic<std::size_t> tasks_alive_{0};
  // Writes downloads.json from the kept indented text; false when it did not land.
  bool write_list();
  // The writes of downloads.json (basket.json's are the same kind).
  SaveCoalescer saves_;
  runtime::WatchSender<bool> closed_tx_;
  runtime::WatchReceiver<bool> closed_rx_;
};

// The header map of a download: names must be HTTP tokens (kept in lower case), values
// visible ASCII, space or tab; other pairs are dropped. Repeated names keep every value.
download::HeaderMap header_map(const HeaderPairs& pairs);

// The name a new download gets from its address: the last non-empty '/' piece of the
// address before '?' / '#' ("download" when none), not decoded, then cleaned.
std::string name_from_url(std::string_view url);

// The start-up repairs of a loaded list: no record has a speed or connections, running
// downloads become paused, a running scan becomes "unavailable" (`interrupted_message`), and
// a work folder that is not exactly incomplete_dir/<id> is forgotten.
void repair_loaded(std::vector<Item>& items, const std::filesystem::path& incomplete_dir,
                   const std::string& interrupted_message);

// Reads downloads.json record by record; missing or unreadable gives an empty list. A file
// that does not read whole is first copied as it is to "downloads.json.bad" (0600), so
// the next save, which writes only the records that read, loses nothing of it.
std::vector<Item> load_list(const std::filesystem::path& downloads_path);

// One run of a download (page analysis, engine or pipeline, progress, move); returns the
// end status written into the item, or nothing when the run never began (a flagged file
// that could not be deleted keeps the item as it was).
asio::awaitable<std::optional<ItemStatus>> execute(Item item, std::shared_ptr<Manager> manager, download::Control control);

// The job task: execute, then the completion (release, removal, mark, save, events,
// queue advance, scan or removal watch).
asio::awaitable<void> run_job(std::shared_ptr<Manager> manager, Item item, download::Control control,
                              std::uint64_t id, std::optional<std::string> referer, std::string url);

// Publishes the list at most every 500 ms when it changed; saves at most every 3 s.
asio::awaitable<void> queue_ticker(std::shared_ptr<Manager> manager);

}  // namespace ondrix::manager
