/*
 * Runs the downloads: it turns requests into items of the list, starts each one as its own
 * coroutine, and reports and saves what changed. A start goes through start_job(), which registers
 * the job in `running_`, puts it in the line `waiting_` when the slots are full, or defers it
 * while a rename is under way; release_job() frees the slot and lets the line move on. Pausing,
 * stopping and removing only signal a running job through its channel. Where locks nest, the order
 * is queue, running, removals, items. Most changes set `changed_`, which tick() turns into events
 * and a later save.
 */
#include "apps/desktop/manager/manager.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "apps/desktop/settings/categories.hpp"
#include "apps/desktop/manager/move.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "engine/state.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::manager {

namespace fs = std::filesystem;

namespace {

// A clock set before 1970 gives 0; the plain cast would turn the negative count into a huge time.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range covers both: 'A' (0x41)
  // becomes 'a' (0x61). Bytes from 0x80 up keep their high bit and never land in the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

// Line breaks and other control characters fail, so a value cannot start a header line of its own.
// Bytes above 0x7e fail too; an empty value passes.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e);
  });
}

// Writes `text` as a private file in a private folder, replacing `file` at once. The
// text is flushed before the rename: a power loss must not leave an empty list.
bool write_private(const fs::path& file, const std::string& text) {
  if (file.has_parent_path() && !platform::ensure_private_dir(file.parent_path())) return false;
  return json::write_atomic(file, text, /*sync=*/true).ok();
}

// The <n> of the work folders `incomplete/<n>` on disk: a removed download's finished
// file may still sit in its folder, which a new id must never reuse.
std::vector<std::uint64_t> work_folder_ids(const fs::path& incomplete_dir) {
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a folder that is missing or cannot be read just
  // ends the loop, with the ids found so far.
  for (fs::directory_iterator it(incomplete_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint64_t n = 0;
    const auto [end_of_number, error] = std::from_chars(name.data(), name.data() + name.size(), n);
    // A number past the id range cannot be reused by any id.
    if (error == std::errc() && end_of_number == name.data() + name.size()) ids.push_back(n);
  }
  return ids;
}

// Files of a work folder that are finished outputs, not the engine's side files.
bool is_side_file(const std::string& name) {
  for (std::string_view suffix : {".part", ".ondrix.json", ".tmp", ".ondrix-copie"}) {
    // The length test comes first because the subtraction would wrap for a name shorter than the
    // suffix. A name that is nothing but the suffix counts as a side file.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// The text after the last dot, without the dot: "a.tar.gz" gives "gz". A name without a dot, or
// ending in one, gives an empty text.
std::string last_dot_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

}  // namespace

// --- SpeedMeter ---

double SpeedMeter::sample(Clock::time_point now, std::uint64_t downloaded) {
  // The first call has nothing to compare with: it only sets the starting point and returns the
  // speed as it stands.
  if (!last_) {
    last_ = std::pair{now, downloaded};
    return speed_;
  }
  // A time that runs backwards counts as no time passed. Calls closer than half a second leave
  // `last_` alone, so their bytes are not lost but count in the next measured span.
  const auto elapsed = now > last_->first ? now - last_->first : Clock::duration::zero();
  if (elapsed < std::chrono::milliseconds(500)) return speed_;
  // A byte count that fell, as when a download starts over, gives 0 instead of wrapping to a huge
  // unsigned number.
  const std::uint64_t delta = downloaded > last_->second ? downloaded - last_->second : 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(delta) / seconds;
  // The old speed weighs 0.7 and the new rate 0.3, which evens out jumps: at 1000 bytes/s, a
  // second that brings 2000 bytes gives 700 + 600 = 1300. From 0 the rate is taken whole, so the
  // display does not creep up from nothing.
  speed_ = speed_ == 0 ? rate : 0.7 * speed_ + 0.3 * rate;
  last_ = std::pair{now, downloaded};
  return speed_;
}

// --- free functions ---

download::HeaderMap header_map(const HeaderPairs& pairs) {
  // Pairs with an invalid name or value are dropped without an error and the others still go.
  // Names are lowered; repeated names are all appended, in the order given.
  download::HeaderMap out;
  for (const auto& [name, value] : pairs) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      continue;
    if (!valid_header_value(value)) continue;
    out.emplace_back(text::ascii_lower(name), value);
  }
  return out;
}

// The last non-empty piece between slashes, with the query and fragment cut off first:
// "x/a/b.zip?v=2" gives "b.zip", and "x/a/" gives "a". With no path after it, the host itself is
// the name; only a text without any piece falls back to "download".
std::string name_from_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut);
  std::string_view candidate;
  std::size_t start = 0;
  while (start <= head.size()) {
    auto slash = head.find('/', start);
    if (slash == std::string_view::npos) slash = head.size();
    auto piece = head.substr(start, slash - start);
    if (!piece.empty()) candidate = piece;
    start = slash + 1;
  }
  return files::sanitize(candidate.empty() ? std::string_view("download") : candidate);
}

