// ondrix-fetch as a separate process: its output contract, and a download killed with
// SIGKILL that resumes from its saved state.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/state.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sync_order.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

using namespace std::chrono_literals;
using testing::Resource;

constexpr std::uint64_t MiB = 1024 * 1024;

// `size` random bytes from `seed`, sent `drip` bytes each 50 ms: a run still under way.
Resource dripping(std::size_t size, std::uint32_t seed, std::size_t drip) {
  Resource r = Resource::random(size, seed);
  r.drip_bytes = drip;
  r.drip_every = 50ms;
  return r;
}

// The tool as a child process with its standard output in a file.
class Fetch : public testing::ChildProgram {
 public:
  Fetch(std::vector<std::string> args, const std::filesystem::path& out,
        const std::filesystem::path& err = {})
      : ChildProgram(with_program(std::move(args)), out, nullptr, err) {}

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), ONDRIX_FETCH_BINARY);
    return args;
  }
};

class FetchTool : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::string& path, std::vector<std::string> more = {}) {
    std::vector<std::string> a{server.url(path), "--dir", dir.string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string output() { return box.read_file("out.json"); }
  std::string completed(const std::filesystem::path& file) {
    return "{\"outcome\":\"completed\",\"path\":\"" + file.string() + "\"}\n";
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TestServer server;
  testing::Sandbox box{"ondrix-fetch"};
  std::filesystem::path dir = box.make_dir("downloads");
};

TEST_F(FetchTool, ReportsEachEndWithItsExitStatus) {
  server.add("/ok.bin", Resource::random(3 * MiB, 1));
  Fetch ok(args("/ok.bin", {"--connections", "4", "--name", "renamed.bin"}), box / "out.json");
  ASSERT_EQ(ok.wait(60s), 0);
  EXPECT_EQ(output(), "{\"outcome\":\"completed\",\"path\":\"" + (dir / "renamed.bin").string() + "\"}\n");
  EXPECT_EQ(testing::read_whole_file(dir / "renamed.bin"), testing::random_bytes(3 * MiB, 1));

  Fetch missing(args("/missing"), box / "out.json");
  ASSERT_EQ(missing.wait(60s), 1);
  EXPECT_TRUE(output().starts_with("{\"error\":\"")) << output();
  EXPECT_NE(output().find("404"), std::string::npos) << output();

  Fetch bad({"--dir"}, box / "out.json");
  ASSERT_EQ(bad.wait(60s), 1);
  EXPECT_TRUE(output().starts_with("{\"error\":\"")) << output();

  Resource slow = dripping(2 * MiB, 2, 16 * 1024);
  server.add("/slow.bin", slow);
  Fetch stopped(args("/slow.bin", {"--connections", "2"}), box / "out.json");
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "slow.bin.part"); }));
  stopped.signal(SIGTERM);
  ASSERT_EQ(stopped.wait(30s), 2);
  EXPECT_EQ(output(), "{\"outcome\":\"stopped\",\"path\":\"" + (dir / "slow.bin").string() + "\"}\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "slow.bin.ondrix.json"));
}

// A wait the server asks for (Retry-After) is said in the progress lines while it lasts.
TEST_F(FetchTool, ProgressLinesSayAWaitTheServerAskedFor) {
  auto count = std::make_shared<std::atomic<int>>(0);
  Resource busy;
  busy.handler = [count](const testing::Request&) {
    if (++*count == 1)
      return testing::RawReply{
          "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n"};
    return testing::RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nready"};
  };
  server.add("/busy.bin", busy);
  Fetch fetch(args("/busy.bin"), box / "out.json", box / "err.txt");
  ASSERT_EQ(fetch.wait(60s), 0);
  EXPECT_EQ(output(), completed(dir / "busy.bin"));
  const std::string lines = box.read_file("err.txt");
  EXPECT_NE(lines.find(": 0 bytes, 0 connections, waiting 2 s, at "), std::string::npos) << lines;
  EXPECT_EQ(testing::read_whole_file(dir / "busy.bin"), "ready");
}

