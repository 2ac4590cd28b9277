/*
 * Tests the command that makes the category folders and the one that lets the user pick a folder.
 * The first reads its base folder from the settings store, so each test changes the store and then
 * calls it. The second stays pending until the faked dialog is answered, so it is started with
 * begin() and its future is checked before and after the answer.
 */
#include <gtest/gtest.h>

#include "apps/desktop/manager/setup.hpp"
#include "tests/desktop/commands/bench.hpp"

namespace ondrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderCommands : public testing::CommandBench {
 protected:
  // Replaces the settings in the live store, so the next command sees the new folder. The store
  // exists only after start().
  void set_download_dir(const std::string& dir) {
    auto s = store->get();
    s.download_dir = dir;
    store->replace(s);
  }
  // Sorted because a directory is listed in no fixed order.
  std::vector<std::string> folders_under(const fs::path& base) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(base)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FolderCommands, CategoryFoldersFindExistingTranslatedOnes) {
  start();
  const fs::path base = box.make_dir("base");
  box.make_dir("base/Musique");
  set_download_dir("  " + base.string() + " ");
  ASSERT_TRUE(call("create_category_folders").ok());
  // The existing "Musique" is taken as the music folder although the language is English, so five
  // folders are made beside it and the total is six.
  const std::vector<std::string> expected{"Compressed", "Documents", "Images", "Musique", "Programs", "Video"};
  EXPECT_EQ(folders_under(base), expected);
  ASSERT_TRUE(call("create_category_folders").ok()) << "a second run succeeds";
  EXPECT_EQ(folders_under(base), expected) << "and creates nothing";
}

TEST_F(FolderCommands, CategoryFoldersRefuseAFolderTheyCannotUse) {
  start();
  box.write_file("file", "x");
  set_download_dir((box / "file").string());
  auto blocked = call("create_category_folders");
  EXPECT_EQ(blocked.error(), "Could not create the folders: Not a directory");
  // A relative folder would land under the program's working folder.
  set_download_dir("Downloads/mine");
  EXPECT_EQ(call("create_category_folders").error(), "The destination folder must be a full path.");
  EXPECT_FALSE(fs::exists("Downloads/mine"));
}

TEST_F(FolderCommands, PickFolderShowsTheDialogAndWaitsForItsAnswer) {
  start();
  box.write_file("a-file", "x");
  auto first = begin("pick_folder", {{"current", downloads.string()}}, "main");
  ASSERT_TRUE(testing::wait_until([&] { return services->dialog_count() == 1; }));
  auto d = services->dialog(0);
  EXPECT_EQ(d.owner, "main");
  EXPECT_EQ(d.title, "Choose the destination folder");
  EXPECT_EQ(d.start, downloads.string());
  // Other commands answer while the dialog is open.
  EXPECT_EQ(call("queue_running").value(), false);
  // Still pending: another command has been answered meanwhile, but this one waits for its dialog.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  services->answer(0, "/chosen/folder");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().value(), "/chosen/folder");

  // A start folder is passed on only when it is an existing folder. A file, a missing path, an
  // empty text and null all leave the dialog without one.
  for (json::Value current : {json::Value((box / "a-file").string()), json::Value((box / "missing").string()),
                              json::Value(""), json::Value(nullptr)}) {
    // Answered dialogs stay in the list, so the count taken before the call is the index of the
    // new one.
    const std::size_t n = services->dialog_count();
    auto pending = begin("pick_folder", {{"current", current}}, "progress-3");
    ASSERT_TRUE(testing::wait_until([&] { return services->dialog_count() == n + 1; }));
    EXPECT_EQ(services->dialog(n).start, std::nullopt) << current.dump();
    EXPECT_EQ(services->dialog(n).owner, "progress-3");
    services->answer(n, std::nullopt);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get().value(), nullptr) << "a cancel replies null";
  }
  EXPECT_EQ(call("pick_folder", {{"current", 3}}).error(),
            "invalid args `current` for command `pick_folder`: invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace ondrix::commands
