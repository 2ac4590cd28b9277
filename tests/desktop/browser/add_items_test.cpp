/*
 * Runs the batch add that turns a request's items into the manager's downloads, along with the
 * choice of an item's kind and the policy on folders. The fixture holds a real manager over a
 * temporary folder and a loopback server. A test calls make with its settings, builds a request,
 * hands target() to add_items, then compares the JSON reply and reads the manager's list. Requests
 * for a progress window are recorded as item ids. The tests of the kind and of the folder policy
 * need no manager and call their subject directly.
 */
#include "apps/desktop/browser/add_items.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <span>

#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/manager/manager_config.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NoEvents : public manager::EventSink {
 public:
  void emit(std::string_view, const std::string&) override {}
};

// A manager over a sandbox and a loopback server, and the batch add's target.
class AddItemsTest : public ::testing::Test {
 protected:
  // The umask is fixed so that the modes of folders and files made here do not depend on the shell
  // that runs the tests.
  AddItemsTest() {
    ::umask(022);
    // The language is shared by the process and refusals are compared as French text, so each test
    // sets it anew.
    i18n::set_language("fr");
    server.add("/a.zip", ondrix::testing::Resource::random(2000, 1));
    server.add("/b.zip", ondrix::testing::Resource::random(2000, 2));
    // A body of 4000 bytes that stalls after 10: its download stays unfinished, which lets a test
    // count what is running.
    ondrix::testing::Resource slow = ondrix::testing::Resource::random(4000, 3);
    slow.stall_after = 10;
    server.add("/slow.bin", slow);
    server.add("/slow2.bin", slow);
    server.add("/slow3.bin", slow);
  }
  // A test that never called make has no manager to close. The others close it here, while the
  // server, the folder and the runtime still exist.
  void TearDown() override {
    if (!mgr) return;
    manager::stop_and_close(*mgr);
  }

  // Must run before target() or only(), which use the store and the manager made here. Both get
  // the same settings, but a later store->replace changes the folder add_items picks without a new
  // manager.
  void make(settings::Settings s) {
    // Off, so that a download completes the same way on a machine with a scanner and on one
    // without.
    s.antivirus.scan = false;
    store = std::make_shared<settings::SettingsStore>(box / "settings.json", s);
    manager::Config c = manager::sandboxed_test_config(box.path(), rt);
    c.settings = s;
    c.sink = std::make_shared<NoEvents>();
    mgr = manager::Manager::create(std::move(c));
  }
  // No folder policy is set here, so a request's folder is taken as it is; the test of the
  // socket's requests sets one on its own copy.
  AddTarget target() {
    AddTarget t;
    t.manager = mgr;
    t.settings = store;
    t.default_dir = box / "Downloads";
    // The lock pairs with the one in opened(), so the window callback may come from another thread
    // than the test's.
    t.open_progress_window = [this](std::uint64_t id) {
      std::lock_guard lock(mutex);
      progress_windows.push_back(id);
    };
    return t;
  }
  AddItem item(std::string_view path) {
    AddItem i;
    i.url = server.url(path);
    return i;
  }
  std::vector<std::uint64_t> opened() {
    std::lock_guard lock(mutex);
    return progress_windows;
  }
  // The item at a place in the list, first added first. A list too short fails the test and gives
  // an empty item, so the caller does not read past the end: index 1 with one item is such a case.
  manager::Item only(std::size_t index) {
    const auto list = mgr->list();
    EXPECT_GT(list.size(), index);
    return list.size() > index ? list[index] : manager::Item{};
  }

  // Members go in reverse order, so the manager is destroyed before the server, the folder and the
  // runtime it works with. Keep the runtime first.
  runtime::Runtime rt{4, 4};
  ondrix::testing::Sandbox box{"ondrix-add"};
  ondrix::testing::TestServer server;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<manager::Manager> mgr;
  std::mutex mutex;
  std::vector<std::uint64_t> progress_windows;
};

