/*
 * Checks that removing and renaming downloads keeps the manager's records and the files on disk in
 * step. Tests write files into the box, hand matching records to start(), send a command through
 * call(), then look at both the manager and the folders. Finished downloads have their file in the
 * download folder, while paused ones usually keep side files in a work folder named after their
 * id. Jobs and saving run on their own, so their effects are awaited with wait_until instead of
 * being read straight after the reply.
 */
#include <gtest/gtest.h>

#include "tests/desktop/commands/bench.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager::Item;
using manager::ItemStatus;

// 400 kB at 50 kB/s: a download still running while the test acts on it.
testing::Resource slow_body() {
  testing::Resource slow = testing::Resource::random(400000);
  // 1000 bytes every 20 ms is 50 pieces a second, so 400000 bytes last about 8 seconds, long
  // enough for a command to arrive midway.
  slow.drip_bytes = 1000;
  slow.drip_every = 20ms;
  return slow;
}

class RemoveAndRename : public testing::CommandBench {
 protected:
  // Leaves work_dir unset, so side files of such a record are looked for beside the download
  // itself. Nothing is created on disk; the test writes the files it needs.
  Item item(std::uint64_t id, const std::string& name, ItemStatus status) {
    Item i;
    i.id = id;
    i.url = "https://h.test/" + name;
    i.dir = downloads;
    i.filename = name;
    i.status = status;
    return i;
  }
  // Creates the folder as well as naming it in the record, but leaves it empty. The folder name is
  // the id, so the id given here must match the paths the test writes to.
  Item paused_in_work_dir(std::uint64_t id, const std::string& name) {
    Item i = item(id, name, ItemStatus::Paused);
    i.work_dir = box / "local/incomplete" / std::to_string(id);
    box.make_dir("local/incomplete/" + std::to_string(id));
    return i;
  }
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and cannot pass for a removed file.
  bool exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
};

TEST_F(RemoveAndRename, RemoveTakesRecordsAndFilesAsAsked) {
  Item done_keep = item(1, "keep.zip", ItemStatus::Completed);
  Item done_delete = item(2, "drop.zip", ItemStatus::Completed);
  Item paused = paused_in_work_dir(3, "part.bin");
  Item loose = item(4, "loose.bin", ItemStatus::Paused);  // no work folder
  box.write_file("Downloads/keep.zip", "k");
  box.write_file("Downloads/drop.zip", "d");
  box.write_file("local/incomplete/3/part.bin.part", "p");
  box.write_file("Downloads/loose.bin.part", "l");
  start({done_keep, done_delete, paused, loose});

  // Id 4 appears twice and 99 belongs to no record; neither makes the command fail. Record 2 is
  // left out on purpose for the second call.
  ASSERT_TRUE(call("remove", {{"ids", {1, 3, 4, 4, 99}}, {"deleteFile", false}}).ok());
  EXPECT_TRUE(exists(downloads / "keep.zip")) << "kept without deleteFile";
  EXPECT_FALSE(exists(box / "local/incomplete/3")) << "a work folder goes whatever deleteFile says";
  EXPECT_TRUE(exists(downloads / "loose.bin.part")) << "no work folder: its .part stays";
  ASSERT_TRUE(call("remove", {{"ids", {2}}, {"deleteFile", true}}).ok());
  EXPECT_FALSE(exists(downloads / "drop.zip"));
  EXPECT_TRUE(manager->list().empty());
  // deleteFile has no default: leaving it out is refused when the arguments are read, before any
  // id matters.
  EXPECT_EQ(call("remove", {{"ids", {1}}}).error(),
            "invalid args `deleteFile` for command `remove`: command remove missing required key deleteFile");
}

