// ondrix-fetch killed with SIGKILL at random instants of one segmented download from a
// loopback nginx, restarted after each kill: every kill leaves a sound state whose claims
// are the source's bytes, no kill loses what a save recorded, no resumed run asks again
// for bytes its state had, and the end is the source byte for byte with nothing left over.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/state.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kSize = 32 * MiB;
constexpr int kKills = 20;
// Killed runs are held to 2 MiB/s, so that no run can finish the file before its kill
// and the instants spread over the whole transfer (saves come every 2 s).
constexpr const char* kLimitKbps = "2048";
constexpr std::uint32_t kDefaultSeed = 23;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// "<seconds>.<millis>" as milliseconds.
std::int64_t millis(const std::string& text) {
  const auto dot = text.find('.');
  if (dot == std::string::npos) return std::stoll(text) * 1000;
  std::string frac = text.substr(dot + 1);
  frac.resize(3, '0');
  return std::stoll(text.substr(0, dot)) * 1000 + std::stoll(frac);
}

struct LoggedRequest {
  std::int64_t started_ms = 0;
  std::optional<std::uint64_t> range_start;  // absent: no Range header
};

// The access log in the format set below: "$msec $request_time $status \"$http_range\"".
std::vector<LoggedRequest> read_log(const fs::path& log) {
  std::vector<LoggedRequest> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string msec, took, status, range;
    if (!(fields >> msec >> took >> status >> range)) continue;
    LoggedRequest r;
    r.started_ms = millis(msec) - millis(took);
    if (range.size() > 8 && range.starts_with("\"bytes=")) r.range_start = std::stoull(range.substr(7));
    out.push_back(r);
  }
  return out;
}

std::uint64_t claimed(const state::SavedState& s) {
  std::uint64_t done = 0;
  for (const auto& g : s.segments) done += g.pos - g.start;
  return done;
}