// Brings items read from disk into a state that fits a fresh start, where no job or scan is
// running: Downloading becomes Paused, speeds and connections go to 0, and a scan cut short
// becomes unavailable. Errors that have a reason are rendered again, so they follow the current
// language and not the one they were saved in.
void repair_loaded(std::vector<Item>& items, const fs::path& incomplete_dir, const std::string& interrupted_message) {
  for (auto& item : items) {
    if (item.reason) item.error = i18n::render(*item.reason);
    item.speed = 0;
    item.connections = 0;
    if (item.status == ItemStatus::Downloading) item.status = ItemStatus::Paused;
    if (item.scan && item.scan->state == "running") item.scan = Scan{"unavailable", interrupted_message};
    // Only the folder that belongs to this very id is kept: item 7 may point at `incomplete/7` and
    // nowhere else. A removal deletes the work folder with all its content, so a path from the
    // file is not taken on its word.
    if (item.work_dir &&
        item.work_dir->lexically_normal() != (incomplete_dir / std::to_string(item.id)).lexically_normal())
      item.work_dir.reset();
  }
}

// A file that cannot be read gives an empty list. One that is read only in part gives the items
// that could be read, and its full text is first put beside it as `<name>.bad`, since the next
// save replaces the original.
std::vector<Item> load_list(const fs::path& downloads_path) {
  const auto text = file::read_regular(downloads_path);
  if (!text) return {};
  PartialList list = read_list_partial(*text);
  if (!list.whole) {
    fs::path bad = downloads_path;
    bad += ".bad";
    (void)json::write_atomic(bad, *text);  // best effort: the load goes on either way
  }
  return std::move(list.items);
}

// --- Manager ---

std::shared_ptr<Manager> Manager::create(Config config) { return std::shared_ptr<Manager>(new Manager(std::move(config))); }

// The other members are initialised from `config_`, and `closed_rx_` from `closed_tx_`, so the
// class must declare them in that order.
Manager::Manager(Config config)
    : config_(std::move(config)),
      items_(std::move(config_.items)),
      max_parallel_(config_.settings.max_parallel),
      http_client_(config_.http_client),
      settings_copy_(config_.settings),
      next_id_(1),
      saves_(
          config_.blocking ? *config_.blocking : download::blocking_pool(),
          [this] { return write_list(); },
          SaveCoalescer::Hooks{[this] { ++tasks_alive_; }, [this] { --tasks_alive_; }}),
      closed_tx_(runtime::watch_channel<bool>(false).first),
      closed_rx_(closed_tx_.subscribe()) {
  // A moved-from vector holds unspecified content; clearing it leaves the items in `items_` alone.
  config_.items.clear();
  std::uint64_t max_id = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    max_id = std::max(max_id, items_[i].id);
    taken_ids_.insert(items_[i].id);
  }
  for (const std::uint64_t n : work_folder_ids(config_.incomplete_dir)) {
    max_id = std::max(max_id, n);
    taken_ids_.insert(n);
  }
  // Items 3 and 7 with a work folder 9 give 10. When the highest id is already at or past kMaxId,
  // the counter is put one past it, which sends new_id() to its search for a free number.
  next_id_ = max_id < kMaxId ? max_id + 1 : kMaxId + 1;
  if (!config_.limiter) config_.limiter = std::make_shared<limiter::Limiter>(0);
}

Manager::~Manager() = default;

asio::thread_pool& Manager::blocking_pool() const {
  return config_.blocking ? *config_.blocking : download::blocking_pool();
}

std::uint64_t Manager::new_id() {
  std::lock_guard lock(ids_mutex_);
  std::uint64_t id = next_id_;
  if (id <= kMaxId) {
    ++next_id_;
  } else {
    // Past what the page reads exactly: the smallest id that no item, no work folder
    // found at start and no id handed out since has.
    id = 1;
    while (id < kMaxId && taken_ids_.contains(id)) ++id;
  }
  taken_ids_.insert(id);
  return id;
}

// add_all() returns one id per request, so front() exists.
std::uint64_t Manager::add(NewDownload request, bool queue) {
  std::vector<NewDownload> one;
  one.push_back(std::move(request));
  return add_all(std::move(one), queue).front();
}

