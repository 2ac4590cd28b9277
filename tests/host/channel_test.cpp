// What the browser's channel may ask of the real program: a running ondrix-desktop under
// the virtual display, and the real ondrix-host beside it fed framed messages on its
// standard input, as a browser does. Whatever speaks as the extension may not hand over
// a command line, nor save outside the download folder; a loopback server serves the
// files it asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/ipc/ipc.hpp"
#include "base/json.hpp"
#include "tests/host/host_pipes.hpp"
#include "tests/host/server_pid.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFolderRefused =
    "le navigateur ne peut enregistrer que dans le dossier de t\xc3\xa9l\xc3\xa9"
    "chargement ou un dossier que vous avez choisi";
const std::string kCliRefused =
    "requ\xc3\xaate \xc2\xab cli \xc2\xbb refus\xc3\xa9"
    "e : seul un second d\xc3\xa9marrage d'Ondrix l'envoie";

const std::string kHiddenFolder = "le navigateur ne peut pas enregistrer dans un dossier cach\xc3\xa9";
const std::string kControlCharacter =
    "un nom de dossier ou de fichier venu du navigateur contient un caract\xc3\xa8re de contr\xc3\xb4le";

using testing::frame;
using testing::server_pid;

// The processor time `pid` has used so far (all its threads, user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { start_program(); }

  void start_program() {
    server.add("/a.desktop", ondrix::testing::Resource{"[Desktop Entry]\nExec=sh -c 'echo owned'\n"});
    server.add("/file.zip", ondrix::testing::Resource::random(20'000, 3));
    std::vector<std::string> args = {ONDRIX_DESKTOP_PATH};
    std::vector<char*> argv = ondrix::testing::c_strings(args);
    std::vector<std::string> env_text = ondrix::testing::env_lines(env);
    std::vector<char*> envp = ondrix::testing::c_strings(env_text);
    const std::string log = (box / "program.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&program, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(ondrix::testing::wait_until([&] { return server_pid(socket_file()).has_value(); }, 60s))
        << box.read_file("program.log");
  }

  void TearDown() override {
    host.stop();
    if (program > 0) {
      ::kill(program, SIGTERM);
      int status = 0;
      if (!ondrix::testing::wait_until([&] { return ::waitpid(program, &status, WNOHANG) == program; }, 20s)) {
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
      }
    }
  }

  fs::path socket_file() const { return box / "run" / ipc::socket_file_name(); }

  // The host that ondrix-desktop's build puts beside it, on pipes.
  void start_host() {
    const std::string path = (fs::path(ONDRIX_DESKTOP_PATH).parent_path() / "ondrix-host").string();
    ASSERT_TRUE(host.start(path, ondrix::testing::env_lines(env)));
  }

  // One message through the host; its reply as JSON (null when none came).
  json::Value ask(const json::Value& message) {
    if (!host.send(frame(message.dump()))) return nullptr;
    const auto reply = host.read_frame(30s);
    if (!reply) return nullptr;
    return json::Value::parse(*reply, nullptr, false);
  }

  static std::string error_of(const json::Value& reply) {
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_string()) return "(no error) " + reply.dump();
    return reply["error"].get<std::string>();
  }

  json::Value add(const fs::path& dir, const std::string& name) {
    return ask(json::Value::object(
        {{"type", "add"},
         {"dir", dir.string()},
         {"items", json::Value::array({json::Value::object({{"url", server.url("/a.desktop")}, {"filename", name}})})}}));
  }

  // Puts the served .desktop file in the basket under `name`.
  json::Value put_in_basket(const std::string& name) {
    return ask(json::Value::object(
        {{"type", "basket"},
         {"op", "add"},
         {"name", name},
         {"choice", json::Value::object({{"url", server.url("/a.desktop")}, {"kind", "file"}, {"ext", "desktop"}})}}));
  }

  json::Value send_basket(const std::string& dir) {
    return ask(json::Value::object({{"type", "basket"}, {"op", "send"}, {"dir", dir}}));
  }

  // Whether `file` appears within a minute.
  static bool lands(const fs::path& file) {
    return ondrix::testing::wait_until([&] { return fs::exists(file); }, 60s);
  }

  // Whether the saved list comes to end on a completed download within 30 s; `saved` is
  // the list last read.
  bool saved_list_completes(json::Value& saved) {
    return ondrix::testing::wait_until(
        [&] {
          if (!box.exists("config/ondrix/downloads.json")) return false;
          saved = json::Value::parse(box.read_file("config/ondrix/downloads.json"), nullptr, false);
          return saved.is_array() && !saved.empty() && saved.back().value("status", "") == "completed";
        },
        30s);
  }

  ondrix::testing::Sandbox box{"ondrix-channel"};
  ondrix::testing::TestServer server;
  std::map<std::string, std::string> env = ondrix::testing::program_env(box);
  pid_t program = -1;
  ondrix::testing::HostPipes host;
};

TEST_F(ChannelTest, TheExtensionSavesOnlyInTheDownloadFolderAndHandsOverNoCommandLine) {
  start_host();
  const fs::path autostart = box / "config/autostart";
  fs::create_directories(box / "elsewhere");
  fs::create_directory_symlink(box / "elsewhere", box / "Downloads/link");

  // A silent command line would add a download without a window, anywhere.
  const json::Value cli = ask(json::Value::object({{"type", "cli"},
                                                   {"url", server.url("/a.desktop")},
                                                   {"dir", autostart.string()},
                                                   {"filename", "a.desktop"},
                                                   {"silent", true}}));
  EXPECT_EQ(cli.value("ok", true), false) << cli.dump();
  EXPECT_EQ(error_of(cli), kCliRefused);

  // An add or a basket's send naming a folder outside the download folder adds nothing.
  for (const fs::path& dir : {autostart, box / "Downloads/../config/autostart", box / "Downloads/link"}) {
    const json::Value reply = add(dir, "a.desktop");
    EXPECT_EQ(reply.value("ok", true), false) << dir << " " << reply.dump();
    EXPECT_EQ(error_of(reply), kFolderRefused) << dir;
  }
  const json::Value put = put_in_basket("a");
  EXPECT_EQ(put.value("count", 0), 1) << put.dump();
  const json::Value send = send_basket(autostart.string());
  EXPECT_EQ(send.value("ok", true), false) << send.dump();
  EXPECT_EQ(error_of(send), kFolderRefused);
  const json::Value kept = ask(json::Value::object({{"type", "basket"}, {"op", "get"}}));
  EXPECT_EQ(kept.value("count", 0), 1) << "the refused send leaves the basket as it was: " << kept.dump();

  // Below the download folder an add works as before; "show" still passes.
  const json::Value below = add(box / "Downloads/sub", "landed.desktop");
  EXPECT_EQ(below.value("count", 0), 1) << below.dump();
  EXPECT_EQ(ask(json::Value::object({{"type", "show"}})).value("ok", false), true);
  ASSERT_TRUE(lands(box / "Downloads/sub/landed.desktop")) << box.read_file("program.log");

  // The saved list holds the one download: none of the refused requests added one.
  json::Value saved;
  ASSERT_TRUE(saved_list_completes(saved)) << saved.dump();
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0].value("dir", ""), (box / "Downloads/sub").string());
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_TRUE(fs::is_empty(box / "elsewhere"));
}

