/*
 * Runs the automatic update task and the page's update commands over a fake host and a fake
 * updater, and checks the exact order of what they do. Both fakes write into the host's one
 * timeline, so sleeps, checks, downloads, notifications and the exit can be compared as a single
 * list. The release waiting to be installed sits in the host's pending_state: a check fills or
 * empties it and an installation takes it. The automatic task would loop for ever, so run_cycles
 * ends it from inside the sleep hook. The last test needs no fake: it turns an installer's failure
 * reason into text for the user.
 */
#include "apps/desktop/update/update.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/update/installer_format.hpp"
#include "engine/i18n.hpp"
#include "tests/desktop/update/fake_host.hpp"
#include "tests/support/loop.hpp"

namespace ondrix::update {
namespace {

using testing::FakeHost;
using testing::FakeUpdater;
using Lines = std::vector<std::string>;

// The address and the signature are constants, so two releases made here differ by version and
// notes alone. The comparisons with pending_state rely on that.
Release release(std::string version, std::optional<std::string> notes = std::nullopt) {
  Release r;
  r.version = std::move(version);
  r.notes = std::move(notes);
  r.url = "https://updates.test/ondrix.run";
  r.signature = "sig";
  return r;
}

// By default the updater finds 0.4.0. A test changes the host or the updater first and then calls
// run_cycles.
class AutoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    // Built over the host's timeline, so that its checks and downloads fall in sequence with the
    // host's sleeps.
    updater = std::make_shared<FakeUpdater>(host->timeline);
    updater->on_check = [] { return Result<std::optional<Release>, std::string>(std::optional<Release>(release("0.4.0"))); };
    host->the_updater = updater;
  }
  // The language is not part of the fixture and outlives it, so it is set back for whatever test
  // runs next.
  void TearDown() override { i18n::set_language("fr"); }

  // Runs the task until its `cycles`-th pause of 6 hours, and gives the timeline.
  Lines run_cycles(int cycles) {
    int pauses = 0;
    // The test's own hook is kept and runs first. It still sees the pause at which the task is
    // stopped.
    auto chained = host->on_sleep;
    host->on_sleep = [&, chained](std::chrono::seconds d) {
      chained(d);
      // Sleeps of 20, 60 or 5 seconds are not counted. With `cycles` = 2 the first long pause
      // returns and a second check follows; the second pause ends the task, and its "sleep 21600"
      // is already in the timeline by then.
      if (d == kBetweenCycles && ++pauses == cycles) FakeHost::stop_task();
    };
    loop.run(run_task(host));
    return host->timeline.entries();
  }

  // The host is taken by value, so the coroutine frame keeps it alive across its suspensions. A
  // std::system_error counts as the end of the task, while another exception would reach the test.
  static asio::awaitable<bool> run_task(std::shared_ptr<FakeHost> h) {
    try {
      co_await auto_update(h);
    } catch (const std::system_error&) {
    }
    co_return true;
  }

  testing::Loop loop;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeUpdater> updater;
};

// The default host is idle, so no "sleep 60" stands between the verification and the notification.
// Swapping any two steps fails the comparison.
TEST_F(AutoUpdate, InstallsWhenIdleAfterTheFirstCheckAt20Seconds) {
  const Lines got = run_cycles(1);
  const Lines expected = {
      "sleep 20",
      "check",
      "emit update",
      "download 0.4.0",
      "verify installer bytes",
      "notify Ondrix update | Ondrix 0.4.0 is installing and will restart in a few seconds.",
      "sleep 5",
      "shutdown_downloads",
      "launch 0.4.0 installer bytes",
      "exit 0",
  };
  EXPECT_EQ(got, expected);  // the task ends with the program: no 6-hour pause
  // The installation took the pending release, so the page has nothing left to install.
  EXPECT_FALSE(host->pending_state.copy());
  ASSERT_EQ(host->events.size(), 1u);
  // Absent notes are sent as an explicit null; the key is not left out.
  EXPECT_EQ(host->events[0].second, R"({"version":"0.4.0","notes":null})");
}

// Two cycles find the same version twice, and the event goes out both times: nothing remembers
// that the page was already told. No download is started.
TEST_F(AutoUpdate, OffSendsOnlyTheUpdateEventAndChecksAgainSixHoursAfter) {
  host->auto_update = false;
  const Lines expected = {"sleep 20", "check", "emit update", "sleep 21600", "check", "emit update", "sleep 21600"};
  EXPECT_EQ(run_cycles(2), expected);
  EXPECT_EQ(host->pending_state.copy(), release("0.4.0"));  // kept for the page
}