// The items are built without the items' lock, then all listed under one lock, and only then
// started, because a start looks its item up in the list. The ids come back in the order of the
// requests. With `queue` set and the queue off, advance_queue() does nothing and the items stay
// Queued until start_queue().
std::vector<std::uint64_t> Manager::add_all(std::vector<NewDownload> requests, bool queue) {
  std::vector<Item> items;
  items.reserve(requests.size());
  for (NewDownload& request : requests) {
    const std::uint64_t id = new_id();
    Item item;
    item.id = id;
    // A name of nothing but blanks counts as none given. The override keeps the text as it was
    // asked for, while `filename` holds the cleaned form.
    if (request.filename && !text::trim(*request.filename).empty()) {
      item.filename = files::sanitize(*request.filename);
      item.filename_override = *request.filename;
    } else {
      // Must come before the URL is moved into the item just below.
      item.filename = name_from_url(request.url);
    }
    item.url = std::move(request.url);
    item.dir = std::move(request.dir);
    item.headers = std::move(request.headers);
    item.kind = request.kind;
    item.audio_url = std::move(request.audio_url);
    item.quality = std::move(request.quality);
    item.auto_dir = request.auto_dir;
    item.work_dir = config_.incomplete_dir / std::to_string(id);
    // An item for a direct start is listed as Paused, so an advance of the queue in the meantime
    // does not pick it up as its own.
    item.status = queue ? ItemStatus::Queued : ItemStatus::Paused;
    item.added = now_seconds();
    // Clamped before the cast to eight bits: 0 becomes 1 and 300 becomes 32, where the cast alone
    // would turn 300 into 44.
    item.max_connections = static_cast<std::uint8_t>(std::clamp<int>(request.connections, 1, 32));
    items.push_back(std::move(item));
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  {
    std::lock_guard lock(items_mutex_);
    for (Item& item : items) {
      ids.push_back(item.id);
      items_.push_back(std::move(item));
    }
  }
  changed_ = true;
  if (queue) {
    advance_queue();
  } else {
    for (const std::uint64_t id : ids) start(id, false);
  }
  return ids;
}

void Manager::start(std::uint64_t id, bool from_queue) {
  start_job(id, from_queue, false);
}

// `waited` marks a start that start_waiting() has just taken out of the line: it must not queue
// behind the others again. This first look at the item only saves work; the same test is repeated
// below under all the locks, since the item can change in between.
void Manager::start_job(std::uint64_t id, bool from_queue, bool waited) {
  {
    std::lock_guard lock(items_mutex_);
    const Item* item = items_.find(id);
    if (!item || item->status == ItemStatus::Completed) return;
  }
  if (config_.on_start_checked) config_.on_start_checked(id);
  std::optional<Item> copy;
  auto [tx, rx] = runtime::watch_channel<bool>(false);
  bool wake_waiting = false;
  {
    // The job's copy is taken and the job registered in one step with the removal's
    // check: a removal either sees the job and stops it, or comes first and nothing starts.
    // Order: running, removals, items (finish_removal takes removals, then items).
    std::lock_guard lock(running_mutex_);
    if (running_.contains(id)) return;
    if (auto renaming = renaming_.find(id); renaming != renaming_.end()) {
      // Started when the rename ends.
      if (!renaming->second || !from_queue) renaming->second = from_queue;
      return;
    }
    bool wait = false;
    if (waited) {
      // The slot seen by start_waiting() can be gone by now, because its lock was released before
      // this call.
      if (running_.size() >= config_.max_running) {
        waiting_.push_front(Waiting{id, from_queue});  // its turn still comes first
        return;
      }
    } else {
      auto line = std::find_if(waiting_.begin(), waiting_.end(),
                               [id](const Waiting& w) { return w.id == id; });
      if (line != waiting_.end()) {
        if (!from_queue) line->from_queue = false;  // asked for by the user: no longer a queue slot
        return;
      }
      // First come, first served: with others waiting, a new start waits behind them.
      wait = running_.size() >= config_.max_running || !waiting_.empty();
      // A slot can be free while others still wait. The new start then goes to the back, and the
      // line is moved on once the locks are released, so the free slot is not left unused.
      wake_waiting = wait && running_.size() < config_.max_running;
    }
    std::lock_guard removals(removals_mutex_);
    if (pending_removals_.contains(id)) return;
    std::lock_guard items(items_mutex_);
    Item* item = items_.edit_id(id);
    if (!item || item->status == ItemStatus::Completed) return;
    changed_ = true;
    if (wait) {
      // advance_queue() skips the ids in the line, so this status does not get the download
      // started a second time.
      item->status = ItemStatus::Queued;
      waiting_.push_back(Waiting{id, from_queue});
    } else {
      // Copied before the fields below change: the job gets the item with its earlier status,
      // error and scan, while the list already shows it downloading.
      copy = *item;
      item->status = ItemStatus::Downloading;
      item->error.reset();
      item->reason.reset();
      item->scan.reset();
      // The sender stays here for pause(), remove() and the stops; the job holds the receiver. The
      // entry occupies a running slot until release_job() erases it.
      running_.emplace(id, RunningJob{std::move(tx), from_queue});
    }
  }
  if (!copy) {
    if (wake_waiting) start_waiting();
    return;
  }
  std::optional<std::string> referer;
  for (const auto& [name, value] : copy->headers)
    if (text::iequals_ascii(name, "referer")) {
      referer = value;
      break;
    }
  // Copied out beforehand: the order in which call arguments are evaluated is not fixed, so
  // reading the URL from `copy` in the call that moves it could find it empty.
  std::string url = copy->url;
  ++tasks_alive_;  // handed over to the task, which counts itself down when it ends
  // The job gets a shared pointer to the Manager, which must therefore be owned by one, as
  // create() sees to. Its own strand keeps the steps of one download from running at the same
  // time.
  asio::co_spawn(runtime::new_strand(config_.executor),
                 run_job(shared_from_this(), std::move(*copy), std::move(rx), id, std::move(referer), std::move(url)),
                 asio::detached);
}

// Takes one start at a time and releases the lock before start_job(), which locks `running_mutex_`
// itself. An entry whose item is gone or completed simply drops out and the next one gets its
// turn.
void Manager::start_waiting() {
  for (;;) {
    Waiting next{};
    {
      std::lock_guard lock(running_mutex_);
      if (waiting_.empty() || running_.size() >= config_.max_running) return;
      next = waiting_.front();
      waiting_.pop_front();
    }
    start_job(next.id, next.from_queue, true);
  }
}

void Manager::advance_queue() {
  // Held until the starts below are made: two calls at once would otherwise count the same free
  // slots and start too many.
  std::lock_guard queue_lock(queue_mutex_);
  if (!queue_on_) return;
  std::size_t q = 0;
  std::unordered_set<std::uint64_t> waiting;
  {
    // A queue start that waits for a running slot holds its queue slot meanwhile.
    std::lock_guard lock(running_mutex_);
    for (const auto& [id, job] : running_) q += job.from_queue ? 1 : 0;
    for (const Waiting& w : waiting_) {
      waiting.insert(w.id);
      q += w.from_queue ? 1 : 0;
    }
  }
  const std::size_t max = max_parallel_;
  // Only the queue's own starts count against the limit, not the user's. With a limit of 3, one
  // queue job running and one waiting, one is free. A limit lowered below the number in use gives
  // 0; the subtraction would wrap.
  const std::size_t free = q >= max ? 0 : max - q;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> queued;
  {
    std::lock_guard lock(items_mutex_);
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].status == ItemStatus::Queued && !waiting.contains(items_[i].id))
        queued.emplace_back(items_[i].added, items_[i].id);
  }
  // The queue is finished only when nothing is queued and none of its starts runs or waits; a last
  // job still running keeps it on.
  if (queued.empty() && q == 0) {
    queue_on_ = false;
    changed_ = true;
    emit("queue-finished", events::queue_finished());
    return;
  }
  // Oldest first. Times are whole seconds, so downloads added together often tie, and the smaller
  // id then goes first.
  std::sort(queued.begin(), queued.end());
  for (std::size_t i = 0; i < queued.size() && i < free; ++i) start(queued[i].second, true);
}

