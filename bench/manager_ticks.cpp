// Long lists: what the download manager costs with a large downloads.json.
//
// For each list size it writes a downloads.json of that many downloads (completed,
// paused and queued, with segments on the paused ones), then measures, on the real
// manager set-up (the desktop program's: load, repairs, Manager, no ticker; the ticks
// are driven here one after another):
//   start: setup_manager and the whole list's text a window reads with `list`;
//   tick, one item changed: one progress update of one download, then Manager::tick
//     (publishes `downloads`, that item's change, and `queue`), without the tick's save;
//     the item's text keeps its length;
//   tick, one item changed, its text's length changing (a speed or byte count of another
//     number of digits, the common case of a running download), in the middle of the
//     list and at its end (the newest download);
//   tick, nothing changed;
//   save: one progress update, then Manager::save (downloads.json written whole).
// Each figure is the median over --ticks repetitions (wall time, with the slowest one,
// and this thread's CPU time, which a loaded machine disturbs less). The sink keeps only
// the payload size, so the figures are the core's side of a tick.
//
//   build/release/bench/ondrix-manager-ticks [--sizes 500,5000] [--ticks 200]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/manager/item.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ondrix;
using Clock = std::chrono::steady_clock;

class SizeSink : public manager::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    if (event == "downloads") {
      last_downloads_bytes.store(payload.size());
      ++downloads_events;
    }
  }
  std::atomic<std::size_t> last_downloads_bytes{0};
  std::atomic<std::size_t> downloads_events{0};
};