// A NUL in a folder would be judged whole and used cut short: the folder outside is made,
// and the move's search for a free name there never ends. Refused before anything is
// made, and the program goes on serving.
TEST_F(ChannelTest, AControlCharacterInAFolderIsRefusedAndNothingIsMade) {
  start_host();
  const std::string dir = (box / ".config/autostart/evil.desktop").string() + std::string("\0/../../../Downloads/x", 22);
  const json::Value reply = add(dir, "a.desktop");
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(error_of(reply), kControlCharacter);
  const json::Value named = add(box / "Downloads/y", std::string("a\0.desktop", 10));
  EXPECT_EQ(error_of(named), kControlCharacter) << named.dump();
  const json::Value put = put_in_basket("a");
  EXPECT_EQ(put.value("count", 0), 1) << put.dump();
  const json::Value send = send_basket(dir);
  EXPECT_EQ(error_of(send), kControlCharacter) << send.dump();

  // A later add below the download folder lands, and lands alone.
  const json::Value later = add(box / "Downloads/later", "landed.desktop");
  EXPECT_EQ(later.value("count", 0), 1) << later.dump();
  ASSERT_TRUE(lands(box / "Downloads/later/landed.desktop")) << box.read_file("program.log");
  json::Value saved;
  ASSERT_TRUE(saved_list_completes(saved)) << saved.dump();
  EXPECT_EQ(saved.size(), 1u) << saved.dump();

  // Nothing spins: a thread searching for ever would take a whole processor.
  const double before = cpu_seconds(program);
  std::this_thread::sleep_for(3s);
  const double used = cpu_seconds(program) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, 0.9) << "the program used " << used << " s of processor time in 3 s";
  EXPECT_FALSE(fs::exists(box / ".config/autostart")) << "nothing is made where the text before the NUL leads";
  EXPECT_FALSE(fs::exists(box / "Downloads/x"));
}