void Manager::start_queue() {
  queue_on_ = true;
  changed_ = true;
  advance_queue();
}

void Manager::stop_queue() {
  queue_on_ = false;
  changed_ = true;
  std::lock_guard lock(running_mutex_);
  // A queue start still waiting for its slot stays queued, out of the line.
  std::erase_if(waiting_, [](const Waiting& w) { return w.from_queue; });
  std::lock_guard stopped(queue_stopped_mutex_);
  for (auto& [id, job] : running_) {
    if (!job.from_queue) continue;
    // Noted while `running_mutex_` is held, which release_job() needs before it looks here. A job
    // that ends at once still finds its mark and goes back to Queued. The user's own downloads
    // keep running.
    queue_stopped_.insert(id);
    job.control.send(true);
  }
}

// Unlike stop_queue(), this leaves no mark in `queue_stopped_`, so a job stopped only from here is
// not put back in the queue when it ends.
void Manager::stop_all() {
  queue_on_ = false;
  changed_ = true;
  std::lock_guard lock(running_mutex_);
  for (auto& [id, job] : running_) job.control.send(true);
  // Waiting starts end too: the user's become paused, the queue's stay queued.
  if (!waiting_.empty()) {
    std::lock_guard items(items_mutex_);
    for (const Waiting& w : waiting_) {
      if (w.from_queue) continue;
      if (Item* item = items_.edit_id(w.id); item && item->status == ItemStatus::Queued) {
        item->status = ItemStatus::Paused;
        changed_ = true;
      }
    }
    waiting_.clear();
  }
}