TEST_F(FetchTool, KilledDownloadResumesFromItsSavedState) {
  Resource slow = dripping(8 * MiB, 3, 32 * 1024);
  slow.etag = "\"k\"";
  server.add("/big.bin", slow);
  const auto state_file = dir / "big.bin.ondrix.json";
  {
    Fetch first(args("/big.bin", {"--connections", "2"}), box / "out.json");
    // The state exists from the start; wait for a save that claims bytes.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::error_code ec;
          if (!std::filesystem::exists(state_file, ec)) return false;
          const auto s = state::parse(testing::read_whole_file(state_file));
          return s && std::any_of(s->segments.begin(), s->segments.end(), [](const auto& g) { return g.pos > g.start; });
        },
        60s));
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(10s), 128 + SIGKILL);
  }
  const auto saved = state::parse(testing::read_whole_file(state_file));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(state::sound(*saved));
  std::set<std::string> expected;
  std::uint64_t done = 0;
  for (const auto& s : saved->segments) {
    done += s.pos - s.start;
    if (s.pos < s.end) expected.insert("bytes=" + std::to_string(s.pos) + "-");
  }
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, 8 * MiB);

  Resource fast = slow;
  fast.drip_bytes = 0;
  server.add("/big.bin", fast);
  server.clear_log();
  Fetch second(args("/big.bin", {"--connections", "2"}), box / "out.json");
  ASSERT_EQ(second.wait(60s), 0);
  EXPECT_EQ(testing::sha256_hex(testing::read_whole_file(dir / "big.bin")), testing::sha256_hex(slow.body));
  EXPECT_FALSE(std::filesystem::exists(dir / "big.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(state_file));
  // After the probe, the second run asks for each saved position, and never for a
  // byte the saved state had on disk (a split of a missing range may add later starts).
  const auto log = server.range_log("/big.bin");
  ASSERT_GE(log.size(), 1u + expected.size());
  EXPECT_EQ(log[0], "bytes=0-");
  const std::set<std::string> asked(log.begin() + 1, log.end());
  // Several writers ask for closed ranges: "bytes=<pos>-<last>".
  for (const auto& e : expected) {
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const std::string& a) { return a.starts_with(e); })) << e;
  }
  for (const auto& range : asked) {
    const std::uint64_t start = std::stoull(range.substr(6));
    bool missing_byte = false;
    for (const auto& s : saved->segments) missing_byte = missing_byte || (s.pos <= start && start < s.end);
    EXPECT_TRUE(missing_byte) << range;
  }
}

// A single stream never resumes: a cut one leaves nothing behind, and each new run takes
// the same name, so that three cuts and a success leave one file.
TEST_F(FetchTool, ACutSingleStreamLeavesNothingAndItsRetryKeepsTheName) {
  Resource cut = Resource::random(512 * 1024, 5);
  cut.ranges = false;
  cut.accept_ranges = false;
  cut.drop_after = 100'000;
  cut.faulty_requests = 3;
  server.add("/x.bin", cut);
  int runs = 0;
  for (; runs < 4; ++runs) {
    Fetch fetch(args("/x.bin", {"--retries", "0"}), box / "out.json");
    const int code = fetch.wait(60s);
    if (code == 0) break;
    ASSERT_EQ(code, 1) << output();
    // The error names the download, not a segment of it.
    EXPECT_EQ(output().find("segment"), std::string::npos) << output();
    EXPECT_EQ(listing(), std::vector<std::string>{}) << "after run " << runs + 1;
  }
  ASSERT_LT(runs, 4) << "the whole answer never completed";
  ASSERT_EQ(output(), completed(dir / "x.bin"));
  EXPECT_EQ(listing(), std::vector<std::string>{"x.bin"});
  EXPECT_EQ(testing::read_whole_file(dir / "x.bin"), cut.body);
}