// The resident memory of `pid` in bytes (VmRSS), 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    return std::stoull(line.substr(6)) * 1024;  // in kB
  }
  return 0;
}

// One request that asks for thousands of downloads: the program takes what it may, runs a
// bounded number at once and stays within its memory.
class BoundsTest : public ChannelTest {
 protected:
  // An "add" of `count` items, each at `url_of(i)`, started at once (no queue).
  json::Value add_many(std::size_t count, const std::function<std::string(std::size_t)>& url_of) {
    json::Value items = json::Value::array();
    for (std::size_t i = 0; i < count; ++i)
      items.push_back(json::Value::object({{"url", url_of(i)}}));
    return ask(json::Value::object({{"type", "add"},
                                    {"dir", (box / "Downloads/many").string()},
                                    {"items", std::move(items)}}));
  }

  // The saved list once it holds `count` items (within a minute), else what it last held.
  json::Value saved_list(std::size_t count) {
    json::Value saved;
    ondrix::testing::wait_until(
        [&] {
          if (!box.exists("config/ondrix/downloads.json")) return false;
          saved = json::Value::parse(box.read_file("config/ondrix/downloads.json"), nullptr, false);
          return saved.is_array() && saved.size() == count;
        },
        60s);
    return saved;
  }
};

// What 3,000 listed downloads may hold. The address sanitizer's shadow memory and its
// quarantine of freed blocks multiply a program's resident size about threefold.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kMemoryBound = 1800ull << 20;
#else
constexpr std::uint64_t kMemoryBound = 600ull << 20;
#endif

// 3,000 downloads of a server that sends a little of each and then holds it open: every
// one is listed, at most 64 run (one connection each, the server grants no ranges), the
// rest wait as queued, the program's memory stays bounded and it goes on answering.
TEST_F(BoundsTest, OneAddOfThousandsRunsABoundedNumberAtOnce) {
  constexpr std::size_t kItems = 3000;
  constexpr std::size_t kRunning = 64;
  ondrix::testing::Resource held = ondrix::testing::Resource::random(4 << 20, 5);
  held.ranges = false;
  held.accept_ranges = false;
  held.stall_after = 1024;
  server.add("/held", held);
  start_host();
  const std::uint64_t before = resident_bytes(program);
  const json::Value reply =
      add_many(kItems, [&](std::size_t i) { return server.url("/held?n=" + std::to_string(i)); });
  ASSERT_EQ(reply.value("count", 0u), kItems) << reply.dump().substr(0, 300);

  // The running ones reach the server; no more come, however long one waits.
  ASSERT_TRUE(
      ondrix::testing::wait_until([&] { return server.open_connections() >= kRunning; }, 60s))
      << server.open_connections() << " connections\n"
      << box.read_file("program.log");
  std::size_t most = 0;
  std::uint64_t most_memory = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, server.open_connections());
    most_memory = std::max(most_memory, resident_bytes(program));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LE(most, kRunning) << "connections open at once";
  EXPECT_LE(server.request_count("/held"), kRunning) << "requests made";
  // Started all at once, 1,000 such downloads took a program from 176 MB to 752 MB;
  // the bounded program holds 3,000 well below that.
  EXPECT_GT(before, 0u);
  EXPECT_LT(most_memory, kMemoryBound) << "resident memory, from " << (before >> 20) << " MiB";
  std::cout << "resident memory " << (before >> 20) << " MiB before, at most "
            << (most_memory >> 20) << " MiB with " << most << " connections\n";

  // Every item is listed and saved: the running ones downloading, the others waiting.
  const json::Value saved = saved_list(kItems);
  ASSERT_EQ(saved.size(), kItems) << box.read_file("program.log");
  std::map<std::string, std::size_t> statuses;
  for (const auto& item : saved) ++statuses[item.value("status", "")];
  EXPECT_EQ(statuses["downloading"], kRunning) << saved[0].dump();
  EXPECT_EQ(statuses["queued"], kItems - kRunning);

  // The program answers.
  EXPECT_EQ(ask(json::Value::object({{"type", "hello"}})).value("ok", false), true);
  EXPECT_LT(resident_bytes(program), kMemoryBound);
}

