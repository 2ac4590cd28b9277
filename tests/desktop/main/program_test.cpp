// The ondrix-desktop program as a whole, started as a real process under the virtual
// display: the fatal start without a display, the hand-over of a second start to the
// first instance, the start-up command line and the orderly quit that saves the list.
#include "apps/desktop/main/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/config/app_config.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "base/json.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/desktop/main/window_close.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;
using testing::wait_until;

struct Child {
  pid_t pid = -1;
  std::optional<int> status;

  // Exit code once the process ended within `timeout`; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] {
      if (status) return true;
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
      return status.has_value();
    }, timeout);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  // Never the real user's folders, bus or socket.
  void SetUp() override { env = testing::program_env(box); }

  fs::path socket() const { return box / "run" / ipc::socket_file_name(); }
  fs::path downloads_json() const { return box / "config" / "ondrix" / "downloads.json"; }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv_text{ONDRIX_DESKTOP_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = ondrix::testing::c_strings(argv_text);
    std::vector<std::string> env_text = testing::env_lines(env);
    std::vector<char*> envp = ondrix::testing::c_strings(env_text);

    const std::string out = (box / log).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto child = std::make_unique<Child>();
    const int rc = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    return child;
  }

  std::string log(const std::string& name) const { return box.read_file(name); }

  // The saved list, or an empty array while there is none.
  json::Value saved_list() const {
    std::error_code ec;
    if (!fs::exists(downloads_json(), ec)) return json::Value::array();
    auto v = json::Value::parse(testing::read_whole_file(downloads_json()), nullptr, false);
    return v.is_discarded() ? json::Value::array() : v;
  }

  // What xwininfo says of the program's window of that title ("" when there is none).
  // Windows are told apart by their class too: the tray icon's fallback window, where no
  // tray host runs, carries the same title.
  static std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
  }
  static std::string window_info(const std::string& title) {
    const std::string tree = run("xwininfo -root -tree 2>/dev/null");
    const std::string mark = "\"" + title + "\": (\"" ONDRIX_DESKTOP_ID "\"";
    const auto at = tree.find(mark);
    if (at == std::string::npos) return {};
    const auto line = tree.rfind('\n', at) + 1;
    const std::string id = tree.substr(line, at - line);
    return run("xwininfo -id " + std::string(text_trim(id)) + " 2>/dev/null");
  }
  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }
  // True when the virtual display shows a mapped window of that title.
  static bool window_viewable(const std::string& title) {
    return window_info(title).find("IsViewable") != std::string::npos;
  }

  // The window's inner size in pixels (the virtual display has a scale of 1).
  static std::optional<std::pair<int, int>> window_size(const std::string& title) {
    const std::string info = window_info(title);
    const auto field = [&](const std::string& name) -> std::optional<int> {
      const auto at = info.find("  " + name + ": ");
      if (at == std::string::npos) return std::nullopt;
      return std::atoi(info.c_str() + at + name.size() + 4);
    };
    const auto w = field("Width");
    const auto h = field("Height");
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
  }

  void write_settings(const std::string& text) {
    fs::create_directories(box / "config" / "ondrix");
    box.write_file("config/ondrix/settings.json", text);
  }

  static const json::Value* find_url(const json::Value& list, const std::string& url) {
    if (!list.is_array()) return nullptr;
    for (const auto& item : list)
      if (item.is_object() && item.value("url", "") == url) return &item;
    return nullptr;
  }

  Sandbox box{"ondrix-program"};
  std::map<std::string, std::string> env;
};

TEST_F(ProgramTest, StartWithoutDisplayIsFatalWithCode101) {
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  auto child = start({}, "nodisplay.log");
  EXPECT_EQ(child->wait_exit(60s), 101);
  EXPECT_NE(log("nodisplay.log").find("erreur au lancement de Ondrix"), std::string::npos)
      << log("nodisplay.log");
  // The failed start leaves no socket behind for later starts to trip over.
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ProgramTest, SecondStartHandsItsLineToTheFirstInstance) {
  auto first = start({}, "first.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket()) || first->wait_exit(0ms).has_value(); }, 60s));
  ASSERT_TRUE(fs::is_socket(socket())) << log("first.log");

  const std::string url = "http://127.0.0.1:9/handed.zip";
  const fs::path dir = box / "chosen dir";
  auto second = start({"-n", "-a", "-d", url, "-p", dir.string()}, "second.log");
  EXPECT_EQ(second->wait_exit(30s), 0) << log("second.log");
  // The first instance still runs and still owns the socket.
  EXPECT_FALSE(first->wait_exit(0ms).has_value());
  EXPECT_TRUE(fs::is_socket(socket()));
  // check_dir made the folder the request named.
  EXPECT_TRUE(wait_until([&] { return fs::is_directory(dir); }, 10s));

  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(60s), 0) << log("first.log");
  const json::Value list = saved_list();
  const json::Value* item = find_url(list, url);
  ASSERT_NE(item, nullptr) << list.dump();
  EXPECT_EQ(item->value("status", ""), "queued");  // -a: waits for the queue
  EXPECT_EQ(item->value("dir", ""), dir.string());
  EXPECT_EQ(item->value("filename", ""), "handed.zip");
  EXPECT_EQ(list.size(), 1u);
  // The quit released the socket.
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ProgramTest, OwnCommandLineIsAppliedAfterStart) {
  const std::string url = "http://127.0.0.1:9/own.m3u8?x=1";
  const fs::path dir = box / "own";
  auto first = start({"-n", "-a", "-d", url, "-p", dir.string(), "-minimized"}, "own.log");
  // The periodic save picks the new download up while the program runs.
  EXPECT_TRUE(wait_until([&] { return find_url(saved_list(), url) != nullptr; }, 60s)) << log("own.log");
  EXPECT_FALSE(first->wait_exit(0ms).has_value()) << log("own.log");
  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(60s), 0) << log("own.log");
  const json::Value list = saved_list();
  const json::Value* item = find_url(list, url);
  ASSERT_NE(item, nullptr) << list.dump();
  EXPECT_EQ(item->value("kind", ""), "hls");
  EXPECT_EQ(item->value("status", ""), "queued");
}

