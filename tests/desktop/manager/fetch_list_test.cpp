// ondrix-fetch --list as a separate process: a list of files through the download
// manager's queue from loopback nginx, a failing address, bad arguments and the signal
// that stops the queue.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/child_program.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ondrix-fetch as a child process with its standard output in a file.
struct Tool : testing::ChildProgram {
  Tool(std::vector<std::string> args, const fs::path& out)
      : ChildProgram(testing::command(ONDRIX_FETCH_BINARY, std::move(args)), out) {}
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void put_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

std::vector<json::Value> lines_of(const std::string& text) {
  std::vector<json::Value> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::parse_strict(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(std::move(v).value());
  }
  return out;
}

class FetchList : public ::testing::Test {
 protected:
  int run(std::vector<std::string> args) {
    Tool tool(std::move(args), box / "out");
    return tool.wait(90s);
  }
  std::string out() { return box.read_file("out"); }
  std::string write_list(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& u : urls) text += u + "\n";
    return box.write_file("list.txt", text).string();
  }
  testing::Sandbox box;
};

TEST_F(FetchList, EveryFileArrivesWholeAndEachFinishIsOneLine) {
  testing::Nginx nginx({.https = false});
  // Sizes around the split threshold: single streams and segmented downloads both run.
  const std::map<std::string, std::size_t> sizes = {
      {"a.bin", 1}, {"b.bin", 70 * 1024}, {"c.bin", 1024 * 1024 + 17}, {"d.bin", 3 * 1024 * 1024 + 5}, {"e.bin", 0}};
  std::map<std::string, std::string> bodies;
  std::vector<std::string> urls;
  unsigned seed = 1;
  for (const auto& [name, size] : sizes) {
    bodies[name] = random_bytes(size, seed++);
    put_file(nginx.root() / name, bodies[name]);
    urls.push_back(nginx.http_url("/" + name));
  }
  std::string list = write_list(urls);
  // Blank lines and surrounding space are not addresses.
  put_file(list, "\n  " + urls[0] + "  \r\n\n" + testing::read_whole_file(list).substr(urls[0].size() + 1));
  const fs::path dir = box / "downloads";
  const fs::path data = box / "data";
  ASSERT_EQ(run({"--list", list, "--dir", dir.string(), "--parallel", "3", "--connections", "4", "--data",
                 data.string()}),
            0)
      << out();
  const auto lines = lines_of(out());
  ASSERT_EQ(lines.size(), sizes.size() + 1) << out();
  std::set<std::string> seen;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& l = lines[i];
    ASSERT_EQ(l.value("outcome", ""), "completed") << l.dump();
    const fs::path path = l.value("path", "");
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(l.value("url", ""), nginx.http_url("/" + path.filename().string()));
    seen.insert(path.filename().string());
    EXPECT_TRUE(testing::read_whole_file(path) == bodies.at(path.filename().string())) << path;
  }
  EXPECT_EQ(seen.size(), sizes.size());
  EXPECT_EQ(lines.back().dump(), R"({"completed":5,"failed":0})");
  // The manager's own list, kept in the data folder given.
  auto saved = json::parse_strict(testing::read_whole_file(data / "downloads.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().size(), sizes.size());
  for (const auto& item : saved.value()) EXPECT_EQ(item.value("status", ""), "completed") << item.dump();
}

TEST_F(FetchList, AFailingAddressIsCountedAndTheExitIsOne) {
  testing::Nginx nginx({.https = false});
  put_file(nginx.root() / "ok.bin", random_bytes(200 * 1024, 7));
  const std::string list = write_list({nginx.http_url("/missing.bin"), nginx.http_url("/ok.bin"), "not an address"});
  ASSERT_EQ(run({"--list", list, "--dir", (box / "d").string()}), 1) << out();
  const auto lines = lines_of(out());
  ASSERT_EQ(lines.size(), 4u) << out();
  std::set<std::string> failed;
  for (std::size_t i = 0; i < 3; ++i) {
    if (lines[i].contains("error")) {
      EXPECT_FALSE(lines[i].value("error", "").empty());
      EXPECT_FALSE(lines[i].contains("outcome"));
      failed.insert(lines[i].value("url", ""));
    } else {
      EXPECT_EQ(lines[i].value("url", ""), nginx.http_url("/ok.bin"));
      EXPECT_TRUE(testing::read_whole_file(lines[i].value("path", "")) == random_bytes(200 * 1024, 7));
    }
  }
  EXPECT_EQ(failed, (std::set<std::string>{nginx.http_url("/missing.bin"), "not an address"}));
  EXPECT_EQ(lines.back().dump(), R"({"completed":1,"failed":2})");
  // The temporary data folder went with the run: nothing but the download is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(box / "d"), fs::directory_iterator()), 1);
}

TEST_F(FetchList, BadArgumentsGiveOneClearErrorLine) {
  const std::string list = write_list({"http://127.0.0.1:9/x"});
  const std::string dir = (box / "d").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--list", list}, "usage: ondrix-fetch --list FILE --dir DIR"},
      {{"--list", list, "--dir", dir, "--parallel", "0"}, "invalid value for --parallel: 0 (1 to 20)"},
      {{"--list", list, "--dir", dir, "--parallel", "21"}, "invalid value for --parallel: 21 (1 to 20)"},
      {{"--list", list, "--dir", dir, "--connections", "x"}, "invalid value for --connections: x (1 to 32)"},
      {{"--list", list, "--dir", dir, "--parallel"}, "missing value for --parallel"},
      {{"--list", list, "--dir", dir, "--limit-kbps", "3"}, "unknown option --limit-kbps"},
      {{"--list", (box / "nope.txt").string(), "--dir", dir}, "cannot read the list " + (box / "nope.txt").string()},
      {{"--list", box.write_file("empty.txt", "\n \n").string(), "--dir", dir},
       "the list " + (box / "empty.txt").string() + " holds no address"},
  };
  for (const auto& [args, text] : cases) {
    EXPECT_EQ(run(args), 1);
    const auto lines = lines_of(out());
    ASSERT_EQ(lines.size(), 1u) << out();
    EXPECT_TRUE(lines[0].value("error", "").starts_with(text)) << out();
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FetchList, SigintStopsTheQueueAndKeepsTheList) {
  // 64 KiB/s per connection: nothing finishes before the signal.
  testing::Nginx nginx({.https = false, .extra_server_config = "limit_rate 64k;"});
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    put_file(nginx.root() / name, random_bytes(4 * 1024 * 1024, 10 + i));
    urls.push_back(nginx.http_url("/" + name));
  }
  const fs::path data = box / "data";
  Tool tool({"--list", write_list(urls), "--dir", (box / "d").string(), "--parallel", "2", "--data", data.string()},
            box / "out");
  // Both queue slots run once their work folders exist.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::error_code ec;
        return fs::exists(data / "incomplete" / "1", ec) && fs::exists(data / "incomplete" / "2", ec);
      },
      30s));
  tool.signal(SIGINT);
  ASSERT_EQ(tool.wait(30s), 1);
  EXPECT_EQ(out(), "{\"completed\":0,\"failed\":0}\n");
  auto saved = json::parse_strict(testing::read_whole_file(data / "downloads.json"));
  ASSERT_TRUE(saved.ok());
  std::multiset<std::string> states;
  for (const auto& item : saved.value()) states.insert(item.value("status", ""));
  // The two that ran went back to the queue, as a stopped queue leaves them in the program.
  EXPECT_EQ(states, (std::multiset<std::string>{"queued", "queued", "queued", "queued"}));
}

}  // namespace
}  // namespace ondrix