// A known kind wins over the address: "file" with x.m3u8 stays a file. Names are matched with
// their case, so "HLS" counts as no kind and the address decides. There the query and fragment are
// cut and case is ignored: x.M3U8?t=1#f gives Hls, while x.mp4?list=.m3u8 ends in .mp4 and gives
// File.
TEST(ItemKind, ExactNamesElseTheAddress) {
  struct Case {
    std::optional<std::string> kind;
    std::string url;
    manager::ItemKind expected;
  };
  const Case cases[] = {
      {"split", "https://a/v.mp4", manager::ItemKind::Split},
      {"page", "https://a/watch", manager::ItemKind::Page},
      {"hls", "https://a/x", manager::ItemKind::Hls},
      {"file", "https://a/x.m3u8", manager::ItemKind::File},
      {"HLS", "https://a/x.M3U8?t=1#f", manager::ItemKind::Hls},
      {"HLS", "https://a/x.mp4?list=.m3u8", manager::ItemKind::File},
      {std::nullopt, "https://a/x.m3u", manager::ItemKind::File},
      {std::nullopt, "https://a/live.m3u8", manager::ItemKind::Hls},
  };
  for (const auto& c : cases) EXPECT_EQ(item_kind(c.kind, c.url), c.expected) << c.url;
}

TEST_F(AddItemsTest, OtherSchemesAreLeftOutAndAloneStartedItemGetsItsProgressWindow) {
  make(settings::Settings{});
  AddRequest r;
  r.dir = (box / "chosen").string();
  AddItem ftp;
  ftp.url = "ftp://127.0.0.1/a.zip";
  AddItem capital;
  capital.url = "HTTP://127.0.0.1/a.zip";
  AddItem good = item("/a.zip");
  // The CR LF in X-Bad would start a header line of its own in the HTTP request, and a NUL cannot
  // stand in a header name. Both pairs are dropped and the other two keep their order. The length
  // 2 is given because a plain literal would end at the NUL.
  good.headers = {{"Cookie", "c=1"}, {"X-Bad", "a\r\nX-Injected: 1"}, {"Referer", "https://p/"}, {std::string("N\0", 2), "v"}};
  good.filename = "named.zip";
  r.items = {ftp, good, capital};
  const json::Value reply = add_items(target(), r);
  EXPECT_EQ(json::dump_sorted(reply, false), R"({"count":1,"ok":true})");

  const auto added = only(0);
  EXPECT_EQ(mgr->list().size(), 1u);
  EXPECT_EQ(added.dir, box / "chosen");
  EXPECT_FALSE(added.auto_dir) << "a folder from the request is used as it is";
  EXPECT_EQ(added.headers, (manager::HeaderPairs{{"Cookie", "c=1"}, {"Referer", "https://p/"}}));
  EXPECT_EQ(opened(), (std::vector<std::uint64_t>{added.id}));
  ASSERT_TRUE(ondrix::testing::wait_until(
      [&] { return mgr->find(added.id)->status == manager::ItemStatus::Completed; }, 30s));
  EXPECT_TRUE(fs::exists(box / "chosen/named.zip"));
  // A download may send more than one request for the file, so the last one is looked at.
  const auto seen = server.requests("/a.zip");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("Cookie"), "c=1");
  EXPECT_FALSE(seen.back().header("X-Bad"));
  EXPECT_FALSE(seen.back().header("X-Injected"));
}