TEST_F(AutoUpdate, BusyDownloadsOrQueueDelayTheInstallInSteps) {
  int busy_checks = 0;
  // True for the first and second question, false for the third: two steps of 60 seconds. The
  // installer is already downloaded and verified by then, so being busy holds back just the
  // notification and what follows it.
  host->busy = [&] { return ++busy_checks <= 2; };
  const Lines got = run_cycles(1);
  const Lines expected = {
      "sleep 20", "check", "emit update", "download 0.4.0", "verify installer bytes", "sleep 60", "sleep 60",
      "notify Ondrix update | Ondrix 0.4.0 is installing and will restart in a few seconds.", "sleep 5",
      "shutdown_downloads", "launch 0.4.0 installer bytes", "exit 0"};
  EXPECT_EQ(got, expected);
}

// The release is downloaded before the wait, so the task has to look again after each step whether
// it is still the pending one and still wanted. Giving up leaves neither a notification nor an
// error line.
TEST_F(AutoUpdate, GivesUpSilentlyWhenPendingChangesOrTheSettingGoesOffMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"taken by the page", [](FakeHost& h) { h.pending_state.take(); }},
      {"replaced by a newer check", [](FakeHost& h) { h.pending_state.replace(release("0.5.0")); }},
      {"autoUpdate switched off", [](FakeHost& h) { h.auto_update = false; }},
  };
  for (const Case& c : cases) {
    host = std::make_shared<FakeHost>();
    // SetUp is called again to hang a new updater on the new host; otherwise the timeline of the
    // previous case would be carried over.
    SetUp();
    // Never idle, so the change made during the wait is the one thing that can end it.
    host->busy = [] { return true; };
    host->on_sleep = [&](std::chrono::seconds d) {
      // Acts during the first 60-second step, after the download. The task notices at once: one
      // "sleep 60", then the long pause, in all three cases.
      if (d == kIdleStep) c.meanwhile(*host);
    };
    const Lines expected = {"sleep 20", "check", "emit update", "download 0.4.0", "verify installer bytes",
                            "sleep 60", "sleep 21600"};
    EXPECT_EQ(run_cycles(1), expected) << c.name;
  }
}

// Each failure stops the cycle where it happens, writes its line to stderr and leaves the task
// running until the next long pause. The texts are expected in French.
TEST_F(AutoUpdate, FailuresWriteOneLineAndEndTheCycle) {
  i18n::set_language("fr");
  struct Case {
    const char* name;
    std::function<void(FakeHost&, FakeUpdater&)> arrange;
    Lines expected;
  };
  // The expected lists show how far each case gets: an updater that cannot be built never reaches
  // "check", and a failed launch comes after the downloads were stopped. The French word is split
  // after \xc3\xa9 because a hex escape swallows all hex digits that follow, and the c of
  // "chargement" is one.
  const std::vector<Case> cases = {
      {"updater cannot be built", [](FakeHost& h, FakeUpdater&) { h.build_error = "bad key"; },
       {"sleep 20", "stderr mise \xc3\xa0 jour : bad key", "sleep 21600"}},
      {"check fails",
       [](FakeHost&, FakeUpdater& u) {
         u.on_check = [] { return Result<std::optional<Release>, std::string>(Err{std::string("offline")}); };
       },
       {"sleep 20", "check", "stderr mise \xc3\xa0 jour : offline", "sleep 21600"}},
      {"download fails",
       [](FakeHost&, FakeUpdater& u) { u.download_result = Err{std::string("404")}; },
       {"sleep 20", "check", "emit update", "download 0.4.0",
        "stderr mise \xc3\xa0 jour : T\xc3\xa9l\xc3\xa9" "chargement de la mise \xc3\xa0 jour impossible : 404",
        "sleep 21600"}},
      // Verified before anything stops: no notification, the downloads go on.
      {"bad signature",
       [](FakeHost&, FakeUpdater& u) { u.verify_result = Err{std::string("bad signature")}; },
       {"sleep 20", "check", "emit update", "download 0.4.0", "verify installer bytes",
        "stderr mise \xc3\xa0 jour : Installation impossible : bad signature", "sleep 21600"}},
      {"installer cannot start",
       [](FakeHost&, FakeUpdater& u) { u.launch_result = Err{std::string("no exec")}; },
       {"sleep 20", "check", "emit update", "download 0.4.0", "verify installer bytes",
        "notify Mise \xc3\xa0 jour de Ondrix | Ondrix 0.4.0 s'installe et red\xc3\xa9marre dans quelques secondes.",
        "sleep 5", "shutdown_downloads", "launch 0.4.0 installer bytes",
        "stderr mise \xc3\xa0 jour : Installation impossible : no exec", "sleep 21600"}},
  };
  // Built by hand instead of through SetUp, which would switch the language back to English.
  for (const Case& c : cases) {
    host = std::make_shared<FakeHost>();
    updater = std::make_shared<FakeUpdater>(host->timeline);
    updater->on_check = [] { return Result<std::optional<Release>, std::string>(std::optional<Release>(release("0.4.0"))); };
    host->the_updater = updater;
    // Comes last, so that a case can replace the check set just above.
    c.arrange(*host, *updater);
    EXPECT_EQ(run_cycles(1), c.expected) << c.name;
  }
}