// True when a running job was told to stop or a waiting start was taken out of the line, false
// when the id is neither. For a running job this is only the request: it still holds its slot
// until it is released.
bool Manager::pause(std::uint64_t id) {
  std::lock_guard lock(running_mutex_);
  auto it = running_.find(id);
  if (it != running_.end()) {
    it->second.control.send(true);
    return true;
  }
  auto line =
      std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
  if (line == waiting_.end()) return false;
  waiting_.erase(line);
  std::lock_guard items(items_mutex_);
  // The line had set it to Queued; left so, an active queue would start the download the user has
  // just paused.
  if (Item* item = items_.edit_id(id); item && item->status == ItemStatus::Queued) {
    item->status = ItemStatus::Paused;
    changed_ = true;
  }
  return true;
}

asio::awaitable<void> Manager::remove(std::vector<std::uint64_t> ids, bool delete_file) {
  for (const auto id : ids) {
    {
      std::lock_guard lock(removals_mutex_);
      // Recorded before `running_` is looked at: a start that comes later finds the pending
      // removal and gives up, and one that came earlier is found running below. Asking again for
      // the same id replaces the earlier choice about the file.
      pending_removals_[id] = delete_file;
    }
    {
      std::lock_guard lock(running_mutex_);
      auto it = running_.find(id);
      if (it != running_.end()) {
        // A running job still uses its files, so it is only told to stop and its removal stays
        // pending. The others are removed here and now.
        it->second.control.send(true);
        continue;
      }
    }
    co_await finish_removal(id);
  }
}

// Guards the deletion of a whole folder. For id 7, `incomplete/./7` under the same root passes
// after normalising, while `incomplete/8` and every relative path fail.
bool Manager::is_own_work_dir(std::uint64_t id, const fs::path& dir) const {
  return dir.is_absolute() &&
         dir.lexically_normal() == (config_.incomplete_dir / std::to_string(id)).lexically_normal();
}

// False only when no removal is pending for the id. The entry is erased under its lock, so of two
// calls for one id a single one does the work; an item no longer listed still gives true. All
// locks are released before the first wait on file work.
asio::awaitable<bool> Manager::finish_removal(std::uint64_t id) {
  bool delete_file = false;
  std::optional<Item> item;
  {
    // The item leaves the list while its removal is still pending, so a start in between
    // finds one or the other.
    std::lock_guard lock(removals_mutex_);
    auto it = pending_removals_.find(id);
    if (it == pending_removals_.end()) co_return false;
    delete_file = it->second;
    {
      std::lock_guard items(items_mutex_);
      if (const auto i = items_.index_of(id)) item = items_.take(*i);
    }
    pending_removals_.erase(it);
  }
  changed_ = true;
  {
    // Taken only after the removals' lock is released: start_job() locks running first and
    // removals second, and the opposite nesting could leave both waiting for each other.
    std::lock_guard lock(running_mutex_);
    std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
  }
  if (!item) co_return true;

  auto& pool = blocking_pool();
  if (item->status != ItemStatus::Completed) {
    std::optional<fs::path> work_dir;
    if (item->work_dir && is_own_work_dir(id, *item->work_dir)) work_dir = item->work_dir;
    if (work_dir) {
      // A file that finished but could not be moved is the user's: without "delete
      // files" it goes to its folder; if that fails too, the work folder stays.
      bool keep_folder = false;
      if (!delete_file) {
        std::vector<fs::path> outputs = co_await runtime::run_blocking(pool, [&] {
          std::vector<fs::path> found;
          std::error_code ec;
          for (fs::directory_iterator it(*work_dir, ec), end; !ec && it != end; it.increment(ec)) {
            // An error code of its own: a failed look at one entry must not end the loop, which
            // stops on `ec`.
            std::error_code sec;
            if (it->symlink_status(sec).type() == fs::file_type::regular && !is_side_file(it->path().filename().string()))
              found.push_back(it->path());
          }
          return found;
        });
        for (const auto& output : outputs) {
          const std::string name = text::decode_lossy(output.filename().native());
          // An automatic folder is chosen anew from the present settings and the file's name; a
          // folder picked for the download is used as it is.
          const fs::path folder = item->auto_dir ? settings::target_dir(settings(), config_.default_dir, name) : item->dir;
          auto moved = co_await files::move_to_free_name(pool, output, folder, name);
          if (!moved) keep_folder = true;
        }
      }
      if (!keep_folder) {
        co_await runtime::run_blocking(pool, [&] {
          std::error_code ec;
          // Only a real folder is deleted; a symbolic link standing in its place is left alone.
          if (fs::symlink_status(*work_dir, ec).type() == fs::file_type::directory) fs::remove_all(*work_dir, ec);
        });
      }
    } else if (delete_file) {
      // Without a work folder of its own, the partial file and the state belong to the destination
      // path and are removed there.
      const fs::path dest = item->dir / item->filename;
      co_await runtime::run_blocking(pool, [&] {
        std::error_code ec;
        fs::remove(files::with_suffix(dest, files::kPartSuffix), ec);
      });
      co_await state::remove(pool, dest);
    }
    // A threat turns a finished download into an error while its file stays at `path`.
    if (delete_file && item->path && item->scan && item->scan->state == "threat") {
      const fs::path infected = *item->path;
      co_await runtime::run_blocking(pool, [&] {
        std::error_code ec;
        fs::remove(infected, ec);
      });
    }
  } else if (delete_file) {
    // The recorded path comes first, as the file may lie elsewhere than folder and name say. A
    // file already gone is no failure.
    const fs::path target = item->path ? *item->path : item->dir / item->filename;
    co_await runtime::run_blocking(pool, [&] {
      std::error_code ec;
      fs::remove(target, ec);
    });
  }
  co_return true;
}