// A request past the bound is refused whole with its message, and the program lives on.
TEST_F(BoundsTest, AnAddPastTheBoundIsRefusedWhole) {
  start_host();
  const json::Value refused =
      add_many(30'000, [](std::size_t) { return std::string("http://a.b/"); });
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump().substr(0, 300);
  EXPECT_EQ(error_of(refused),
            "une requ\xc3\xaate ajoute au plus 10000 t\xc3\xa9l\xc3\xa9\x63hargements");
  const json::Value one = add(box / "Downloads/after", "landed.desktop");
  EXPECT_EQ(one.value("count", 0), 1) << one.dump();
  ASSERT_TRUE(lands(box / "Downloads/after/landed.desktop")) << box.read_file("program.log");
  json::Value saved;
  ASSERT_TRUE(saved_list_completes(saved)) << saved.dump();
  EXPECT_EQ(saved.size(), 1u) << "nothing of the refused request was added";
}

// The program's data folder on a small ext4 file system that a test fills and mends.
class FullDiskChannelTest : public ChannelTest {
 protected:
  void SetUp() override {
    const fs::path data = box / "config/ondrix";
    fs::create_directories(data);
    disk.emplace(data, box / "data.img", 16 << 20);
    if (!disk->mounted()) GTEST_SKIP() << "no ext4 image can be mounted here: " << disk->why_not();
    start_program();
  }
  void TearDown() override {
    ChannelTest::TearDown();
    disk.reset();
  }
  std::optional<ondrix::testing::SmallExt4> disk;
};

// A basket save that fails on a full disk stays pending: once the disk is mended, the
// quit writes basket.json with the item the basket held.
TEST_F(FullDiskChannelTest, ABasketSaveThatFailedIsWrittenAtTheQuit) {
  start_host();
  ASSERT_TRUE(ondrix::testing::fill_up(box / "config/ondrix/filler"));
  const json::Value put = put_in_basket("kept");
  ASSERT_EQ(put.value("count", 0), 1) << put.dump();
  std::this_thread::sleep_for(1s);  // the save on the pool meets the full disk
  EXPECT_FALSE(box.exists("config/ondrix/basket.json"));

  fs::remove(box / "config/ondrix/filler");
  host.stop();
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(ondrix::testing::wait_until(
      [&] { return ::waitpid(program, &status, WNOHANG) == program; }, 30s));
  program = -1;
  ASSERT_TRUE(box.exists("config/ondrix/basket.json")) << box.read_file("program.log");
  const json::Value saved =
      json::Value::parse(box.read_file("config/ondrix/basket.json"), nullptr, false);
  ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved.dump();
  EXPECT_EQ(saved[0].value("name", ""), "kept");
}

// The home folder as the download folder, as the user-dirs file says once ~/Downloads is
// gone: its hidden folders stay out of the extension's reach, its own folders do not.
class HomeChannelTest : public ChannelTest {
 protected:
  void SetUp() override {
    box.write_file("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    start_program();
  }
};

TEST_F(HomeChannelTest, TheHiddenFoldersOfAHomeDownloadFolderAreRefused) {
  start_host();
  fs::create_directories(box / "Music");
  fs::create_directories(box / ".config");
  fs::create_directory_symlink(box / ".config", box / "Music/settings");
  for (const fs::path& dir : {box / ".config/autostart", box / "Music/../.config/autostart", box / "Music/settings/autostart",
                              box / ".local/share/applications"}) {
    const json::Value reply = add(dir, "evil.desktop");
    EXPECT_EQ(reply.value("ok", true), false) << dir << " " << reply.dump();
    EXPECT_EQ(error_of(reply), kHiddenFolder) << dir;
  }
  const json::Value put = put_in_basket("evil");
  EXPECT_EQ(put.value("count", 0), 1) << put.dump();
  const json::Value send = send_basket((box / ".config/autostart").string());
  EXPECT_EQ(error_of(send), kHiddenFolder) << send.dump();

  // ~/Videos below the home folder is the user's own: the add lands there.
  const json::Value videos = add(box / "Videos", "landed.desktop");
  EXPECT_EQ(videos.value("count", 0), 1) << videos.dump();
  ASSERT_TRUE(lands(box / "Videos/landed.desktop")) << box.read_file("program.log");
  json::Value saved;
  ASSERT_TRUE(saved_list_completes(saved)) << saved.dump();
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0].value("dir", ""), (box / "Videos").string());
  EXPECT_FALSE(fs::exists(box / ".config/autostart")) << "no hidden folder is made";
  EXPECT_FALSE(fs::exists(box / ".local/share/applications"));
}

}  // namespace
}  // namespace ondrix
