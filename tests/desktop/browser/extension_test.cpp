/*
 * Builds PATH values from throwaway folders and checks which browsers are found there, then which
 * folders the program takes its resources and its extension from. The lookup goes from a fixed
 * table of rows, through find_browser for one row and installed_browsers for the table, to the
 * JSON object of extension_info, which also carries the extension folder and the time of last
 * contact. PATH, folder and time are passed in as arguments, so most checks need no change to the
 * environment. The exceptions share process-wide state: the current folder, the language and
 * ipc::LAST_SEEN are set by the tests that need them.
 */
#include "apps/desktop/browser/extension.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/desktop/ipc/ipc.hpp"
#include "engine/i18n.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::extension {
namespace {

namespace fs = std::filesystem;

// Folders of fake browser programs to build PATH values from.
class BrowserTableTest : public ::testing::Test {
 protected:
  // chmod runs after the write because its mode is not filtered by the umask, so 0755 and 0644 are
  // exactly what the search finds.
  fs::path program(const std::string& folder, const std::string& name, mode_t mode = 0755) {
    const fs::path p = box.write_file(fs::path(folder) / name, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  ondrix::testing::Sandbox box{"ondrix-ext"};
};

TEST_F(BrowserTableTest, RowsInReplyOrderWithTheirFlags) {
  const auto rows = browsers();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "chrome");
  EXPECT_EQ(rows[1].id, "edge");
  EXPECT_TRUE(rows[1].manual);
  EXPECT_EQ(rows[2].id, "brave");
  EXPECT_EQ(rows[3].id, "opera");
  EXPECT_EQ(rows[3].name, "Opera");
  // Comparing addresses holds only while rows is a view on the table that find_row searches; a
  // browsers() returning copies would fail here. Ids match by exact case.
  EXPECT_EQ(find_row("edge"), &rows[1]);
  EXPECT_EQ(find_row("Edge"), nullptr);
  EXPECT_EQ(find_row("chromium"), nullptr);
}

TEST_F(BrowserTableTest, ExecutablesAreFoundOnPathByTheirNamesInOrder) {
  const auto a = box / "a";
  const auto b = box / "b";
  program("a", "google-chrome");
  const auto stable = program("b", "google-chrome-stable");
  program("a", "brave-browser", 0644);  // not executable: not a browser
  box.make_dir("c/opera");             // a folder of that name is not one either
  // Besides the three real folders, the value holds a relative entry and an empty one between the
  // two colons, which the search has to pass over.
  const std::string path = "relative:" + a.string() + "::" + b.string() + ":" + (box / "c").string();

  // The row's first name wins even when a later folder holds it.
  EXPECT_EQ(find_browser(*find_row("chrome"), path), stable);
  EXPECT_FALSE(find_browser(*find_row("brave"), path));
  EXPECT_FALSE(find_browser(*find_row("opera"), path));
  EXPECT_FALSE(find_browser(*find_row("chrome"), ""));

  program("b", "microsoft-edge");
  program("a", "opera");
  // Edge is listed through its name in b and Opera through the file in a, although c holds a
  // folder called opera. Brave stays out because its file has mode 0644.
  const json::Value installed = installed_browsers(path);
  EXPECT_EQ(json::dump_compact(installed),
            R"([{"id":"chrome","name":"Google Chrome","store":true},)"
            R"({"id":"edge","name":"Microsoft Edge","store":false},)"
            R"({"id":"opera","name":"Opera","store":true}])");
  EXPECT_EQ(installed_browsers((box / "none").string()), json::Value::array());
}

TEST_F(BrowserTableTest, ARelativePathEntryIsNeverSearched) {
  program("rel", "opera");
  const fs::path old = fs::current_path();
  // From inside the sandbox "rel" does lead to an executable opera, so the empty result comes from
  // the entry being relative and not from a missing file. The old folder is restored for the tests
  // that follow.
  fs::current_path(box.path());
  EXPECT_FALSE(find_browser(*find_row("opera"), "rel"));
  fs::current_path(old);
}

TEST(ResourceFolder, ShareBesideABinFolderElseTheProgramsFolder) {
  EXPECT_EQ(resource_dir_for("/usr/bin/ondrix-desktop"), fs::path("/usr/share/ondrix"));
  EXPECT_EQ(resource_dir_for("/opt/o/bin/ondrix-desktop"), fs::path("/opt/o/share/ondrix"));
  EXPECT_EQ(resource_dir_for("/home/u/build/ondrix-desktop"), fs::path("/home/u/build"));
  // Only a last folder named exactly "bin" leads to share; "binaries" merely starts with it.
  EXPECT_EQ(resource_dir_for("/home/u/binaries/ondrix-desktop"), fs::path("/home/u/binaries"));
  auto own = resource_dir();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_TRUE(fs::is_directory(*own));
}

TEST(ExtensionFolder, NeedsItsManifest) {
  ondrix::testing::Sandbox box{"ondrix-ext"};
  i18n::set_language("fr");
  box.make_dir("extension");
  auto missing = extension_dir(box.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "dossier de l'extension introuvable : r\xc3\xa9installez Ondrix");
  i18n::set_language("en");
  // The message is made in the language set at the time of the call, so the same missing manifest
  // gives a second text.
  EXPECT_EQ(extension_dir(box.path()).error(), "extension folder not found: reinstall Ondrix");
  i18n::set_language("fr");

  box.write_file("extension/manifest.json", "{}");
  auto found = extension_dir(box.path());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, box / "extension");
}

TEST(ExtensionInfo, ReportsBrowsersFolderAndLastContact) {
  ondrix::testing::Sandbox box{"ondrix-ext"};
  const auto edge = box.write_file("bin/microsoft-edge-stable", "");
  ::chmod(edge.c_str(), 0755);
  // The folder comes in as a Result, so a failed lookup can be reported as null, as the second
  // call below shows, without losing the browser list.
  const Result<fs::path, std::string> folder = fs::path("/opt/ondrix/share/ondrix/extension");
  EXPECT_EQ(json::dump_compact(extension_info((box / "bin").string(), folder, 0)),
            R"({"browsers":[{"id":"edge","name":"Microsoft Edge","store":false}],)"
            R"("folder":"/opt/ondrix/share/ondrix/extension","seen":null})");
  const Result<fs::path, std::string> none = Err{std::string("gone")};
  EXPECT_EQ(json::dump_compact(extension_info("", none, 1'765'000'000)),
            R"({"browsers":[],"folder":null,"seen":1765000000})");

  // The program's own form reads the process-wide last contact.
  ipc::LAST_SEEN.store(0);
  EXPECT_TRUE(extension_info()["seen"].is_null());
  ipc::LAST_SEEN.store(1'765'000'123);
  // The value is read at each call, not kept from the earlier one. The store of 0 afterwards
  // returns the shared variable to "no contact yet".
  EXPECT_EQ(extension_info()["seen"], 1'765'000'123u);
  ipc::LAST_SEEN.store(0);
}

}  // namespace
}  // namespace ondrix::extension