// Refused while the download runs. For the rest of the call the id stands in `renaming_`, so a
// start asked for meanwhile is deferred and does not open files that are being renamed. A finished
// download has its file renamed, an unfinished one its side files, and the list changes only after
// the disk did.
asio::awaitable<Result<void, std::string>> Manager::rename(std::uint64_t id, std::string name) {
  const auto lang = i18n::current_language();
  {
    std::lock_guard lock(running_mutex_);
    if (running_.contains(id)) co_return Err{i18n::translate(lang, "mgr.stopBeforeRename")};
    renaming_[id] = std::nullopt;
  }
  // However the rename ends: a start asked for meanwhile runs now.
  struct Renaming {
    Manager& m;
    std::uint64_t id;
    ~Renaming() {
      std::optional<bool> deferred;
      {
        // The lock ends before start() is called, which takes the same one.
        std::lock_guard lock(m.running_mutex_);
        if (auto it = m.renaming_.find(id); it != m.renaming_.end()) {
          deferred = it->second;
          m.renaming_.erase(it);
        }
      }
      if (deferred) m.start(id, *deferred);
    }
  } renaming{*this, id};
  auto copy = find(id);
  if (!copy) co_return Err{i18n::translate(lang, "app.downloadNotFound")};
  std::string new_name = files::sanitize(text::trim(name));
  // A blank name (cleaned to underscores) changes nothing; tested before the old
  // extension is added, which would otherwise turn "" into "_.mp4".
  if (std::all_of(new_name.begin(), new_name.end(), [](char c) { return c == '_'; }))
    co_return Result<void, std::string>{};
  // The old extension is added only to a name without any dot: for "clip.mp4", "film" becomes
  // "film.mp4" and "film.mkv" stays as given.
  if (new_name.find('.') == std::string::npos && copy->filename.find('.') != std::string::npos)
    new_name += "." + last_dot_extension(copy->filename);
  if (new_name == copy->filename) co_return Result<void, std::string>{};

  auto& pool = blocking_pool();
  if (copy->status == ItemStatus::Completed) {
    const fs::path current = copy->path ? *copy->path : copy->dir / copy->filename;
    const fs::path next = current.parent_path() / new_name;
    auto r = co_await runtime::run_blocking(pool, [&]() -> Result<void, std::string> {
      std::error_code ec;
      // The link itself is tested, not its target, so a dangling link also counts as a taken name.
      if (fs::exists(fs::symlink_status(next, ec)) && !ec)
        return Err{i18n::translate_args("mgr.exists", {{"name", new_name}})};
      // No replace: a file that appeared since the test is not overwritten either.
      if (files::rename_noreplace(current.c_str(), next.c_str()) != 0) {
        // Read at once, before another call can overwrite it.
        const int e = errno;
        if (e == EEXIST) return Err{i18n::translate_args("mgr.exists", {{"name", new_name}})};
        return Err{i18n::translate_args("mgr.renameFailed", {{"e", std::generic_category().message(e)}})};
      }
      return {};
    });
    if (!r) co_return r;
    // The item is looked up again by id, because the list may have changed while the file work
    // ran.
    update(id, [&](Item& item) {
      item.filename = new_name;
      item.path = next;
    });
  } else {
    fs::path base = copy->dir;
    if (copy->work_dir && is_own_work_dir(id, *copy->work_dir)) base = *copy->work_dir;
    auto r = co_await runtime::run_blocking(pool, [&]() -> Result<void, std::string> {
      std::vector<std::pair<fs::path, fs::path>> moved;
      for (std::string_view suffix : {".part", ".ondrix.json", ".ondrix-hls", ".ondrix-mux"}) {
        const fs::path from = files::with_suffix(base / copy->filename, suffix);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from, ec)) || ec) continue;
        const fs::path to = files::with_suffix(base / new_name, suffix);
        // Another download's side file of that name is never replaced.
        if (files::rename_noreplace(from.c_str(), to.c_str()) != 0) {
          const int e = errno;
          // The record keeps the old name: so do its files.
          for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            (void)files::rename_noreplace(it->second.c_str(), it->first.c_str());
          return Err{i18n::translate_args("mgr.renameFailed", {{"e", std::generic_category().message(e)}})};
        }
        // Noted only after it succeeded, so the way back touches just the files really renamed: if
        // ".part" went through and ".ondrix.json" fails, ".part" gets its old name again.
        moved.emplace_back(from, to);
        if (config_.on_side_file_renamed) config_.on_side_file_renamed(to);
      }
      return {};
    });
    if (!r) co_return r;
    update(id, [&](Item& item) {
      item.filename = new_name;
      item.filename_override = new_name;
    });
  }
  save();
  co_return Result<void, std::string>{};
}