// The folders a request from the socket may name: below the download folder or a chosen
// one with no hidden part in between, judged after links and ".." are resolved, and
// given back resolved.
TEST(FolderPolicy, BelowTheRootsOrAChosenFolderOnly) {
  using Refusal = FolderPolicy::Refusal;
  ondrix::testing::Sandbox box{"ondrix-folders"};
  const fs::path downloads = box.make_dir("Downloads");
  box.make_dir("Downloads/Vid\xc3\xa9o");
  box.make_dir("outside");
  box.make_dir("picked");
  box.make_dir(".config");
  // Three links for the tables: one inside the download folder that leads out of it, one outside
  // that leads into it, and one with a plain name that leads to a hidden folder.
  fs::create_directory_symlink(box / "outside", downloads / "out");
  fs::create_directory_symlink(downloads, box / "to-downloads");
  fs::create_directory_symlink(box / ".config", box / "Videos");
  FolderPolicy policy;
  // A row with a resolved path must be allowed and give exactly that path. A row without one must
  // be refused, as outside unless it says otherwise.
  struct Case {
    fs::path dir;
    std::optional<fs::path> resolved;  // nothing: refused for `refusal`
    Refusal refusal = Refusal::outside;
  };
  const std::vector<fs::path> roots = {downloads};
  // Folders are compared part by part, so Downloads2 is not below Downloads, and a relative path
  // is below nothing. A dot inside a name is fine (a.b), one at its start is hidden (..c). In the
  // row with the NUL, the three ".." taken as text lead to Downloads/x, but a system call would
  // stop at the NUL and use .config/autostart/e.desktop; the control character is therefore
  // refused first.
  const Case below_downloads[] = {
      {downloads, downloads},
      {downloads / "", downloads},
      {downloads / "Vid\xc3\xa9o", downloads / "Vid\xc3\xa9o"},
      {downloads / "new/deeper", downloads / "new/deeper"},
      {downloads / "new/../other", downloads / "other"},
      {downloads / "a.b/..c", std::nullopt, Refusal::hidden},
      {downloads / ".cache", std::nullopt, Refusal::hidden},
      {downloads / "new/.hidden/x", std::nullopt, Refusal::hidden},
      {downloads / "../outside", std::nullopt},
      {downloads / "new/../../outside", std::nullopt},
      {downloads / "out", std::nullopt},
      {downloads / "out/sub", std::nullopt},
      {box / "to-downloads/sub", downloads / "sub"},
      {box / "Downloads2", std::nullopt},
      {box / "outside", std::nullopt},
      {box / "picked/a", std::nullopt},
      {"Downloads", std::nullopt},
      {"/", std::nullopt},
      {box.path() / ".config/autostart", std::nullopt},
      {std::string((box / ".config/autostart/e.desktop").string() + std::string("\0/../../../Downloads/x", 22)),
       std::nullopt, Refusal::control_character},
      {downloads / "a\x01", std::nullopt, Refusal::control_character},
  };
  // The home folder as the download folder: its own folders are allowed, the hidden ones
  // (where the desktop finds the programs it starts) are not, through a link neither.
  const std::vector<fs::path> home = {box.path()};
  // The reason depends on the root: .config/autostart was outside for the download folder, but is
  // below this root and so refused as hidden. The root's own parent remains outside.
  const Case below_home[] = {
      {box / "Music", box / "Music"},
      {box / "Downloads/sub", downloads / "sub"},
      {box.path(), box.path()},
      {box / ".config/autostart", std::nullopt, Refusal::hidden},
      {box / ".local/share/applications", std::nullopt, Refusal::hidden},
      {box / "Music/../.config", std::nullopt, Refusal::hidden},
      {box / "Videos", std::nullopt, Refusal::hidden},
      {box / "Videos/autostart", std::nullopt, Refusal::hidden},
      {box / "to-downloads/../.config", std::nullopt, Refusal::hidden},
      {box.path().parent_path(), std::nullopt},
  };
  // Spans let two arrays of different length share one loop, each with its own roots.
  for (const auto& [table, table_roots] : {std::pair{std::span<const Case>(below_downloads), roots},
                                           std::pair{std::span<const Case>(below_home), home}}) {
    for (const Case& c : table) {
      const auto judged = policy.allowed(c.dir, table_roots);
      if (c.resolved) {
        ASSERT_TRUE(judged) << c.dir;
        EXPECT_EQ(*judged, *c.resolved) << c.dir;
      } else {
        // The message reads the resolved path only when the assertion fails, which is when there
        // is one.
        ASSERT_FALSE(judged) << c.dir << " -> " << *judged;
        EXPECT_EQ(judged.error(), c.refusal) << c.dir;
      }
    }
  }

  // A chosen folder is kept as it resolved when chosen: hidden itself it is allowed, a
  // hidden part below it is not, and a link swapped in afterwards does not move it.
  fs::create_directory_symlink(box / "picked", box / "choice");
  // The link must exist before this call, because it is resolved here: what gets allowed is
  // picked, not the name choice.
  policy.allow_chosen(box / "choice");
  policy.allow_chosen(box / ".config/chosen");
  EXPECT_EQ(policy.allowed(box / "choice/a/b", roots).value(), box / "picked/a/b");
  EXPECT_EQ(policy.allowed(box / "picked", {}).value(), box / "picked") << "a chosen folder needs no root";
  EXPECT_EQ(policy.allowed(box / ".config/chosen/x", roots).value(), box / ".config/chosen/x");
  EXPECT_EQ(policy.allowed(box / ".config/chosen/.y", roots).error(), Refusal::hidden);
  // The ".." is resolved before the comparison, so a path that merely begins with a chosen folder
  // gains nothing.
  EXPECT_EQ(policy.allowed(box / "picked/../outside", roots).error(), Refusal::outside);
  fs::remove(box / "choice");
  fs::create_directory_symlink(box / "outside", box / "choice");
  EXPECT_EQ(policy.allowed(box / "choice", roots).error(), Refusal::outside)
      << "the link now leads elsewhere: not what was chosen";
}