// The finished file's data is synced before it takes its name, and the resume state that
// could redo it goes only after that.
TEST_F(FetchTool, TheOutputIsSyncedBeforeItsRenameAndItsStateGoesAfter) {
  server.add("/seg.bin", Resource::random(3 * MiB, 6));
  Resource plain = Resource::random(300'000, 7);
  plain.ranges = false;
  plain.accept_ranges = false;
  server.add("/one.bin", plain);
  testing::SyncOrder order(box / "sync.log");
  {
    testing::SyncOrder::Scope preload(order);
    Fetch segmented(args("/seg.bin", {"--connections", "4"}), box / "out.json");
    ASSERT_EQ(segmented.wait(60s), 0) << output();
    Fetch single(args("/one.bin"), box / "out.json");
    ASSERT_EQ(single.wait(60s), 0) << output();
  }
  const auto events = order.events();
  ASSERT_FALSE(events.empty()) << "nothing recorded: is the interposer loaded?";
  for (const char* name : {"seg.bin", "one.bin"}) {
    SCOPED_TRACE(name);
    const auto part = dir / (std::string(name) + ".part");
    const auto renamed = order_of(events, "rename", part);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(events[*renamed].to, (dir / name).string());
    // The last sync of ".part" before its rename is one of its data.
    std::optional<std::size_t> synced;
    for (std::size_t i = 0; i < *renamed; ++i) {
      if ((events[i].op == "fdatasync" || events[i].op == "fsync") && events[i].path == part.string()) synced = i;
    }
    ASSERT_TRUE(synced) << "renamed without a sync of its data";
  }
  const auto state_file = dir / "seg.bin.ondrix.json";
  const auto removed = order_of(events, "unlink", state_file);
  ASSERT_TRUE(removed);
  EXPECT_GT(*removed, *order_of(events, "rename", dir / "seg.bin.part"));
}

// Two runs of different addresses under one name into one folder: the second finds the
// first's ".part" in use and takes the next name; each file holds its own address.
TEST_F(FetchTool, TwoProcessesOfOneNameEachGetTheirOwnFile) {
  Resource slow = dripping(2 * MiB, 8, 64 * 1024);
  slow.etag = "\"a\"";
  server.add("/a.bin", slow);
  Resource other = Resource::random(1 * MiB, 9);
  other.etag = "\"b\"";
  server.add("/b.bin", other);
  const auto state_file = dir / "x.bin.ondrix.json";
  Fetch first(args("/a.bin", {"--connections", "2", "--name", "x.bin"}), box / "first.json");
  ASSERT_TRUE(testing::wait_until([&] {
    std::error_code ec;
    return std::filesystem::exists(dir / "x.bin.part", ec) && std::filesystem::exists(state_file, ec);
  }));
  Fetch second(args("/b.bin", {"--connections", "2", "--name", "x.bin"}), box / "out.json");
  ASSERT_EQ(second.wait(60s), 0) << output();
  EXPECT_EQ(output(), completed(dir / "x (1).bin"));
  ASSERT_EQ(first.wait(60s), 0) << box.read_file("first.json");
  EXPECT_EQ(box.read_file("first.json"), completed(dir / "x.bin"));
  EXPECT_TRUE(testing::read_whole_file(dir / "x.bin") == slow.body);
  EXPECT_TRUE(testing::read_whole_file(dir / "x (1).bin") == other.body);
  EXPECT_EQ(listing(), (std::vector<std::string>{"x (1).bin", "x.bin"}));
}

// Eight connections of 25 KB/s each: the progress lines show more bytes every second from
// the start, as they arrive, not once a connection has gathered a large buffer.
TEST_F(FetchTool, ProgressOnASlowLinkGrowsEverySecond) {
  Resource slow = Resource::random(16 * MiB, 12);
  slow.etag = "\"s\"";
  slow.drip_bytes = 2'500;
  slow.drip_every = 100ms;
  server.add("/slow.bin", slow);
  std::vector<std::string> argv = args("/slow.bin", {"--connections", "8"});
  argv.insert(argv.begin(), ONDRIX_FETCH_BINARY);
  testing::ChildProgram fetch(argv, box / "out.json", nullptr, box / "progress.txt");
  // The lines up to 5.5 s after the start; the tool's own clock is in each line.
  constexpr long long kUntil = 5'500;
  std::vector<std::pair<long long, std::uint64_t>> shown;  // (ms, bytes)
  const auto read_lines = [&] {
    shown.clear();
    std::ifstream lines(box / "progress.txt");
    for (std::string line; std::getline(lines, line);) {
      unsigned long long bytes = 0;
      long long ms = 0;
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const auto at = line.rfind(" at ");
      if (at == std::string::npos || std::sscanf(line.c_str() + colon + 2, "%llu", &bytes) != 1 ||
          std::sscanf(line.c_str() + at + 4, "%lld", &ms) != 1)
        continue;
      shown.emplace_back(ms, bytes);
    }
    return !shown.empty() && shown.back().first >= kUntil;
  };
  ASSERT_TRUE(testing::wait_until(read_lines, 30s)) << "no progress line past " << kUntil << " ms";
  const auto shown_at = [&](long long ms) {
    std::uint64_t bytes = 0;
    for (const auto& [when, n] : shown)
      if (when <= ms) bytes = n;
    return bytes;
  };
  for (long long t = 1'500; t <= kUntil; t += 500) {
    EXPECT_GT(shown_at(t), shown_at(t - 1'000))
        << "no more bytes shown at " << t << " ms than a second before\n"
        << box.read_file("progress.txt");
  }
}

// In a folder that others may write to, files planted beside a name are never taken up as
// ours: not another account's, not a second link to a file, not a link to another state.
// Each planted state claims the whole file done; the download takes the next name and
// holds the server's bytes, and the planted files stay as they were.
TEST_F(FetchTool, PlantedFilesInASharedFolderAreNeverTakenAsOurs) {
  constexpr uid_t kOther = 65534;
  const std::string body = testing::random_bytes(256 * 1024, 10);
  Resource served = Resource::random(256 * 1024, 10);
  served.etag = "\"p\"";
  server.add("/f.bin", served);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string planted(body.size(), 'P');
  const auto claim_whole = [&] {
    return state::serialize(state::SavedState{server.url("/f.bin"), state::Validator{body.size(), "\"p\"", {}, {}},
                                              {{0, body.size(), body.size()}}});
  };
  const auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  };
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& dir, const std::filesystem::path& elsewhere, const std::string& part,
                  const std::string& state, decltype(write)& write);
  };
  const Case cases[] = {
      {"another account's files",
       [](const auto& d, const auto&, const auto& part, const auto& state, auto& w) {
         w(d / "f.bin.part", part);
         w(d / "f.bin.ondrix.json", state);
         if (::chown((d / "f.bin.part").c_str(), kOther, kOther) != 0 ||
             ::chown((d / "f.bin.ondrix.json").c_str(), kOther, kOther) != 0)
           throw std::runtime_error(std::strerror(errno));
       }},
      {"a second link to a file",
       [](const auto& d, const auto& elsewhere, const auto& part, const auto& state, auto& w) {
         w(elsewhere / "victim", part);
         std::filesystem::create_hard_link(elsewhere / "victim", d / "f.bin.part");
         w(d / "f.bin.ondrix.json", state);
       }},
      {"a link to a state",
       [](const auto& d, const auto& elsewhere, const auto& part, const auto& state, auto& w) {
         w(d / "f.bin.part", part);
         w(elsewhere / "state", state);
         std::filesystem::create_symlink(elsewhere / "state", d / "f.bin.ondrix.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const auto elsewhere = box.make_dir(std::string("elsewhere_") + std::to_string(&c - cases));
    try {
      c.plant(dir, elsewhere, planted, claim_whole(), write);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "cannot give a file to another account here: " << e.what();
    }
    Fetch fetch(args("/f.bin"), box / "out.json");
    ASSERT_EQ(fetch.wait(60s), 0) << output();
    ASSERT_EQ(output(), completed(dir / "f (1).bin"));
    EXPECT_TRUE(testing::read_whole_file(dir / "f (1).bin") == body);
    EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));
    EXPECT_TRUE(testing::read_whole_file(dir / "f.bin.part") == planted);
  }
}

}  // namespace
}  // namespace ondrix