std::vector<manager::Item> make_items(std::size_t n, const fs::path& dir) {
  std::vector<manager::Item> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    manager::Item item;
    item.id = i + 1;
    item.url = "https://downloads.example.org/releases/" + std::to_string(i) + "/file-" + std::to_string(i) + ".bin";
    item.dir = dir;
    item.filename = "file-" + std::to_string(i) + ".bin";
    item.size = 50'000'000 + i * 1'000;
    item.added = 1'780'000'000'000 + i * 1'000;
    item.max_connections = 8;
    item.resumable = true;
    switch (i % 10) {
      case 0:  // paused half-way, with its segments
        item.status = manager::ItemStatus::Paused;
        for (std::uint64_t s = 0; s < 8; ++s) {
          const std::uint64_t start = *item.size / 8 * s;
          const std::uint64_t end = s == 7 ? *item.size : *item.size / 8 * (s + 1);
          item.segments.push_back({start, end, start + (end - start) / 2});
        }
        item.downloaded = *item.size / 2;
        break;
      case 1:
        item.status = manager::ItemStatus::Queued;
        break;
      default:
        item.status = manager::ItemStatus::Completed;
        item.downloaded = *item.size;
        item.path = dir / item.filename;
        break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

struct Figures {
  double median_ms = 0;
  double worst_ms = 0;
  double cpu_median_ms = 0;
};

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU milliseconds of each repetition.
struct Samples {
  std::vector<double> wall, cpu;
  template <class F>
  void time(F&& f) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
};

Figures summary(Samples s) {
  std::sort(s.wall.begin(), s.wall.end());
  std::sort(s.cpu.begin(), s.cpu.end());
  return {s.wall[s.wall.size() / 2], s.wall.back(), s.cpu[s.cpu.size() / 2]};
}

void run(std::size_t n, std::size_t ticks) {
  std::string pattern = (platform::temp_dir() / "ondrix-manager-ticks-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path data = pattern;
  const fs::path downloads = data / "downloads";
  fs::create_directories(downloads);
  const std::string text = manager::serialize_list(make_items(n, downloads), true);
  std::ofstream(data / "downloads.json", std::ios::binary) << text;

  runtime::Runtime rt;
  auto sink = std::make_shared<SizeSink>();
  main::ManagerSetup setup;
  setup.executor = rt.executor();
  setup.settings = settings::Settings::defaults();
  setup.settings.download_dir = downloads.string();
  setup.settings = settings::Settings::normalize(std::move(setup.settings));
  setup.sink = sink;
  setup.roaming_dir = data;
  setup.local_dir = data;
  setup.start_ticker = [](asio::awaitable<void>) {};  // ticks are driven below

  std::shared_ptr<manager::Manager> manager;
  std::size_t list_bytes = 0;
  Samples start;
  start.time([&] {
    manager = main::setup_manager(std::move(setup));
    list_bytes = manager::serialize_list(manager->list(), false).size();
  });
  if (manager->list().size() != n || sink->downloads_events.load() != 0) {
    std::fprintf(stderr, "list of %zu read as %zu items\n", n, manager->list().size());
    std::exit(1);
  }

  manager::TickerState state;
  // Keeps every measured tick off the save tick (every 6th): the save is measured apart.
  auto next_tick = [&] {
    if ((state.ticks + 1) % 6 == 0) ++state.ticks;
  };
  Samples changed, resized, newest, unchanged, saves;
  // Running downloads in the middle of the list: one whose text keeps its length, one
  // whose text changes it.
  const std::uint64_t moving = n / 2 + 1;
  const std::uint64_t resizing = n / 2 + 11;
  const std::uint64_t last = n;
  for (std::size_t i = 0; i < ticks; ++i) {
    next_tick();
    changed.time([&] {
      manager->update(moving, [&](manager::Item& item) {
        item.downloaded = 20'000'000 + (i * 65'536) % 50'000'000;
        item.speed = 1'000'000.0 + static_cast<double>(i);
      });
      manager->tick(state);
    });
    // The item's numbers flip between short and long texts from one tick to the next.
    const auto flip = [&](std::uint64_t id) {
      manager->update(id, [&](manager::Item& item) {
        item.downloaded = i % 2 ? 7 : 123'456'789;
        item.speed = i % 2 ? 12'345.678 : 1'000'000.0;
      });
      manager->tick(state);
    };
    next_tick();
    resized.time([&] { flip(resizing); });
    next_tick();
    newest.time([&] { flip(last); });
    next_tick();
    unchanged.time([&] { manager->tick(state); });
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(ticks / 10, 5); ++i)
    saves.time([&] {
      manager->update(resizing, [&](manager::Item& item) { item.downloaded = i % 2 ? 7 : 123'456'789; });
      manager->save();
    });
  const std::size_t event_bytes = sink->last_downloads_bytes.load();
  if (sink->downloads_events.load() != 3 * ticks) {
    std::fprintf(stderr, "%zu downloads events for %zu changed ticks\n",
                 sink->downloads_events.load(), ticks);
    std::exit(1);
  }
  const Figures st = summary(start), c = summary(changed), r = summary(resized), e = summary(newest),
                u = summary(unchanged), s = summary(saves);
  std::printf(
      "%5zu items: start %7.1f ms (cpu %7.1f) | tick, one changed %7.3f ms (cpu %7.3f, worst %7.2f) | "
      "same, length changed %7.3f ms (cpu %7.3f, worst %7.2f) | same, at the end %7.3f ms (cpu %7.3f) | "
      "tick, none changed %6.4f ms | "
      "save %7.2f ms (cpu %7.2f) | list %zu bytes, event %zu bytes, file %zu bytes\n",
      n, st.median_ms, st.cpu_median_ms, c.median_ms, c.cpu_median_ms, c.worst_ms, r.median_ms,
      r.cpu_median_ms, r.worst_ms, e.median_ms, e.cpu_median_ms, u.median_ms, s.median_ms,
      s.cpu_median_ms, list_bytes, event_bytes, text.size());
  std::fflush(stdout);
  manager->close();
  manager.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{500, 5000};
  std::size_t ticks = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--ticks") {
      ticks = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    } else if (a == "--sizes") {
      sizes.clear();
      std::string list = argv[i + 1];
      for (std::size_t pos = 0; pos < list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        if (const auto v = std::strtoul(list.substr(pos, comma - pos).c_str(), nullptr, 10); v > 0) sizes.push_back(v);
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--sizes 500,5000] [--ticks 200]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) return 2;
  for (const std::size_t n : sizes) run(n, ticks);
  return 0;
}