std::vector<Item> Manager::list() const {
  std::lock_guard lock(items_mutex_);
  return items_.items();
}

// Returns a copy: the pointer from the list could dangle as soon as the lock is released.
std::optional<Item> Manager::find(std::uint64_t id) const {
  std::lock_guard lock(items_mutex_);
  if (const Item* item = items_.find(id)) return *item;
  return std::nullopt;
}

std::shared_ptr<httpclient::Client> Manager::client() const {
  std::lock_guard lock(client_mutex_);
  return http_client_;
}

// Those who already hold the old client keep it alive through their shared pointer; later calls of
// client() get the new one.
void Manager::set_client(std::shared_ptr<httpclient::Client> client) {
  std::lock_guard lock(client_mutex_);
  http_client_ = std::move(client);
}

std::size_t Manager::running_count() const {
  std::lock_guard lock(running_mutex_);
  return running_.size();
}

std::size_t Manager::waiting_count() const {
  std::lock_guard lock(running_mutex_);
  return waiting_.size();
}

bool Manager::is_running(std::uint64_t id) const {
  std::lock_guard lock(running_mutex_);
  return running_.contains(id);
}

// The recorded path, or else the place where folder and name put the file. It is not checked on
// disk, so an unfinished download gets a path too.
std::optional<fs::path> Manager::file_path(std::uint64_t id) const {
  std::lock_guard lock(items_mutex_);
  if (const Item* item = items_.find(id)) return item->path ? *item->path : item->dir / item->filename;
  return std::nullopt;
}

settings::Settings Manager::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_copy_;
}

void Manager::set_settings(settings::Settings s) {
  std::lock_guard lock(settings_mutex_);
  settings_copy_ = std::move(s);
}

// `fn` runs under the items' lock, so it must be short and must not call a method that takes that
// lock. The item counts as changed whatever `fn` does, even nothing.
bool Manager::update(std::uint64_t id, const std::function<void(Item&)>& fn) {
  std::lock_guard lock(items_mutex_);
  Item* item = items_.edit_id(id);
  if (!item) return false;
  fn(*item);
  changed_ = true;
  return true;
}

void Manager::set_scan(std::uint64_t id, const std::string& state, const std::string& message) {
  std::optional<std::string> filename;
  {
    std::lock_guard lock(items_mutex_);
    if (Item* item = items_.edit_id(id)) {
      // A threat turns even a completed download into an error. The scan's state and the kept
      // `path` are what finish_removal() later uses to find and delete that file.
      if (state == "threat") {
        item->status = ItemStatus::Error;
        set_error_text(*item, message);
      }
      item->scan = Scan{state, message};
      filename = item->filename;
      changed_ = true;
    }
  }
  save();
  emit_downloads();
  if (filename && state == "threat") {
    emit("download-threat", events::download_threat(*filename, id, message));
  }
}