TEST_F(AutoUpdate, AFailedCheckKeepsPendingAndNoUpdateEmptiesIt) {
  host->auto_update = false;
  int calls = 0;
  // Three cycles, three answers: a release, an error, then no update.
  updater->on_check = [&]() -> Result<std::optional<Release>, std::string> {
    ++calls;
    if (calls == 1) return std::optional<Release>(release("0.4.0", "notes"));
    if (calls == 2) return Err{std::string("offline")};
    return std::optional<Release>{};
  };
  std::vector<std::optional<Release>> seen;
  // Reads the pending release at each long pause. run_cycles calls this before it stops the task,
  // so the third pause is recorded too.
  host->on_sleep = [&](std::chrono::seconds d) {
    if (d == kBetweenCycles) seen.push_back(host->pending_state.copy());
  };
  run_cycles(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], release("0.4.0", "notes"));
  // The failed check says nothing about the release found earlier, so that one stays installable.
  // An answer of "no update" does, and empties it.
  EXPECT_EQ(seen[1], release("0.4.0", "notes"));
  EXPECT_EQ(seen[2], std::nullopt);
  // Neither the error nor the empty answer sends an event.
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].second, R"({"version":"0.4.0","notes":"notes"})");
}

// The page's update commands over a fake updater, in English.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override { i18n::set_language("fr"); }

  // The order of these members matters: the updater is made from the host, and the commands from
  // the loop and the host, so each must be declared after what it uses.
  testing::Loop loop;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeUpdater> updater = make_updater(*host);
  testing::UpdateCommands commands{loop.executor(), host};

 private:
  static std::shared_ptr<FakeUpdater> make_updater(FakeHost& host) {
    auto updater = std::make_shared<FakeUpdater>(host.timeline);
    host.the_updater = updater;
    return updater;
  }
};

TEST_F(UpdateCommands, CheckUpdateAnswersAndReports) {
  updater->on_check = [] { return Result<std::optional<Release>, std::string>(std::optional<Release>(release("0.4.0"))); };
  auto found = commands.run("check_update");
  ASSERT_TRUE(found) << found.error();
  // Compared as text, so the key order counts: the answer has notes first, the event below has
  // version first.
  EXPECT_EQ(found->dump(), R"({"available":{"notes":null,"version":"0.4.0"},"current":"0.3.3"})");
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0], (std::pair<std::string, std::string>{"update", R"({"version":"0.4.0","notes":null})"}));

  updater->on_check = [] { return Result<std::optional<Release>, std::string>(std::optional<Release>{}); };
  auto none = commands.run("check_update");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"available":null,"current":"0.3.3"})");
  // The release from the first check is gone, as the newer answer replaces it.
  EXPECT_FALSE(host->pending_state.copy());
  EXPECT_EQ(host->events.size(), 1u);  // no `update` without an update

  updater->on_check = [] { return Result<std::optional<Release>, std::string>(Err{std::string("Could not resolve host")}); };
  auto failed = commands.run("check_update");
  ASSERT_FALSE(failed);
  // The page gets a general sentence, and the cause goes to stderr. That line keeps its French
  // prefix although the language is English.
  EXPECT_EQ(failed.error(), "Could not reach the update server.");
  EXPECT_EQ(host->timeline.entries().back(), "stderr mise \xc3\xa0 jour : Could not resolve host");
}

