// The headless download manager (ondrix-fetch --list) killed with SIGKILL at random
// instants of a burst of list saves (many small downloads finishing, each finish saved),
// restarted after each kill with new addresses: downloads.json always reads whole and
// holds every item of the last save that completed, and no completed record lacks its file.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/manager/item.hpp"
#include "engine/state.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 12;
constexpr int kFiles = 40;
constexpr std::uint32_t kDefaultSeed = 23;

std::set<std::string> urls_of(const std::vector<manager::Item>& items) {
  std::set<std::string> urls;
  for (const auto& item : items) urls.insert(item.url);
  return urls;
}

TEST(ListKills, EveryKillLeavesAListThatReadsAndHoldsTheLastSave) {
  const std::uint32_t seed = testing::kill_seed(kDefaultSeed);
  std::mt19937 random(seed);

  testing::Sandbox box("ondrix-list-kills");
  const fs::path root = box.make_dir("www");
  const fs::path dir = box.make_dir("downloads");
  const fs::path data = box.make_dir("data");
  for (int i = 0; i < kFiles; ++i) box.write_file("www/f" + std::to_string(i) + ".bin", testing::random_bytes(128 * 1024, i));
  testing::Nginx nginx({.root = root, .https = false});
  const fs::path list_file = data / "downloads.json";

  const auto start = [&](int run, int files) {
    std::string text;
    std::vector<std::string> urls;
    for (int i = 0; i < files; ++i) {
      urls.push_back(nginx.http_url("/f" + std::to_string(i) + ".bin?run=" + std::to_string(run)));
      text += urls.back() + "\n";
    }
    const fs::path addresses = box.write_file("list" + std::to_string(run) + ".txt", text);
    auto tool = std::make_unique<testing::ChildProgram>(
        testing::command(ONDRIX_FETCH_BINARY, {"--list", addresses.string(), "--dir", dir.string(), "--data",
                                               data.string(), "--parallel", "8", "--connections", "1"}),
        box / "out.json");
    return std::make_pair(std::move(tool), std::set<std::string>(urls.begin(), urls.end()));
  };
  // The list as it stands: it must read whole, hold each record once, and a completed
  // record's file must be there.
  const auto read_saved = [&](const std::string& when) -> std::optional<std::set<std::string>> {
    EXPECT_FALSE(fs::exists(data / "downloads.json.bad")) << when << ": the list did not read at the start";
    if (!fs::exists(list_file)) return std::nullopt;
    auto items = manager::read_list(testing::read_whole_file(list_file));
    EXPECT_TRUE(items.ok()) << when << ": " << (items.ok() ? "" : items.error());
    if (!items.ok()) return std::set<std::string>{};
    std::set<std::uint64_t> ids;
    std::size_t completed = 0;
    for (const auto& item : *items) {
      completed += item.status == manager::ItemStatus::Completed;
      EXPECT_TRUE(ids.insert(item.id).second) << when << ": id " << item.id << " twice";
      if (item.status == manager::ItemStatus::Completed) {
        const fs::path file = item.path ? *item.path : item.dir / item.filename;
        EXPECT_TRUE(fs::exists(file)) << when << ": completed " << item.url << " without " << file;
      }
    }
    std::printf("%s: %zu records, %zu completed\n", when.c_str(), items->size(), completed);
    return urls_of(*items);
  };

  // The side files in the work folders: a ".part" always has its state, and a state
  // without its ".part" claims nothing (a kill between a fresh state and its ".part"),
  // unless the kill came between the final rename and the state's removal: then the
  // finished file is beside it. Returns how many such finished pairs there are.
  const auto check_side_files = [&](const std::string& when) {
    int finished_pairs = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data / "incomplete", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const fs::path folder = it->path().parent_path();
      constexpr std::string_view part = ".part", state_suffix = ".ondrix.json";
      if (name.ends_with(part)) {
        const std::string base = name.substr(0, name.size() - part.size());
        EXPECT_TRUE(fs::exists(folder / (base + std::string(state_suffix))))
            << when << ": " << it->path() << " without its state";
      } else if (name.ends_with(state_suffix)) {
        const std::string base = name.substr(0, name.size() - state_suffix.size());
        if (fs::exists(folder / (base + std::string(part)))) continue;
        const auto state = state::parse(testing::read_whole_file(it->path()));
        EXPECT_TRUE(state) << when << ": " << it->path() << " does not read";
        if (!state) continue;
        bool claims = false;
        for (const auto& s : state->segments) claims = claims || s.pos > s.start;
        if (!claims) continue;
        EXPECT_TRUE(fs::exists(folder / base)) << when << ": " << it->path() << " claims bytes of no file";
        ++finished_pairs;
      }
    }
    return finished_pairs;
  };

  std::set<std::string> saved;  // the addresses of the last list read
  std::uniform_int_distribution<int> instant_ms(20, 1000);
  int kills = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto [tool, added] = start(run, kFiles);
    const int early = tool->wait(std::chrono::milliseconds(instant_ms(random)));
    if (early == -1) {
      tool->signal(SIGKILL);
      const int status = tool->wait(10s);
      // The run may have ended on its own just before the signal.
      ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << "run " << run << ": " << status;
      kills += status != 0;
    } else {
      EXPECT_EQ(early, 0) << "run " << run << ": " << box.read_file("out.json");
    }
    const std::string when = "after run " + std::to_string(run);
    if (const int pairs = check_side_files(when); pairs > 0) std::printf("%s: %d finished files beside a state\n", when.c_str(), pairs);
    const auto now = read_saved(when);
    if (!now) {
      EXPECT_TRUE(saved.empty()) << when << ": the list is gone";
      continue;
    }
    // The file is the last save before this run's first one, or any later save, which
    // holds this run's additions too.
    std::set<std::string> with_added = saved;
    with_added.insert(added.begin(), added.end());
    EXPECT_TRUE(*now == saved || *now == with_added)
        << when << ": " << now->size() << " addresses, expected " << saved.size() << " or " << with_added.size();
    saved = *now;
  }
  std::printf("%d of %d runs killed\n", kills, kRuns);

  auto [last, added] = start(kRuns, 4);
  ASSERT_EQ(last->wait(120s), 0) << box.read_file("out.json");
  const auto end = read_saved("after the last run");
  ASSERT_TRUE(end);
  std::set<std::string> expected = saved;
  expected.insert(added.begin(), added.end());
  EXPECT_EQ(*end, expected);
}

}  // namespace
}  // namespace ondrix