TEST_F(AddItemsTest, ARequestFromTheSocketSavesOnlyWhereThePolicyAllows) {
  settings::Settings s;
  s.download_dir = (box / "Mine").string();
  make(s);
  // The target shares the policy by pointer, so the allow_chosen further down also reaches this
  // target.
  AddTarget t = target();
  auto policy = std::make_shared<FolderPolicy>();
  t.folders = policy;
  AddRequest r;
  r.items = {item("/a.zip")};
  r.queue = true;

  // The expected replies are built from the translation table, so a reworded message does not
  // break the test.
  const std::string refused = R"({"error":")" + i18n::translate("fr", "ipc.folderRefused") + R"(","ok":false})";
  // Downloads is the target's default folder, yet it is refused: the settings name Mine, and that
  // is the root that counts. The last path leaves Mine through its "..".
  for (const fs::path& dir : {box / "autostart", box / "Downloads", box / "Mine/../autostart"}) {
    r.dir = dir.string();
    EXPECT_EQ(json::dump_sorted(add_items(t, r), false), refused) << dir;
  }
  // A hidden folder below the download folder, a control character in the folder or in
  // a file name: each has its own text.
  const auto refusal = [](std::string_view key) {
    return R"({"error":")" + i18n::translate("fr", key) + R"(","ok":false})";
  };
  r.dir = (box / "Mine/.config/autostart").string();
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), refusal("ipc.hiddenFolder"));
  // The explicit length of 11 keeps the NUL and the ten characters after it, which a plain literal
  // would lose.
  r.dir = (box / "autostart").string() + std::string("\0/../Mine/x", 11);
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), refusal("ipc.controlCharacter"));
  r.dir = (box / "Mine/sub").string();
  // The first item is good, but one bad file name refuses the whole batch; the list is still empty
  // below.
  r.items = {item("/a.zip"), item("/b.zip")};
  r.items[1].filename = "b\x1b.zip";
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), refusal("ipc.controlCharacter"));
  r.items = {item("/a.zip")};
  EXPECT_TRUE(mgr->list().empty());
  EXPECT_FALSE(fs::exists(box / "autostart"));

  // Below the download folder of the settings, or in a folder the user chose.
  r.dir = (box / "Mine/sub").string();
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), R"({"count":1,"ok":true})");
  policy->allow_chosen(box / "chosen");
  r.dir = (box / "chosen").string();
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), R"({"count":1,"ok":true})");
  // No folder named: the settings' folder as always.
  r.dir = std::nullopt;
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), R"({"count":1,"ok":true})");
  // The item keeps the folder as it was judged, not the request's text with its link.
  fs::create_directories(box / "Mine/real");
  fs::create_directory_symlink(box / "Mine/real", box / "Mine/link");
  r.dir = (box / "Mine/link/../link").string();
  EXPECT_EQ(json::dump_sorted(add_items(t, r), false), R"({"count":1,"ok":true})");
  // Four adds succeeded and the refusals left nothing behind, so the list holds exactly these, in
  // the order they were added.
  const auto list = mgr->list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].dir, box / "Mine/sub");
  EXPECT_EQ(list[1].dir, box / "chosen");
  EXPECT_EQ(list[2].dir, box / "Mine");
  EXPECT_EQ(list[3].dir, box / "Mine/real");
}