TEST_F(UpdateCommands, InstallUpdateVerifiesBeforeItStopsTheDownloads) {

  // Refused before any work: the timeline compared further down starts with the download of the
  // second call.
  auto nothing = commands.run("install_update");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "No update pending.");

  host->pending_state.replace(release("0.4.0"));
  updater->verify_result = Err{std::string("the installer's signature is not valid")};
  auto bad = commands.run("install_update");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Could not install: the installer's signature is not valid");
  const Lines after_bad = {"download 0.4.0", "verify installer bytes"};
  EXPECT_EQ(host->timeline.entries(), after_bad);  // no shutdown_downloads
  // The refused installation used up the pending release, which is why it is put back before each
  // further attempt.
  auto again = commands.run("install_update");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No update pending.");

  host->pending_state.replace(release("0.4.0"));
  updater->verify_result = {};
  // This failure comes later than the previous one: the downloads are already stopped when the
  // launch is refused, and no "exit 0" follows.
  updater->launch_result = Err{std::string("cannot start the installer: Permission denied")};
  auto not_started = commands.run("install_update");
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error(), "Could not install: cannot start the installer: Permission denied");

  host->pending_state.replace(release("0.4.0"));
  updater->launch_result = {};
  auto good = commands.call("install_update");
  ASSERT_EQ(good.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The timeline adds up over the three attempts: 2 entries for the bad signature, 4 for the
  // failed launch, 5 for the success, which alone ends in "exit 0".
  const Lines after_good = {"download 0.4.0", "verify installer bytes", "download 0.4.0", "verify installer bytes",
                            "shutdown_downloads", "launch 0.4.0 installer bytes", "download 0.4.0",
                            "verify installer bytes", "shutdown_downloads", "launch 0.4.0 installer bytes", "exit 0"};
  EXPECT_EQ(host->timeline.entries(), after_good);
}

// What a failed installer gives the old program it starts again, shown in the
// interface language; a reason this program cannot read leaves the installer's text.
TEST(InstallFailure, TheInstallersReasonsAreToldInTheInterfaceLanguage) {
  i18n::set_language("fr");
  struct Case {
    installer::Reason reason;
    std::string shown;
  };
  // A reason has a kind, a path and a system message, and a kind uses just the parts it needs. The
  // path /opt/{e} must come out unchanged, and not have its braces filled with "Busy".
  const Case cases[] = {
      {{"damaged", "", ""}, "le fichier de mise à jour est endommagé"},
      {{"arguments", "", ""}, "le programme d'installation a été lancé avec de mauvais paramètres"},
      {{"read", "", "Permission denied"}, "lecture du fichier de mise à jour impossible : Permission denied"},
      {{"notYours", "/opt/o/ondrix-host", ""}, "/opt/o/ondrix-host ne vous appartient pas"},
      {{"write", "/opt/o/.ondrix-desktop.new", "No space left on device"},
       "écriture impossible dans /opt/o/.ondrix-desktop.new : No space left on device"},
      {{"replace", "/opt/{e}", "Busy"}, "remplacement des programmes impossible dans /opt/{e} : Busy"},
      {{"start", "", "Exec format error"}, "démarrage de la nouvelle version impossible : Exec format error"},
  };
  for (const auto& c : cases) {
    // The first argument is the fallback. Seeing "english text" here would mean that the reason
    // could not be read back.
    EXPECT_EQ(install_failure_text("english text", installer::reason_text(c.reason)), c.shown) << c.reason.kind;
  }
  EXPECT_EQ(install_failure_text("cannot x", std::nullopt), "cannot x");
  // The fallback wins for a missing reason, for an unknown kind, and for text with the wrong
  // number of lines: one in "write /p", four in the last.
  EXPECT_EQ(install_failure_text("cannot x", installer::reason_text({"later", "/p", "e"})), "cannot x");
  EXPECT_EQ(install_failure_text("cannot x", std::string_view("write /p")), "cannot x");
  EXPECT_EQ(install_failure_text("cannot x", std::string_view("write\n/p\ne\nmore")), "cannot x");
  i18n::set_language("en");
  // The same kind of reason now reads in English, so the wording is chosen when it is shown and
  // does not travel with the reason.
  EXPECT_EQ(install_failure_text("x", installer::reason_text({"write", "/p", "No space left on device"})),
            "cannot write /p: No space left on device");
}

}  // namespace
}  // namespace ondrix::update