TEST_F(ProgramTest, MinimizedStartKeepsTheWindowHiddenUntilShown) {
  const std::string url = "http://127.0.0.1:9/quiet.zip";
  auto first = start({"-minimized", "-n", "-a", "-d", url}, "first.log");
  // Once the start-up request was applied, the shell has long been running.
  ASSERT_TRUE(wait_until([&] { return find_url(saved_list(), url) != nullptr; }, 60s)) << log("first.log");
  EXPECT_FALSE(window_viewable("Ondrix"));
  // An empty second start asks the first instance to show its window.
  auto second = start({}, "second.log");
  EXPECT_EQ(second->wait_exit(30s), 0) << log("second.log");
  EXPECT_TRUE(wait_until([&] { return window_viewable("Ondrix"); }, 30s));
  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(60s), 0) << log("first.log");
}

TEST_F(ProgramTest, PlainStartShowsTheMainWindowAtItsConfiguredSize) {
  auto first = start({}, "first.log");
  EXPECT_TRUE(wait_until([&] { return window_viewable("Ondrix"); }, 60s)) << log("first.log");
  const main::AppConfig config = main::app_config();
  const main::WindowConfig& configured = config.windows.at(0);
  ASSERT_EQ(configured.label, "main");
  const auto expected = std::make_pair(static_cast<int>(configured.width), static_cast<int>(configured.height));
  EXPECT_EQ(window_size("Ondrix"), expected) << window_info("Ondrix");
  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(60s), 0) << log("first.log");
}

TEST_F(ProgramTest, RefusedAddressAddsNothing) {
  auto first = start({}, "first.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket()) || first->wait_exit(0ms).has_value(); }, 60s));
  ASSERT_TRUE(fs::is_socket(socket())) << log("first.log");
  auto second = start({"-n", "-a", "-d", "ftp://127.0.0.1/file.zip"}, "second.log");
  EXPECT_EQ(second->wait_exit(30s), 0);
  auto third = start({"-n", "-a", "-d", "http://127.0.0.1:9/kept.zip"}, "third.log");
  EXPECT_EQ(third->wait_exit(30s), 0);
  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(60s), 0) << log("first.log");
  const json::Value list = saved_list();
  EXPECT_EQ(list.size(), 1u) << list.dump();
  EXPECT_NE(find_url(list, "http://127.0.0.1:9/kept.zip"), nullptr);
  EXPECT_EQ(find_url(list, "ftp://127.0.0.1/file.zip"), nullptr);
}

// Closing the main window quits (saving the list) unless the settings keep the program
// in the tray, where the window is only hidden and a second start shows it again.
TEST_F(ProgramTest, ClosingTheMainWindowQuitsOrHidesAsSet) {
  const std::string url = "http://127.0.0.1:9/kept-on-close.zip";
  for (const bool to_tray : {false, true}) {
    SCOPED_TRACE(to_tray ? "closeToTray on" : "closeToTray off");
    std::error_code ec;
    fs::remove(downloads_json(), ec);
    write_settings(std::string("{\"closeToTray\": ") + (to_tray ? "true" : "false") + "}");
    auto first = start({"-n", "-a", "-d", url}, "first.log");
    ASSERT_TRUE(wait_until([&] { return window_viewable("Ondrix"); }, 60s)) << log("first.log");
    ASSERT_TRUE(wait_until([&] { return find_url(saved_list(), url) != nullptr; }, 60s)) << log("first.log");
    fs::remove(downloads_json(), ec);  // the quit must write it again
    ASSERT_TRUE(testing::request_window_close("Ondrix"));
    if (!to_tray) {
      EXPECT_EQ(first->wait_exit(60s), 0) << log("first.log");
      EXPECT_NE(find_url(saved_list(), url), nullptr) << saved_list().dump();
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return !window_viewable("Ondrix"); }, 30s));
    EXPECT_FALSE(first->wait_exit(1s).has_value()) << "the program ended on a close to the tray";
    auto second = start({}, "second.log");
    EXPECT_EQ(second->wait_exit(30s), 0) << log("second.log");
    EXPECT_TRUE(wait_until([&] { return window_viewable("Ondrix"); }, 30s));
    ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
    EXPECT_EQ(first->wait_exit(60s), 0) << log("first.log");
  }
}

}  // namespace
}  // namespace ondrix