TEST(FetchKills, RandomKillsOfOneDownloadEndInTheExactFileWithNothingLeft) {
  const std::uint32_t seed = testing::kill_seed(kDefaultSeed);
  std::mt19937 random(seed);

  testing::Sandbox box("ondrix-fetch-kills");
  const fs::path root = box.make_dir("www");
  const fs::path dir = box.make_dir("downloads");
  const std::string source = testing::random_bytes(kSize, seed);
  box.write_file("www/k.bin", source);
  const fs::path log = box / "ranges.log";
  testing::Nginx nginx({.root = root,
                        .https = false,
                        .extra_server_config = "access_log " + log.string() + " ranges;",
                        .extra_http_config = "log_format ranges '$msec $request_time $status \"$http_range\"';"});

  const fs::path destination = dir / "k.bin";
  const fs::path part = dir / "k.bin.part";
  const fs::path state_file = dir / "k.bin.ondrix.json";
  const std::set<std::string> allowed{"k.bin.part", "k.bin.ondrix.json", "k.bin.ondrix.json.tmp"};
  const auto run_args = [&](bool limited) {
    std::vector<std::string> a{nginx.http_url("/k.bin"), "--dir", dir.string(), "--connections", "8"};
    if (limited) a.insert(a.end(), {"--limit-kbps", kLimitKbps});
    return testing::command(ONDRIX_FETCH_BINARY, a);
  };

  // The state each run started from (absent: none on disk) and when it was launched.
  std::vector<std::optional<state::SavedState>> before;
  std::vector<std::int64_t> launched;
  std::optional<state::SavedState> current;
  std::uint64_t saved = 0;
  int kills = 0;
  bool finished_early = false;
  std::uniform_int_distribution<int> instant_ms(20, 2800);
  while (kills < kKills) {
    const auto delay = std::chrono::milliseconds(instant_ms(random));
    before.push_back(current);
    launched.push_back(now_ms());
    testing::ChildProgram fetch(run_args(true), box / "out.json");
    const int early = fetch.wait(delay);
    if (early == 0) {
      finished_early = true;  // the file was done before this instant
      break;
    }
    ASSERT_EQ(early, -1) << "run " << kills << " ended by itself: " << box.read_file("out.json");
    fetch.signal(SIGKILL);
    const int status = fetch.wait(10s);
    if (status == 0) {
      finished_early = true;  // it ended on its own just before the signal
      break;
    }
    ASSERT_EQ(status, 128 + SIGKILL);
    ++kills;
    // Two runs never share a millisecond, so the log tells their requests apart.
    const std::int64_t reaped = now_ms();
    while (now_ms() <= reaped + 1) {
    }

    for (const auto& name : names_in(dir)) EXPECT_TRUE(allowed.count(name)) << "kill " << kills << " left " << name;
    if (!fs::exists(state_file)) {
      // Only a kill before the first state was written leaves none, and then no ".part".
      EXPECT_FALSE(current) << "kill " << kills << " lost the state";
      EXPECT_FALSE(fs::exists(part)) << "kill " << kills << " left a .part without a state";
      continue;
    }
    current = state::parse(testing::read_whole_file(state_file));
    ASSERT_TRUE(current) << "kill " << kills << " left a state that does not read";
    ASSERT_TRUE(state::sound(*current)) << "kill " << kills;
    ASSERT_EQ(current->validator.size, kSize);
    const std::uint64_t now_saved = claimed(*current);
    EXPECT_GE(now_saved, saved) << "kill " << kills << " lost saved progress";
    saved = now_saved;
    if (now_saved > 0) {
      // What the state claims is on disk, and is the source's.
      ASSERT_EQ(fs::file_size(part), kSize) << "kill " << kills;
      std::ifstream in(part, std::ios::binary);
      std::string bytes;
      for (const auto& g : current->segments) {
        bytes.resize(g.pos - g.start);
        in.seekg(static_cast<std::streamoff>(g.start));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(in && bytes.compare(0, bytes.size(), source, g.start, bytes.size()) == 0)
            << "kill " << kills << ": bytes " << g.start << "-" << g.pos << " claimed but wrong";
      }
    }
    std::printf("kill %d after %lld ms: %llu of %llu bytes saved\n", kills, static_cast<long long>(delay.count()),
                static_cast<unsigned long long>(now_saved), static_cast<unsigned long long>(kSize));
  }

  if (!finished_early) {
    before.push_back(current);
    launched.push_back(now_ms());
    testing::ChildProgram last(run_args(false), box / "out.json");
    ASSERT_EQ(last.wait(120s), 0) << box.read_file("out.json");
  }
  EXPECT_EQ(box.read_file("out.json"),
            "{\"outcome\":\"completed\",\"path\":\"" + destination.string() + "\"}\n");
  EXPECT_EQ(testing::sha256_hex(testing::read_whole_file(destination)), testing::sha256_hex(source));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"k.bin"});
  std::printf("%d kills, %llu bytes saved before the last run\n", kills, static_cast<unsigned long long>(saved));

  // Every request of a resumed run starts at a byte its state did not have (the probe
  // asks from 0): a restart fetches again only what the last save had not recorded.
  const std::int64_t last_launch = launched.back();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto requests = read_log(log);
        return std::any_of(requests.begin(), requests.end(),
                           [&](const LoggedRequest& r) { return r.started_ms >= last_launch; });
      },
      10s));
  std::size_t checked = 0;
  for (const auto& r : read_log(log)) {
    const auto after = std::upper_bound(launched.begin(), launched.end(), r.started_ms);
    ASSERT_NE(after, launched.begin()) << "a request before the first run";
    const std::size_t run = static_cast<std::size_t>(after - launched.begin()) - 1;
    if (!r.range_start || *r.range_start == 0 || !before[run]) continue;
    const auto& segments = before[run]->segments;
    const bool missing = std::any_of(segments.begin(), segments.end(), [&](const auto& g) {
      return g.pos <= *r.range_start && *r.range_start < g.end;
    });
    EXPECT_TRUE(missing) << "run " << run << " asked again from " << *r.range_start << ", which its state had";
    ++checked;
  }
  std::printf("%zu resumed requests checked against their run's state\n", checked);
}

}  // namespace
}  // namespace ondrix
