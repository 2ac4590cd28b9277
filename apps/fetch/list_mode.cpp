// ondrix-fetch --list FILE --dir DIR [--parallel N] [--connections C] [--data DIR2]
//
// Every address of FILE (one a line; blank lines skipped) goes to a headless download
// manager, the one the desktop program runs: its queue with N in parallel (default 3),
// C connections a download (default 8), default settings except the download folder DIR
// (created when missing) and no category folders, its downloads.json and work folders in
// the data folder DIR2 (by default a temporary one, removed at the end). The queue starts
// at once. Standard output gets one JSON line per finished download,
// {"url":...,"outcome":"completed","path":...} or {"url":...,"error":...}, in the order
// they finish, then {"completed":K,"failed":F}. Exit status 0 when every download
// completed, 1 otherwise (bad arguments print {"error":TEXT}). SIGINT and SIGTERM stop the
// queue: running downloads pause, the rest stay queued, and the summary counts only what
// finished.
#include "apps/fetch/list_mode.hpp"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "apps/desktop/manager/setup.hpp"
#include "apps/fetch/hls_modes.hpp"
#include "apps/fetch/output.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/http.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::fetch {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: ondrix-fetch --list FILE --dir DIR [--parallel N] [--connections C] [--data DIR2]";

struct ListArgs {
  std::string list;
  std::string dir;
  std::string data;
  std::uint64_t parallel = 3;
  std::uint64_t connections = 8;
};

std::optional<std::string> parse_list_args(int argc, char** argv, ListArgs& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "--list" && a != "--dir" && a != "--data" && a != "--parallel" && a != "--connections")
      return a.starts_with("--") ? "unknown option " + std::string(a) : "unexpected argument " + std::string(a);
    if (i + 1 >= argc) return "missing value for " + std::string(a);
    const std::string_view v = argv[++i];
    if (a == "--list") args.list = v;
    else if (a == "--dir") args.dir = v;
    else if (a == "--data") args.data = v;
    else {
      // The bounds of the settings: 1..20 in parallel, 1..32 connections.
      const std::uint64_t max = a == "--parallel" ? 20 : 32;
      const auto n = http::parse_u64(v);
      if (!n || *n < 1 || *n > max)
        return "invalid value for " + std::string(a) + ": " + std::string(v) + " (1 to " + std::to_string(max) + ")";
      (a == "--parallel" ? args.parallel : args.connections) = *n;
    }
  }
  if (args.list.empty() || args.dir.empty()) return std::string(kUsage);
  return std::nullopt;
}

// The addresses of the list file, or the error text.
std::optional<std::string> read_list(const std::string& file, std::vector<std::string>& urls) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read the list " + file;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view url = text::trim(line);
    if (!url.empty()) urls.emplace_back(url);
  }
  if (in.bad()) return "cannot read the list " + file;
  if (urls.empty()) return "the list " + file + " holds no address";
  return std::nullopt;
}

// Collects the ids of the downloads that finished; the main thread prints them. It never
// calls back into the manager (events may come while a manager operation is under way).
class FinishedEvents : public manager::EventSink {
 public:
  bool wants(std::string_view event) const override { return event == "download-finished"; }
  void emit(std::string_view event, const std::string& payload) override {
    if (event != "download-finished") return;
    auto v = json::parse_strict(payload);
    if (!v || !v.value().is_object() || !v.value().contains("id")) return;
    std::lock_guard lock(mutex_);
    finished_.push_back(v.value()["id"].get<std::uint64_t>());
    cv_.notify_all();
  }
  void interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    cv_.notify_all();
  }
  // The ids finished since the last call; waits at most `timeout` for one.
  std::deque<std::uint64_t> take(std::chrono::milliseconds timeout, bool& interrupted) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !finished_.empty() || interrupted_; });
    interrupted = interrupted_;
    return std::exchange(finished_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> finished_;
  bool interrupted_ = false;
};

// A private temporary data folder, or the error text.
std::optional<std::string> make_temp_data(fs::path& out) {
  std::string pattern = (platform::temp_dir() / "ondrix-fetch-list-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return "cannot create a temporary data folder in " + platform::temp_dir().string();
  out = pattern;
  return std::nullopt;
}

}  // namespace

int list_main(int argc, char** argv) {
  ListArgs args;
  if (auto error = parse_list_args(argc, argv, args)) return fail(*error);
  std::vector<std::string> urls;
  if (auto error = read_list(args.list, urls)) return fail(*error);
  std::error_code ec;
  const fs::path dir = fs::absolute(args.dir, ec);
  if (ec || (fs::create_directories(dir, ec), ec) || !fs::is_directory(dir, ec))
    return fail("cannot use the download folder " + args.dir);
  fs::path data;
  const bool temporary_data = args.data.empty();
  if (temporary_data) {
    if (auto error = make_temp_data(data)) return fail(*error);
  } else {
    data = fs::absolute(args.data, ec);
    if (ec || (fs::create_directories(data, ec), ec) || !fs::is_directory(data, ec))
      return fail("cannot use the data folder " + args.data);
  }

  runtime::Runtime rt;
  auto events = std::make_shared<FinishedEvents>();
  main::ManagerSetup setup;
  setup.executor = rt.executor();
  setup.settings = settings::Settings::defaults();
  setup.settings.download_dir = dir.string();
  setup.settings.category_folders = false;
  setup.settings.max_parallel = static_cast<std::uint8_t>(args.parallel);
  setup.settings.connections = static_cast<std::uint8_t>(args.connections);
  setup.settings = settings::Settings::normalize(std::move(setup.settings));
  setup.sink = events;
  setup.roaming_dir = data;
  setup.local_dir = data;
  auto manager = main::setup_manager(std::move(setup));

  std::unordered_set<std::uint64_t> pending;
  for (auto& url : urls) {
    manager::NewDownload request;
    request.url = std::move(url);
    request.dir = dir;
    request.connections = static_cast<std::uint8_t>(args.connections);
    pending.insert(manager->add(std::move(request), true));
  }
  manager->save();

  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([manager, events](const std::error_code& error, int) {
    if (error) return;
    manager->stop_queue();
    events->interrupt();
  });
  manager->start_queue();

  std::uint64_t completed = 0, failed = 0;
  for (;;) {
    bool interrupted = false;
    for (const std::uint64_t id : events->take(std::chrono::milliseconds(100), interrupted)) {
      if (!pending.erase(id)) continue;
      const auto item = manager->find(id);
      if (!item) continue;
      json::Value line = json::Value::object();
      line["url"] = item->url;
      if (item->status == manager::ItemStatus::Completed) {
        ++completed;
        line["outcome"] = "completed";
        line["path"] = item->path ? item->path->string() : (item->dir / item->filename).string();
      } else {
        ++failed;
        line["error"] = item->error.value_or(std::string("failed"));
      }
      print_line(line);
    }
    if (pending.empty()) break;
    // Stopped: the running downloads pause and send no finish; wait for them to leave.
    if (interrupted && manager->running_count() == 0) break;
  }
  std::error_code ignored;
  signals.cancel(ignored);
  manager->stop_all();
  for (int wait = 0; wait < 50 && manager->running_count() != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  manager->save_and_wait();
  manager->close();

  json::Value summary = json::Value::object();
  summary["completed"] = completed;
  summary["failed"] = failed;
  print_line(summary);
  rt.stop();
  manager.reset();
  if (temporary_data) fs::remove_all(data, ec);
  return completed == urls.size() ? 0 : 1;
}

}  // namespace ondrix::fetch
