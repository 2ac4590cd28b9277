// ondrix-fetch as a separate process: its output contract, and a download killed with
// SIGKILL that resumes from its saved state.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/state.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

using namespace std::chrono_literals;
using testing::Resource;

constexpr std::uint64_t MiB = 1024 * 1024;

// The tool as a child process with its standard output in a file.
class Fetch : public testing::ChildProgram {
 public:
  Fetch(std::vector<std::string> args, const std::filesystem::path& out)
      : ChildProgram(with_program(std::move(args)), out) {}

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

  Resource slow = Resource::random(2 * MiB, 2);
  slow.drip_bytes = 16 * 1024;
  slow.drip_every = 50ms;
  server.add("/slow.bin", slow);
  Fetch stopped(args("/slow.bin", {"--connections", "2"}), box / "out.json");
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "slow.bin.part"); }));
  stopped.signal(SIGTERM);
  ASSERT_EQ(stopped.wait(30s), 2);
  EXPECT_EQ(output(), "{\"outcome\":\"stopped\",\"path\":\"" + (dir / "slow.bin").string() + "\"}\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "slow.bin.ondrix.json"));
}

TEST_F(FetchTool, KilledDownloadResumesFromItsSavedState) {
  Resource slow = Resource::random(8 * MiB, 3);
  slow.etag = "\"k\"";
  slow.drip_bytes = 32 * 1024;
  slow.drip_every = 50ms;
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

}  // namespace
}  // namespace ondrix