TEST_F(RemoveAndRename, RemovingARunningDownloadRepliesAtOnceAndEndsWithItsJob) {
  testing::TestServer server;
  server.add("/slow.bin", slow_body());
  start();
  auto added = call("add", {{"url", server.url("/slow.bin")}, {"dir", downloads.string()}, {"connections", 1}, {"queue", false}});
  ASSERT_TRUE(added.ok()) << added.error();
  const auto id = added.value().get<std::uint64_t>();
  // Waits for the work folder as well as the job. Otherwise the final check that the folder is
  // gone could pass because it had not been made yet.
  ASSERT_TRUE(testing::wait_until([&] { return manager->is_running(id) && exists(box / "local/incomplete" / std::to_string(id)); }, 30s));
  ASSERT_TRUE(call("remove", {{"ids", {id}}, {"deleteFile", true}}).ok());
  // The record leaves the list first; its files go right after.
  ASSERT_TRUE(testing::wait_until([&] { return !manager->find(id) && !manager->is_running(id); }, 30s));
  EXPECT_TRUE(testing::wait_until([&] { return !exists(box / "local/incomplete" / std::to_string(id)); }, 30s))
      << "its work folder went with it";
}

TEST_F(RemoveAndRename, RenameOfFinishedFiles) {
  start({item(1, "video.mp4", ItemStatus::Completed), item(2, "archive.tar.gz", ItemStatus::Completed),
         item(3, "a.txt", ItemStatus::Completed), item(4, "taken.txt", ItemStatus::Completed)});
  // Each file contains its own name, so its content later tells whether it was overwritten or
  // swapped.
  for (const char* f : {"video.mp4", "archive.tar.gz", "a.txt", "taken.txt", "other.txt"}) box.write_file(fs::path("Downloads") / f, f);
  struct Case {
    std::uint64_t id;
    std::string name;
    std::string expected;  // the file name afterwards
  };
  // The cases run in order on the same records: id 1 goes from video.mp4 to holiday.mp4 and then
  // to holiday.avi. A name without an extension takes the last one of the current name, so
  // archive.tar.gz becomes backup.gz. Blank or unchanged names succeed and change nothing, and the
  // colon in "x:y" turns into an underscore.
  const std::vector<Case> cases{
      {1, "holiday", "holiday.mp4"},  {1, "holiday.avi", "holiday.avi"}, {2, "backup", "backup.gz"},
      {3, "   ", "a.txt"},            {3, "", "a.txt"},                  {3, "a.txt", "a.txt"},
      {3, "x:y", "x_y.txt"},
  };
  for (const auto& c : cases) {
    auto r = call("rename", {{"id", c.id}, {"name", c.name}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    auto now = manager->find(c.id);
    EXPECT_EQ(now->filename, c.expected) << c.name;
    // The record may carry no path of its own; when it does, it has to follow the new name.
    if (now->path) {
      EXPECT_EQ(*now->path, downloads / c.expected);
    }
    EXPECT_TRUE(exists(downloads / c.expected)) << c.expected;
  }
  // No record owns other.txt, so the clash is found on disk and not in the manager's list.
  EXPECT_EQ(call("rename", {{"id", 4}, {"name", "other.txt"}}).error(), "“other.txt” already exists in this folder.");
  EXPECT_EQ(testing::read_whole_file(downloads / "other.txt"), "other.txt") << "both files untouched";
  EXPECT_EQ(testing::read_whole_file(downloads / "taken.txt"), "taken.txt");
  EXPECT_EQ(call("rename", {{"id", 40}, {"name", "n"}}).error(), "Download not found");
  // A negative id fails while the arguments are read, unlike the well-formed but unknown 40 above.
  EXPECT_EQ(call("rename", {{"id", -1}, {"name", "n"}}).error(),
            "invalid args `id` for command `rename`: invalid value: integer `-1`, expected u64");
}

TEST_F(RemoveAndRename, RenameOfAPausedDownloadMovesItsSideFiles) {
  Item paused = paused_in_work_dir(5, "big.iso");
  box.write_file("local/incomplete/5/big.iso.part", "p");
  box.write_file("local/incomplete/5/big.iso.ondrix.json", "{}");
  start({paused});
  // The name given has no extension, so it becomes small.iso first, and each side file then adds
  // its own suffix to that.
  ASSERT_TRUE(call("rename", {{"id", 5}, {"name", "small"}}).ok());
  const fs::path work = box / "local/incomplete/5";
  EXPECT_TRUE(exists(work / "small.iso.part"));
  EXPECT_TRUE(exists(work / "small.iso.ondrix.json"));
  EXPECT_FALSE(exists(work / "big.iso.part"));
  auto now = manager->find(5);
  EXPECT_EQ(now->filename, "small.iso");
  // The new name is also kept as the override, so that both fields agree on it.
  EXPECT_EQ(now->filename_override, "small.iso");
  // The list is written in the background, so the file is read only once the manager has no save
  // left to do.
  ASSERT_TRUE(testing::wait_until([&] { return manager->save_idle(); }, 30s));
  EXPECT_NE(file_bytes(box / "roaming/downloads.json").find("small.iso"), std::string::npos) << "saved";
}

// A side file that cannot take its new name puts back the ones already renamed, so the
// record's old name still finds every file.
TEST_F(RemoveAndRename, AFailedSideFilePutsTheOthersBack) {
  Item paused = paused_in_work_dir(6, "clip.mp4");
  box.write_file("local/incomplete/6/clip.mp4.part", "p");
  box.write_file("local/incomplete/6/clip.mp4.ondrix.json", "{}");
  // The obstacle: the .part can move to its new name, but the second side file finds this one in
  // its place.
  box.write_file("local/incomplete/6/new.mp4.ondrix.json", "someone else's");
  start({paused});
  auto r = call("rename", {{"id", 6}, {"name", "new"}});
  EXPECT_EQ(r.error(), "Could not rename: File exists");
  const fs::path work = box / "local/incomplete/6";
  EXPECT_TRUE(exists(work / "clip.mp4.part")) << "moved back";
  EXPECT_FALSE(exists(work / "new.mp4.part"));
  // The file in the way belongs to something else and must be neither replaced nor removed by the
  // undo.
  EXPECT_EQ(testing::read_whole_file(work / "new.mp4.ondrix.json"), "someone else's");
  EXPECT_EQ(manager->find(6)->filename, "clip.mp4");
}

TEST_F(RemoveAndRename, ARunningDownloadIsNotRenamedAndAStartWaitsForARename) {
  testing::TestServer server;
  server.add("/slow.bin", slow_body());
  server.add("/q.bin", testing::Resource::random(3000, 3));
  Item paused = paused_in_work_dir(7, "q.bin");
  paused.url = server.url("/q.bin");
  // Even an empty .part is a side file to move, which is what makes the hook below fire.
  box.write_file("local/incomplete/7/q.bin.part", "");
  // While the rename moves the side files, the page asks to resume the download.
  std::atomic<bool> running_during{true};
  bool asked = false;
  // Set before start(). The flag lets only the first call ask for the resume, however many side
  // files move.
  on_side_file_renamed = [&](const fs::path&) {
    if (asked) return;
    asked = true;
    // The request arrives in the middle of the rename, so it has to be held back; the next line
    // reads at once whether a job began anyway.
    manager->start(7, false);
    running_during = manager->is_running(7);
  };
  start({paused});
  auto added = call("add", {{"url", server.url("/slow.bin")}, {"dir", downloads.string()}, {"connections", 1}, {"queue", false}});
  const auto id = added.value().get<std::uint64_t>();
  ASSERT_TRUE(testing::wait_until([&] { return manager->is_running(id); }, 30s));
  EXPECT_EQ(call("rename", {{"id", id}, {"name", "x"}}).error(), "Stop the download before renaming it.");

  ASSERT_TRUE(call("rename", {{"id", 7}, {"name", "renamed"}}).ok());
  EXPECT_TRUE(asked);
  EXPECT_FALSE(running_during) << "no job ran while its files moved";
  // Nothing asks for the start a second time, so reaching Completed proves that the held request
  // was remembered.
  ASSERT_TRUE(testing::wait_until([&] {
    auto i = manager->find(7);
    return i && i->status == ItemStatus::Completed && !manager->is_running(7);
  }, 30s)) << "the start asked for during the rename ran after it";
  std::string listing;
  for (auto& e : fs::directory_iterator(downloads)) listing += e.path().filename().string() + " ";
  // Only the beginning is compared, which leaves the extension open; the listing is there to
  // explain a failure.
  EXPECT_EQ(manager->find(7)->filename.rfind("renamed", 0), 0u) << listing;
  EXPECT_EQ(listing.find("q.bin"), std::string::npos) << "the job ran under the new name: " << listing;
}

}  // namespace
}  // namespace ondrix::commands
