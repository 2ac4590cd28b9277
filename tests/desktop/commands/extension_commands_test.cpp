/*
 * Runs the two commands that report on the browser extension and install it, with fake browsers on
 * PATH in place of real ones. Each fake logs its arguments, so a test can read which page a
 * browser was asked to open, or that it was not started. The unpacked copy of the extension is a
 * folder in the sandbox that a test adds when it needs it. The time of the last contact is a
 * global value, which the fixture puts back to zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/desktop/ipc/ipc.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/desktop/commands/fake_programs.hpp"

namespace ondrix::commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreId = "abcdefghijklmnopabcdefghijklmnop";

class ExtensionCommands : public testing::CommandBench {
 protected:
  // Runs before start(), which copies the options into the registry.
  ExtensionCommands() {
    options.extension_store_id = kStoreId;
    options.extension_store_page = "https://store.test/detail/";
    options.resource_dir = box.make_dir("share");
  }
  // The value belongs to the process, so a time set by one test would otherwise show up in the
  // next.
  ~ExtensionCommands() override { ipc::LAST_SEEN.store(0); }

  // Writes into the folder named by `resource_dir`. It works after start() too, since the commands
  // look for the copy when they are called.
  void ship_extension() { box.write_file("share/extension/manifest.json", "{}"); }

  testing::FakePrograms programs{box};
};

TEST_F(ExtensionCommands, InfoListsTheInstalledBrowsersTheFolderAndTheLastContact) {
  programs.add("microsoft-edge");
  programs.add("google-chrome-stable");
  start();
  // Zero means no contact yet and is reported as null.
  ipc::LAST_SEEN.store(0);
  EXPECT_EQ(call("extension_info").text(),
            R"({"browsers":[{"id":"chrome","name":"Google Chrome","store":true},)"
            R"({"id":"edge","name":"Microsoft Edge","store":false}],"folder":null,"seen":null})")
      << "no unpacked copy, no contact yet";

  ship_extension();
  ipc::LAST_SEEN.store(1'765'000'123);
  EXPECT_EQ(call("extension_info").text(),
            R"({"browsers":[{"id":"chrome","name":"Google Chrome","store":true},)"
            R"({"id":"edge","name":"Microsoft Edge","store":false}],"folder":")" +
                (box / "share/extension").string() + R"(","seen":1765000123})");

  // PATH changes after start() and the reply changes with it, so the browsers are looked up on
  // each call.
  testing::ScopedEnv no_browsers({{"PATH", (box / "nothing").string()}});
  EXPECT_EQ(call("extension_info").value()["browsers"], json::Value::array());
}

TEST_F(ExtensionCommands, StoreBrowsersOpenTheStorePageOfTheExtension) {
  programs.add("google-chrome");
  programs.add("opera");
  start();
  for (const char* id : {"chrome", "opera"}) {
    auto r = call("install_extension", {{"browser", id}});
    ASSERT_TRUE(r.ok()) << id << ": " << r.error();
    EXPECT_EQ(r.text(), R"({"mode":"store"})") << id;
  }
  // The reply can come before the started script has written its log, so the test waits for the
  // line.
  ASSERT_TRUE(programs.wait_runs("google-chrome", 1));
  ASSERT_TRUE(programs.wait_runs("opera", 1));
  // The address and the id reach the browser as one argument, hence one pair of brackets.
  const std::string page = std::string("[https://store.test/detail/") + kStoreId + "]";
  EXPECT_EQ(programs.runs("google-chrome"), (std::vector<std::string>{page}));
  EXPECT_EQ(programs.runs("opera"), (std::vector<std::string>{page}));
}

TEST_F(ExtensionCommands, TheManualBrowserOpensItsExtensionsPageOnceTheUnpackedCopyIsThere) {
  programs.add("microsoft-edge-stable");
  start();
  // Refused for the missing folder before the browser starts; the single run counted at the end of
  // the test confirms it.
  EXPECT_EQ(call("install_extension", {{"browser", "edge"}}).error(), "extension folder not found: reinstall Ondrix");
  ship_extension();
  auto r = call("install_extension", {{"browser", "edge"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.text(), R"({"mode":"manual"})");
  ASSERT_TRUE(programs.wait_runs("microsoft-edge-stable", 1));
  EXPECT_EQ(programs.runs("microsoft-edge-stable"), (std::vector<std::string>{"[edge://extensions]"}))
      << "started once, after the folder was found, and without it as an argument";
}

TEST_F(ExtensionCommands, InstallRefusals) {
  programs.add("google-chrome");
  // It is marked executable but has no format the system can run, so the browser counts as
  // installed and the failure only comes on starting it.
  fs::path broken = box.write_file("fake-bin/brave-browser", "not a program");
  ::chmod(broken.c_str(), 0755);
  start();
  ship_extension();
  struct Case {
    json::Value args;
    std::string error;
  };
  // Ids are compared as they stand, with no trimming or change of case. A known id whose program
  // is not on PATH gets its own message, which names the browser.
  const std::vector<Case> cases{
      {{{"browser", "Chrome"}}, "unknown browser"},
      {{{"browser", "chrome "}}, "unknown browser"},
      {{{"browser", "chromium"}}, "unknown browser"},
      {{{"browser", "edge"}}, "Microsoft Edge is not installed"},
      {{{"browser", "opera"}}, "Opera is not installed"},
      {{{"browser", "brave"}}, "Exec format error"},
      {json::Value::object(),
       "invalid args `browser` for command `install_extension`: command install_extension missing required key browser"},
      {{{"browser", nullptr}},
       "invalid args `browser` for command `install_extension`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("install_extension", c.args).error(), c.error) << c.args.dump();
  EXPECT_TRUE(programs.runs("google-chrome").empty()) << "no refusal starts a browser";
  i18n::set_language("fr");
  // The browser's name stays the same and the sentence around it is translated.
  EXPECT_EQ(call("install_extension", {{"browser", "edge"}}).error(), "Microsoft Edge n'est pas installé");
  i18n::set_language("en");
}

}  // namespace
}  // namespace ondrix::commands