// The window is for a single started item. With two, both start at once, without the queue being
// switched on.
TEST_F(AddItemsTest, TwoUnqueuedItemsBothStartWithoutAProgressWindow) {
  make(settings::Settings{});
  AddRequest r;
  r.dir = (box / "two").string();
  r.items = {item("/slow.bin"), item("/slow2.bin")};
  EXPECT_EQ(json::dump_sorted(add_items(target(), r), false), R"({"count":2,"ok":true})");
  EXPECT_TRUE(ondrix::testing::wait_until([&] { return mgr->running_count() == 2; }, 10s));
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(mgr->queue_on());
}

TEST_F(AddItemsTest, AQueuedBatchSwitchesTheQueueOnAndStartsUpToTheLimit) {
  settings::Settings s;
  s.max_parallel = 1;
  make(s);
  // The limit is also given to the manager itself, so the count below does not rest on the
  // settings alone.
  mgr->set_max_parallel(1);
  // Off at first, so that finding it on afterwards is the work of the add.
  ASSERT_FALSE(mgr->queue_on());
  AddRequest r;
  r.queue = true;
  r.dir = (box / "queued").string();
  r.items = {item("/slow.bin"), item("/slow2.bin"), item("/slow3.bin")};
  EXPECT_EQ(json::dump_sorted(add_items(target(), r), false), R"({"count":3,"ok":true})");
  EXPECT_TRUE(mgr->queue_on());
  // With a limit of 1, one of the three stalling files runs and holds the only place, so the other
  // two are still queued when counted.
  EXPECT_TRUE(ondrix::testing::wait_until([&] { return mgr->running_count() == 1; }, 10s));
  std::size_t queued = 0;
  for (const auto& i : mgr->list()) queued += i.status == manager::ItemStatus::Queued;
  EXPECT_EQ(queued, 2u);
  EXPECT_TRUE(opened().empty()) << "no progress window for a queued batch, also of one";

  AddRequest one;
  one.queue = true;
  one.dir = r.dir;
  one.items = {item("/a.zip")};
  EXPECT_EQ(json::dump_sorted(add_items(target(), one), false), R"({"count":1,"ok":true})");
  EXPECT_TRUE(opened().empty());
}