// The slot is freed first and the line served last, so start_waiting() sees the free slot. The
// stop mark is erased for every outcome: a download that completed despite the stop keeps its
// result, and no old mark is left for its next run.
void Manager::release_job(std::uint64_t id, ItemStatus outcome) {
  {
    std::lock_guard lock(running_mutex_);
    running_.erase(id);
  }
  if (config_.on_job_released) config_.on_job_released(id);
  bool was_stopped = false;
  {
    std::lock_guard lock(queue_stopped_mutex_);
    was_stopped = queue_stopped_.erase(id) > 0;
  }
  if (was_stopped && outcome == ItemStatus::Paused) {
    // Only a download that is still the paused one goes back to the queue: one resumed
    // meanwhile is downloading again and keeps that status.
    std::lock_guard lock(items_mutex_);
    // Looked up without marking; edit() is called only when the status really changes, so an
    // untouched item is not sent again.
    const auto i = items_.index_of(id);
    if (i && items_[*i].status == ItemStatus::Paused) {
      items_.edit(*i).status = ItemStatus::Queued;
      changed_ = true;
    }
  }
  start_waiting();
}

void Manager::save() {
  saves_.ask(shared_from_this());
}

void Manager::save_and_wait() {
  saves_.ask_and_flush();
}

asio::awaitable<void> Manager::flush() {
  // The wait for the disk blocks its thread, so it takes place in the blocking pool. The captured
  // pointer keeps the Manager alive until it is over.
  co_await runtime::run_blocking(blocking_pool(), [self = shared_from_this()] { self->save_and_wait(); });
}

bool Manager::save_idle() const {
  return saves_.idle();
}

bool Manager::write_list() {
  // Only the running writer refreshes and reads the kept indented text, and one runs at a
  // time: that is the text's own lock.
  {
    // The items' lock covers only the refresh; the slow write goes on without it, and changes made
    // meanwhile are left for a later save.
    std::lock_guard items(items_mutex_);
    items_.refresh(ItemList::Form::Indented);
  }
  if (config_.on_save_copied) config_.on_save_copied();
  return write_private(config_.downloads_path, items_.text(ItemList::Form::Indented));
}

void Manager::emit(std::string_view event, const std::string& payload) {
  if (!config_.sink) return;
  try {
    config_.sink->emit(event, payload);
  } catch (...) {
    // Delivery failures are ignored: a window that lost an event reads the list anew when
    // its page starts again.
  }
}

void Manager::relabel() {
  bool any = false;
  {
    std::lock_guard lock(items_mutex_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i].reason) continue;
      std::string text = i18n::render(*items_[i].reason);
      // Compared before edit(), so texts that come out the same are neither serialised nor sent
      // again. An item with a reason but no error text differs and gets one.
      if (items_[i].error == text) continue;
      items_.edit(i).error = std::move(text);
      any = true;
    }
    if (any) changed_ = true;
  }
  if (!any) return;
  save();
  emit_downloads();
}

void Manager::emit_downloads() {
  // One sender at a time: the text stays put while the sink reads it, and a later event
  // always carries the later changes.
  std::lock_guard text_lock(text_mutex_);
  std::string changes;
  {
    // Taken also for a sink that drops the list, so that they do not pile up.
    std::lock_guard lock(items_mutex_);
    // Empties the list's record of changes, so each change goes out once. `text_mutex_` serves as
    // the compact text's lock here and is taken before the items' lock.
    changes = items_.take_changes();
  }
  if (changes.empty() || !config_.sink || !config_.sink->wants("downloads")) return;
  emit("downloads", changes);
}

void Manager::tick(TickerState& state) {
  ++state.ticks;
  // The flag is cleared before the changes are read: one made while the events go out sets it
  // again and is seen by the next tick.
  if (changed_.exchange(false)) {
    state.save_pending = true;
    emit_downloads();
    emit("queue", events::queue(queue_on_.load()));
  }
  // Events go out on the tick that sees the change, saves only on every sixth: a change seen on
  // tick 7 is sent then and saved on tick 12, together with all that came between.
  if (state.save_pending && state.ticks % 6 == 0) {
    save();
    state.save_pending = false;
  }
}

// Only gives the signal to those who watch the channel; it neither stops the jobs nor saves the
// list.
void Manager::close() { closed_tx_.send(true); }

}  // namespace ondrix::manager
