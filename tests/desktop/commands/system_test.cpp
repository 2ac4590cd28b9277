/*
 * Dispatches desktop commands by name through the command bench and checks both the reply and its
 * effect outside: the argument lists logged by fake programs, the calls logged by a mock bus
 * service, or the state shared through the registry and the store. A test prepares its items,
 * options and programs, calls start(), and only then dispatches. Where xdg-open is expected,
 * wait_runs comes before the log is compared; the shutdown log is read as soon as the replies are
 * in. Refusals are compared as exact texts, because the reply carries them as the error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/manager/setup.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/desktop/commands/fake_programs.hpp"
#include "tests/support/session_bus.hpp"

namespace ondrix::commands {
namespace {

namespace fs = std::filesystem;
using manager::Item;
using manager::ItemStatus;

// The bench base supplies the sandbox, the downloads folder, start() and call(); this class adds
// finished items and fake programs.
class SystemCommands : public testing::CommandBench {
 protected:
  // Builds only the record of a completed download and puts nothing on disk. A test that wants the
  // file present must also write it under Downloads; leaving that out is how a deleted download is
  // set up.
  Item finished(std::uint64_t id, const std::string& name) {
    Item i;
    i.id = id;
    i.url = "https://h.test/" + name;
    i.dir = downloads;
    i.filename = name;
    i.status = ItemStatus::Completed;
    return i;
  }
  // Built from the base's box, which exists by then because a base is constructed before the
  // members of the derived class.
  testing::FakePrograms programs{box};
};

TEST_F(SystemCommands, OpenFileStartsTheDefaultApplicationUnlessTheFileIsGoneOrFlagged) {
  programs.add("xdg-open");
  Item present = finished(1, "a b.txt");
  Item gone = finished(2, "gone.txt");
  Item threat = finished(3, "bad.exe");
  // The second scan field is the text that open_file must return word for word as its error.
  threat.scan = manager::Scan{"threat", "Threat detected by ClamAV: do not open this file."};
  Item scanning = finished(4, "new.exe");
  scanning.scan = manager::Scan{"running", "Antivirus scan in progress…"};
  // The flagged files are written too, so that their refusal can come only from the scan state.
  // Only gone.txt is left out.
  box.write_file("Downloads/a b.txt", "x");
  box.write_file("Downloads/bad.exe", "x");
  box.write_file("Downloads/new.exe", "x");
  start({present, gone, threat, scanning});

  EXPECT_EQ(call("open_file", {{"id", 9}}).error(), "Download not found");
  EXPECT_EQ(call("open_file", {{"id", 2}}).error(), "The file no longer exists on disk.");
  EXPECT_EQ(call("open_file", {{"id", 3}}).error(), "Threat detected by ClamAV: do not open this file.");
  EXPECT_EQ(call("open_file", {{"id", 4}}).error(), "Antivirus scan in progress…");
  EXPECT_TRUE(programs.runs("xdg-open").empty()) << "nothing started for a refused file";
  auto opened = call("open_file", {{"id", 1}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value(), nullptr);
  // The reply alone does not show that the program has logged its run, so the test waits for one
  // entry before comparing.
  ASSERT_TRUE(programs.wait_runs("xdg-open", 1));
  // The log puts each argument in its own brackets. One pair around the whole path shows that the
  // space in "a b.txt" did not split it into two arguments.
  EXPECT_EQ(programs.runs("xdg-open"), (std::vector<std::string>{"[" + (downloads / "a b.txt").string() + "]"}));
}

TEST_F(SystemCommands, OpenFolderFallsBackToTheFolderWithoutAFileManager) {
  programs.add("xdg-open");
  box.write_file("Downloads/here.zip", "x");
  start({finished(1, "here.zip"), finished(2, "deleted.zip")});
  // The address names a socket that this test never creates, so no session bus can be reached and
  // both calls must fall back to xdg-open.
  testing::ScopedEnv no_bus({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (box / "no-bus").string()}});
  EXPECT_EQ(call("open_folder", {{"id", 5}}).error(), "Download not found");
  ASSERT_TRUE(call("open_folder", {{"id", 1}}).ok());
  ASSERT_TRUE(call("open_folder", {{"id", 2}}).ok()) << "a deleted file opens its folder, no error";
  ASSERT_TRUE(programs.wait_runs("xdg-open", 2));
  // The present and the deleted file give the same entry, the folder itself and not the file, so
  // the expected log is that entry twice.
  EXPECT_EQ(programs.runs("xdg-open"), (std::vector<std::string>(2, "[" + downloads.string() + "]")));
}

TEST_F(SystemCommands, OpenFolderAsksTheFileManagerOnTheSessionBusToSelectTheFile) {
  programs.add("xdg-open");
  box.write_file("Downloads/a b é.zip", "x");
  start({finished(1, "a b é.zip"), finished(2, "deleted.zip")});
  // Declared before the environment override and the mock service, so it is destroyed after both
  // of them.
  testing::PrivateSessionBus bus;
  testing::ScopedEnv on_bus({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  {
    // The inner scope ends the mock service while the bus lives on, which sets up the last part of
    // the test.
    testing::MockService file_manager(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1");
    // The D-Bus signature "ass" is an array of strings, the file URIs, followed by one string, the
    // startup id.
    file_manager.add_method("ShowItems", "ass");
    ASSERT_TRUE(call("open_folder", {{"id", 1}}).ok());
    ASSERT_TRUE(call("open_folder", {{"id", 2}}).ok()) << "a deleted file opens its folder, no error";
    ASSERT_TRUE(programs.wait_runs("xdg-open", 1));
    // The path is percent-encoded byte by byte in UTF-8: a space becomes %20 and é becomes %C3%A9,
    // while the slashes stay. The single entry also shows that the deleted file was not put to the
    // file manager.
    EXPECT_EQ(file_manager.calls(),
              (std::vector<std::string>{"ShowItems [\"file://" + downloads.string() + "/a%20b%20%C3%A9.zip\"] \"\""}));
    EXPECT_EQ(programs.runs("xdg-open"), (std::vector<std::string>{"[" + downloads.string() + "]"}))
        << "the file manager showed the file; only the deleted one opened its folder";
  }
  // The bus is there but no file manager is on it any more.
  ASSERT_TRUE(call("open_folder", {{"id", 1}}).ok());
  // The log is cumulative: one entry from the deleted file above and one from this call.
  ASSERT_TRUE(programs.wait_runs("xdg-open", 2));
  EXPECT_EQ(programs.runs("xdg-open"), (std::vector<std::string>(2, "[" + downloads.string() + "]")));
}

// A file manager that takes its time (up to the call's 5 s limit) holds up only this
// call: the dispatch returns at once and other commands answer meanwhile.
TEST_F(SystemCommands, OpenFolderWaitsForASlowFileManagerWithoutHoldingTheCaller) {
  programs.add("xdg-open");
  box.write_file("Downloads/slow.zip", "x");
  start({finished(1, "slow.zip")});
  testing::PrivateSessionBus bus;
  testing::ScopedEnv on_bus({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  testing::MockService file_manager(bus, "org.freedesktop.FileManager1",
                                    "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1");
  // The mock answers after 8 s, beyond the 5 s limit, so its answer comes too late to count.
  file_manager.add_method("ShowItems", "ass", "", "time.sleep(8)");
  // begin() hands back a future where call() gives the finished reply. A zero wait that times out
  // shows that the command is still pending after the dispatch has returned.
  auto pending = begin("open_folder", {{"id", 1}});
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the dispatch waited for the file manager";
  EXPECT_TRUE(call("get_settings").ok()) << "another command answers meanwhile";
  // The bound is far above the 5 s limit, so a slow machine does not fail the test, yet a command
  // that never ends does.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok()) << pending.get().error();
  // No answer within the limit: the folder opens instead.
  ASSERT_TRUE(programs.wait_runs("xdg-open", 1));
  EXPECT_EQ(programs.runs("xdg-open"), (std::vector<std::string>{"[" + downloads.string() + "]"}));
}

TEST_F(SystemCommands, OpenDirNeedsAnExistingAbsoluteFolder) {
  programs.add("xdg-open");
  box.write_file("Downloads/f.txt", "x");
  start();
  // In order: a relative name, a file instead of a folder, a path that does not exist, and a good
  // path behind a space. The last one shows that the path is not trimmed, since with the space it
  // no longer begins with a slash.
  for (std::string bad : {std::string("Downloads"), (downloads / "f.txt").string(), (downloads / "missing").string(),
                          " " + downloads.string()}) {
    EXPECT_EQ(call("open_dir", {{"path", bad}}).error(), "Folder not found.") << bad;
  }
  // A missing key fails while the arguments are read, with a text of its own, and not as a folder
  // that was not found.
  EXPECT_EQ(call("open_dir", json::Value::object()).error(),
            "invalid args `path` for command `open_dir`: command open_dir missing required key path");
  ASSERT_TRUE(call("open_dir", {{"path", downloads.string()}}).ok());
  ASSERT_TRUE(programs.wait_runs("xdg-open", 1));
  EXPECT_EQ(programs.runs("xdg-open"), (std::vector<std::string>{"[" + downloads.string() + "]"}));
}

TEST_F(SystemCommands, ProgramsThatCannotStartGiveTheSystemsText) {
  start();
  // With a file in it the Downloads folder exists, so the error below comes from starting the
  // program and not from the folder check.
  box.write_file("Downloads/a.txt", "x");
  // The search path holds only a folder that is not created here, so the lookup of the program
  // fails and the system's text for that error is the reply.
  testing::ScopedEnv empty_path({{"PATH", (box / "nothing").string()}});
  EXPECT_EQ(call("open_dir", {{"path", downloads.string()}}).error(), "No such file or directory");
}

TEST_F(SystemCommands, BaseDirSettingsAndTheExtractor) {
  // A setting of blanks only counts as unset, so base_dir answers with the default download
  // folder.
  initial.download_dir = "   ";
  start();
  EXPECT_EQ(call("base_dir").value(), main::download_dir().string());
  // The lambda is called on the spot and its result handed to replace(). The stored value keeps
  // its blanks; base_dir trims them for its reply, "  /srv/dl  " giving "/srv/dl".
  store->replace([&] {
    auto s = store->get();
    s.download_dir = "  /srv/dl  ";
    return s;
  }());
  EXPECT_EQ(call("base_dir").value(), "/srv/dl");
  auto got = call("get_settings");
  ASSERT_TRUE(got.ok());
  // Compares the raw text and not parsed values, because parsed objects could be equal with their
  // fields in another order.
  EXPECT_EQ(got.text(), store->get().serialize()) << "the record in field order";

  EXPECT_EQ(call("ytdlp_installed").value(), false);
  // The answer changes from false to true without a restart, so the command looks for the file
  // anew and keeps no earlier result.
  box.write_file("local/tools/yt-dlp", "#!/bin/sh\n");
  EXPECT_EQ(call("ytdlp_installed").value(), true);
}

TEST_F(SystemCommands, CopyTextMarksTheTextSeenFirst) {
  start();
  // The registry hands out the same object that the command updates, so the test can watch the
  // mark from outside.
  auto watch = registry->state<main::ClipboardWatch>();
  ASSERT_TRUE(call("copy_text", {{"text", "https://h.test/a"}}).ok());
  EXPECT_EQ(services->copied, (std::vector<std::string>{"https://h.test/a"}));
  EXPECT_EQ(watch->last(), "https://h.test/a");
  // With the clipboard set to fail, the command returns the error but last() still moves to
  // "second": a failed copy does not take the mark back.
  services->clipboard_error = "clipboard busy";
  EXPECT_EQ(call("copy_text", {{"text", "second"}}).error(), "clipboard busy");
  EXPECT_EQ(watch->last(), "second") << "the text stays marked seen";
  EXPECT_EQ(call("copy_text", {{"text", 5}}).error(),
            "invalid args `text` for command `copy_text`: invalid type: integer `5`, expected a string");
}

TEST_F(SystemCommands, GrabCancelSignalsTheRunningGrabOnce) {
  start();
  auto grab = registry->state<main::Grab>();
  // The sender moves into the grab and the receiver stays here, so the cancel shows up as the
  // value turning from false to true.
  auto [tx, rx] = runtime::watch_channel<bool>(false);
  grab->start(std::move(tx));
  ASSERT_TRUE(call("grab_cancel").ok());
  EXPECT_TRUE(rx.get());
  EXPECT_FALSE(grab->running());
  EXPECT_EQ(call("grab_cancel").value(), nullptr) << "nothing left to cancel";
}

TEST_F(SystemCommands, ShutdownIsScheduledAndCancelledThroughTheSystemProgram) {
  programs.add("shutdown");
  start();
  ASSERT_TRUE(call("shutdown_pc").ok());
  ASSERT_TRUE(call("cancel_shutdown").ok());
  // The delay +1 is in minutes and matches the 60 seconds in the message. The log is read without
  // waiting, so both runs must be logged by the time the replies arrive.
  EXPECT_EQ(programs.runs("shutdown"),
            (std::vector<std::string>{"[-h][+1][Ondrix: downloads finished, shutting down the computer in 60 seconds.]",
                                      "[-c]"}));
}

TEST_F(SystemCommands, AShutdownThatRefusesIsAnError) {
  // The program exits with code 1 and writes two lines; only the first becomes the error text.
  programs.add("shutdown", 1, "Failed to schedule shutdown: Access denied\nsecond line");
  start();
  EXPECT_EQ(call("shutdown_pc").error(), "Failed to schedule shutdown: Access denied");
  EXPECT_EQ(call("cancel_shutdown").value(), nullptr) << "the cancel never fails";
  // Now the program cannot be started at all. shutdown_pc reports that, while cancel_shutdown
  // still answers null, as it did for the refusal.
  testing::ScopedEnv empty_path({{"PATH", (box / "nothing").string()}});
  EXPECT_EQ(call("shutdown_pc").error(), "No such file or directory");
  EXPECT_EQ(call("cancel_shutdown").value(), nullptr);
}

// A refusal without a word on standard error is told in the interface language.
TEST_F(SystemCommands, AShutdownThatFailsSilentlyIsToldInFrench) {
  i18n::set_language("fr");
  // Exit code 3 with nothing on standard error, so the text has to be made from the code.
  programs.add("shutdown", 3);
  start();
  EXPECT_EQ(call("shutdown_pc").error(), "l'arrêt de l'ordinateur a échoué (code 3)");
  // The script replaces the fake program and sends SIGTERM, signal 15, to itself. It ends by a
  // signal and has no exit code, which takes the other wording.
  box.write_file("fake-bin/shutdown", "#!/bin/sh\nkill -TERM $$\n");
  ::chmod((box / "fake-bin/shutdown").c_str(), 0755);
  EXPECT_EQ(call("shutdown_pc").error(), "l'arrêt de l'ordinateur a été interrompu (signal 15)");
  // Besides checking the English text, this puts the language back; the fixture does not do it,
  // and later tests expect English.
  i18n::set_language("en");
  EXPECT_EQ(call("shutdown_pc").error(), "shutdown ended by signal 15");
}

TEST_F(SystemCommands, AHangingShutdownIsEndedAfterItsLimit) {
  // With exec the shell becomes the sleep itself, so ending the started process leaves no sleeping
  // child behind.
  box.write_file("fake-bin/shutdown", "#!/bin/sh\nexec sleep 30\n");
  ::chmod((box / "fake-bin/shutdown").c_str(), 0755);
  // Set before start(), like the other inputs of the bench.
  options.shutdown_limit = std::chrono::milliseconds(300);
  start();
  const auto began = Clock::now();
  EXPECT_EQ(call("shutdown_pc").error(), "timed out");
  // 20 s is well below the 30 s sleep, so passing proves that the program was not waited out, and
  // far enough above 300 ms to allow for a slow machine.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ondrix::commands