// The folder comes from the request, else from the settings, else from the target's default, each
// trimmed and skipped when blank. The category flag marks an item only when the folder was not
// named by the request.
TEST_F(AddItemsTest, FolderFromTheSettingsOrTheDefaultWithTheCategoryFlag) {
  settings::Settings s;
  s.download_dir = "  " + (box / "configured").string() + " ";
  s.category_folders = true;
  make(s);
  AddRequest r;
  r.dir = "   ";  // only spaces: as if absent
  r.items = {item("/slow.bin")};
  add_items(target(), r);
  EXPECT_EQ(only(0).dir, box / "configured");
  EXPECT_TRUE(only(0).auto_dir);

  settings::Settings blank = s;
  blank.download_dir = " ";
  blank.category_folders = false;
  // The next add reads the store again: the blank folder falls through to the default, which the
  // add also creates.
  store->replace(blank);
  AddRequest none;
  none.items = {item("/slow2.bin")};
  add_items(target(), none);
  EXPECT_EQ(only(1).dir, box / "Downloads");
  EXPECT_FALSE(only(1).auto_dir);
  EXPECT_TRUE(fs::is_directory(box / "Downloads"));
}

TEST_F(AddItemsTest, NothingAddedIsNoValidAddress) {
  make(settings::Settings{});
  box.write_file("file", "x");
  AddRequest blocked;
  // No folder can be made below a regular file, so both items fail and the reply is the same as
  // for a request without addresses.
  blocked.dir = (box / "file/sub").string();  // its parent is a regular file
  blocked.queue = true;
  blocked.items = {item("/a.zip"), item("/b.zip")};
  EXPECT_EQ(json::dump_sorted(add_items(target(), blocked), false), R"({"error":"aucune adresse valide","ok":false})");
  EXPECT_FALSE(mgr->queue_on()) << "the queue is not switched on for nothing";

  AddRequest not_utf8 = blocked;
  not_utf8.dir = (box / "caf\xe9").string();  // stored as text, it would not survive a restart
  EXPECT_EQ(json::dump_sorted(add_items(target(), not_utf8), false),
            R"({"error":"aucune adresse valide","ok":false})");
  EXPECT_FALSE(fs::exists(box / "caf\xe9"));

  // The message is looked up when the add runs, so the same refusal now comes in English.
  i18n::set_language("en");
  AddRequest empty;
  EXPECT_EQ(json::dump_sorted(add_items(target(), empty), false), R"({"error":"no valid address","ok":false})");
  i18n::set_language("fr");
  EXPECT_TRUE(mgr->list().empty());
  EXPECT_TRUE(opened().empty());
}

}  // namespace
// One request holds at most kMaxAddItems items: one more and it is refused whole, with
// its message, before any folder is made; the bound itself is taken, in one change.
TEST_F(AddItemsTest, ARequestPastTheItemBoundIsRefusedWhole) {
  make(settings::Settings{});
  AddRequest many;
  many.queue = true;
  many.dir = (box / "many").string();
  // One more than the bound: 10001 copies of one address. Repeated addresses are not merged, as
  // the count of 10000 further down shows.
  many.items.assign(kMaxAddItems + 1, item("/a.zip"));
  // The c after the last accent is written as an escape because c is a hex digit: a plain one
  // would be read as part of the escape before it.
  EXPECT_EQ(json::dump_sorted(add_items(target(), many), false),
            "{\"error\":\"une requ\xc3\xaate ajoute au plus 10000 "
            "t\xc3\xa9l\xc3\xa9\x63hargements\",\"ok\":false}");
  EXPECT_TRUE(mgr->list().empty());
  EXPECT_FALSE(fs::exists(box / "many")) << "nothing is made for a refused request";
  EXPECT_FALSE(mgr->queue_on());

  // Now exactly 10000, the largest request that is accepted. The change flag is cleared before the
  // add, so finding it set afterwards comes from this batch.
  many.items.pop_back();
  mgr->stop_queue();
  (void)mgr->take_changed();
  EXPECT_EQ(json::dump_sorted(add_items(target(), many), false), R"({"count":10000,"ok":true})");
  EXPECT_EQ(mgr->list().size(), kMaxAddItems);
  EXPECT_TRUE(mgr->take_changed());
  // The batch switched the queue on, so downloads may be running; they are stopped before the
  // teardown closes the manager.
  mgr->stop_all();
}

}  // namespace ondrix::ipc
