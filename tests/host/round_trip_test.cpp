// The browser's road end to end, as a new user meets it: a first start of the real
// ondrix-desktop declares its host to the browsers in the sandbox's configuration folder
// and is quit; Debian's Chromium (headless, a fresh profile in that folder) loads the test
// extension unpacked; its worker talks through ondrix-host, which starts the program again
// under the virtual display; a loopback collector gets the replies and a loopback server
// serves the added file. Chromium reaches nothing but loopback.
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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/ipc/ipc.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/json.hpp"
#include "tests/host/server_pid.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::server_pid;

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add("/file.zip", ondrix::testing::Resource::random(300'000, 7));
    server.add("/collect", ondrix::testing::Resource{});
  }

  void TearDown() override {
    if (chromium > 0) {
      ::kill(-chromium, SIGKILL);
      ::waitpid(chromium, nullptr, 0);
    }
    // ondrix-host started the program in a session of its own; it is found by its socket.
    if (auto pid = server_pid(box / "run" / ipc::socket_file_name())) {
      ::kill(*pid, SIGTERM);
      if (!ondrix::testing::wait_until([&] { return ::kill(*pid, 0) != 0; }, 10s)) ::kill(*pid, SIGKILL);
    }
  }

  // `args` in a process group of its own, its output in the sandbox's file `log`.
  pid_t spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv = ondrix::testing::c_strings(args);
    std::vector<std::string> env_text = ondrix::testing::env_lines(env);
    std::vector<char*> envp = ondrix::testing::c_strings(env_text);
    const std::string out = (box / log).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << args[0] << ": " << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  void start_chromium(const fs::path& extension) {
    std::vector<std::string> args{
        ONDRIX_CHROMIUM,
        "--headless=new",
        "--user-data-dir=" + (box / "config/chromium").string(),
        "--disable-background-networking",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        // Chromium keeps --load-extension behind this feature switch.
        "--disable-features=DisableLoadExtensionCommandLineSwitch",
        "--load-extension=" + extension.string(),
        "--disable-gpu",
        "--no-first-run",
        "about:blank",
    };
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    chromium = spawn(std::move(args), "chromium.log");
    ASSERT_GT(chromium, 0);
  }

  // A first start of the program, as after its installation: it declares its host to the
  // browsers, then is quit, so that the browser finds no program running.
  void first_start() {
    const fs::path manifest = box / "config/chromium/NativeMessagingHosts/app.ondrix.host.json";
    const pid_t program = spawn({ONDRIX_DESKTOP_PATH}, "first-start.log");
    ASSERT_GT(program, 0);
    // Quit only once it is fully up (its socket listening): a SIGTERM in the middle of its
    // start-up is not what this start is about.
    const fs::path socket = box / "run" / ipc::socket_file_name();
    const bool written = ondrix::testing::wait_until([&] { return fs::exists(manifest) && fs::exists(socket); }, 60s);
    int status = 0;
    bool ended = false;
    if (::kill(program, SIGTERM) == 0)
      ended = ondrix::testing::wait_until([&] { return ::waitpid(program, &status, WNOHANG) == program; }, 30s);
    if (!ended) {
      ::kill(-program, SIGKILL);
      ::waitpid(program, &status, 0);
    }
    ASSERT_TRUE(written) << box.read_file("first-start.log");
    ASSERT_TRUE(ended) << "the first start did not quit\n" << box.read_file("first-start.log");
    const fs::path host = fs::path(ONDRIX_DESKTOP_PATH).parent_path() / "ondrix-host";
    EXPECT_EQ(box.read_file("config/chromium/NativeMessagingHosts/app.ondrix.host.json"),
              box.read_file("config/ondrix/native-host.json"));
    EXPECT_EQ(json::Value::parse(box.read_file("config/ondrix/native-host.json")).at("path"), host.string());
    ASSERT_FALSE(fs::exists(socket)) << "the socket is gone with the program";
  }

  // The collector's reports by step.
  std::map<std::string, json::Value> reports() {
    std::map<std::string, json::Value> out;
    for (const auto& r : server.requests("/collect")) {
      const auto at = r.target.find("step=");
      if (at == std::string::npos) continue;
      out[r.target.substr(at + 5)] = json::Value::parse(r.body, nullptr, false);
    }
    return out;
  }

  ondrix::testing::Sandbox box{"ondrix-roundtrip"};
  ondrix::testing::TestServer server;
  std::map<std::string, std::string> env = ondrix::testing::program_env(box);
  pid_t chromium = -1;
};

TEST_F(RoundTripTest, AnExtensionReachesTheProgramThroughTheHost) {
  if (!ONDRIX_TEST_EXTENSION_ALLOWED) {
    GTEST_SKIP() << "this build does not allow the test extension (configure with -DONDRIX_ALLOW_TEST_EXTENSION=ON)";
  }
  // Chromium reads the manifest the program wrote for it in the user's folders.
  first_start();
  if (HasFatalFailure()) return;

  // The extension with its requests: hello, a download of a listed type, an add.
  const fs::path extension = box / "extension";
  fs::create_directories(extension);
  for (const char* name : {"manifest.json", "worker.js"})
    fs::copy_file(fs::path(ONDRIX_TEST_EXTENSION) / name, extension / name);
  const std::string file = server.url("/file.zip");
  const std::string ua = "RoundTrip/1.0";
  json::Value requests = json::Value::array();
  requests.push_back(json::Value::object({{"type", "hello"}}));
  requests.push_back(json::Value::object(
      {{"type", "download"}, {"url", file}, {"filename", "captured.zip"}, {"referrer", "https://page.example/"}}));
  requests.push_back(json::Value::object(
      {{"type", "add"},
       {"dir", (box / "Downloads").string()},
       {"items", json::Value::array({json::Value::object(
                     {{"url", file},
                      {"filename", "landed.zip"},
                      {"headers", json::Value::array({json::Value::array({"Cookie", "sid=42"}),
                                                      json::Value::array({"Referer", "https://page.example/"}),
                                                      json::Value::array({"User-Agent", ua})})}})})}}));
  json::Value config = json::Value::object();
  config["collector"] = server.url("/collect");
  config["requests"] = requests;
  box.write_file("extension/config.json", config.dump());

  start_chromium(extension);
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return reports().size() >= 3; }, 120s))
      << "reports: " << server.requests("/collect").size() << "\n" << box.read_file("chromium.log").substr(0, 4000);

  const auto got = reports();
  EXPECT_EQ(got.count("disconnect"), 0u);
  const std::string cfg = json::dump_sorted(ipc::config_object(settings::Settings{}, "fr"), false);
  EXPECT_EQ(json::dump_sorted(got.at("0"), false), R"({"config":)" + cfg + R"(,"ok":true,"version":"0.1.0"})");
  EXPECT_EQ(json::dump_sorted(got.at("1"), false), R"({"config":)" + cfg + R"(,"ok":true})");
  EXPECT_EQ(json::dump_sorted(got.at("2"), false), R"({"config":)" + cfg + R"(,"count":1,"ok":true})");

  const fs::path landed = box / "Downloads/landed.zip";
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return fs::exists(landed); }, 60s));
  EXPECT_EQ(ondrix::testing::read_whole_file(landed), ondrix::testing::Resource::random(300'000, 7).body);
  const auto seen = server.requests("/file.zip");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().header("Cookie"), "sid=42");
  EXPECT_EQ(seen.front().header("Referer"), "https://page.example/");
  EXPECT_EQ(seen.front().header("User-Agent"), ua);
}

}  // namespace
}  // namespace ondrix
