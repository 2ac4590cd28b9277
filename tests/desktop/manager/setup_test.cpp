/*
 * Feeds hand-written downloads.json and basket.json texts to the startup loaders and checks which
 * records survive, how they are altered and when the text as found is kept in a .bad file beside
 * the original. The download tests put the list in a sandbox, start a manager through
 * setup_manager, then read its list and the id it gives to the next download. The fixture holds
 * one manager at a time, so a test that starts several closes each before the next start. The
 * basket tests need no manager and work on the loaded basket alone.
 */
#include "apps/desktop/manager/setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/desktop/basket/basket.hpp"
#include "apps/desktop/manager/item.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::main {
namespace {

namespace fs = std::filesystem;
using manager::Item;
using manager::ItemStatus;
using manager::Scan;

// One downloads.json record as the file holds it.
std::string record(std::uint64_t id, std::string_view status, std::string_view extra = "") {
  std::string r = R"({"id":)" + std::to_string(id) + R"(,"url":"http://h/f)" + std::to_string(id) +
                  R"(","dir":"/d","filename":"f)" + std::to_string(id) + R"(","downloaded":0,"status":")" +
                  std::string(status) + R"(","added":5,"max_connections":4)";
  // extra holds bare JSON members without a leading comma or braces, such as "speed":7.
  if (!extra.empty()) r += "," + std::string(extra);
  return r + "}";
}

// mgr is declared last and so destroyed first, before the runtime whose executor it was given and
// before the sandbox holding its files.
class LoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mgr) mgr->close();
    // Gives tasks still alive after close() up to 100 waits of 10 ms, about one second, and then
    // goes on without failing the test. A test that made no manager skips the wait.
    for (int i = 0; i < 100 && mgr && mgr->tasks_alive() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::shared_ptr<manager::Manager> start() {
    ManagerSetup setup;
    setup.executor = rt.executor();
    setup.sink = nullptr;
    setup.roaming_dir = box / "roaming";
    setup.local_dir = box / "local";
    mgr = setup_manager(std::move(setup));
    return mgr;
  }
  // Learns the next id by really adding a download, so the list is one record longer afterwards;
  // compare the loaded ids before calling it.
  std::uint64_t next_id() {
    manager::NewDownload r;
    r.url = "http://127.0.0.1:9/x";
    r.dir = box / "dl";
    return mgr->add(std::move(r), true);
  }
  testing::Sandbox box{"ondrix-setup"};
  runtime::Runtime rt{2, 1};
  std::shared_ptr<manager::Manager> mgr;
};

TEST_F(LoadTest, DownloadListRules) {
  // 9007199254740991, the last integer before a double starts to skip values.
  constexpr std::uint64_t kSafe = (std::uint64_t{1} << 53) - 1;
  const std::string two = record(1, "paused") + "," + record(2, "queued");
  // ids are in file order, not sorted. next is normally the largest kept id plus one: 3, 9, 4
  // gives 10. Dropped records do not count: with 5 and 2 kept and 6 unreadable it is 6. Once the
  // largest id reaches kSafe, the smallest free id is taken instead, so 1 and 3 beside UINT64_MAX
  // give 2.
  struct Case {
    std::string what;
    std::string text;  // none: no file
    std::vector<std::uint64_t> ids;
    bool bad_copy;
    std::uint64_t next;
  } cases[] = {
      {"no file", "", {}, false, 1},
      {"a whole list", "[" + two + "]\n", {1, 2}, false, 3},
      {"ids out of order", "[" + record(3, "paused") + "," + record(9, "error") + "," + record(4, "queued") + "]",
       {3, 9, 4}, false, 10},
      {"a byte-order mark", "\xEF\xBB\xBF[" + two + "]", {}, true, 1},
      {"an object", R"({"id":1})", {}, true, 1},
      {"a key given twice in one record",
       "[" + record(1, "paused") + "," + R"({"id":7,"id":7})" + "," + record(2, "queued") + "]", {1, 2}, true, 3},
      {"one record that does not read",
       "[" + record(5, "paused") + R"(,{"id":6,"url":3},)" + record(2, "queued") + "]", {5, 2}, true, 6},
      {"a record of another kind", "[" + record(1, "paused") + ",[1,2]," + record(8, "bogus") + "]", {1}, true, 2},
      {"text after the list", "[" + two + "] trailing", {1, 2}, true, 3},
      {"cut short", "[" + two + R"(,{"id":3,"url":")", {1, 2}, true, 3},
      {"an empty list", "[]", {}, false, 1},
      // Two records of one id would share a work folder: the first one stays.
      {"an id given twice", "[" + record(4, "paused") + "," + record(2, "queued") + "," + record(4, "error") + "]",
       {4, 2}, true, 5},
      // The page reads numbers up to 2^53 - 1 exactly; past the largest id come the free ones.
      {"the largest id at the page's limit", "[" + record(kSafe, "paused") + "," + record(1, "queued") + "]",
       {kSafe, 1}, false, 2},
      {"the largest id at the end of the range",
       "[" + record(UINT64_MAX, "paused") + "," + record(1, "queued") + "," + record(3, "queued") + "]",
       {UINT64_MAX, 1, 3}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one sandbox; without this a list or .bad copy left by the case before would
    // decide the result.
    fs::remove_all(box / "roaming");
    // An empty text alone does not mean "no file"; the name of the case has to say so too.
    if (!c.text.empty() || c.what != "no file") box.write_file("roaming/downloads.json", c.text);
    start();
    std::vector<std::uint64_t> ids;
    for (const Item& i : mgr->list()) ids.push_back(i.id);
    EXPECT_EQ(ids, c.ids);
    // One dropped record is enough for a copy, and the copy is the entire text, including the
    // records that were read.
    EXPECT_EQ(box.exists("roaming/downloads.json.bad"), c.bad_copy);
    if (c.bad_copy) {
      EXPECT_EQ(box.read_file("roaming/downloads.json.bad"), c.text) << "kept as found";
    }
    EXPECT_EQ(next_id(), c.next);
    // The next save writes over the list, never over the kept copy.
    mgr->save_and_wait();
    if (c.bad_copy) {
      EXPECT_EQ(box.read_file("roaming/downloads.json.bad"), c.text);
    }
    mgr->close();
  }
}

// Loading turns "downloading" into paused and leaves the other statuses, but clears speed and
// connections in all five records, even the completed and failed ones. These repairs are not
// damage, so no .bad copy appears.
TEST_F(LoadTest, RecordsAreRepairedWhateverTheirStatus) {
  i18n::set_language("en");
  const std::string list =
      "[" + record(1, "downloading", R"("speed":512000,"connections":8)") + "," +
      record(2, "completed", R"("speed":100.5,"connections":2,"scan":{"state":"running","message":"…"})") + "," +
      record(3, "error", R"("scan":{"state":"threat","message":"Eicar"},"speed":7)") + "," +
      record(4, "queued", R"("connections":3)") + "," + record(5, "paused", R"("scan":{"state":"Running","message":"m"})") +
      "]";
  box.write_file("roaming/downloads.json", list);
  start();
  const auto items = mgr->list();
  ASSERT_EQ(items.size(), 5u);
  const ItemStatus statuses[] = {ItemStatus::Paused, ItemStatus::Completed, ItemStatus::Error, ItemStatus::Queued,
                                 ItemStatus::Paused};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].id);
    EXPECT_EQ(items[i].status, statuses[i]);
    EXPECT_EQ(items[i].speed, 0);
    EXPECT_EQ(items[i].connections, 0u);
  }
  // A scan marked running cannot have survived the end of the program, so it becomes unavailable
  // with a message; a finished verdict such as "threat" stays as stored.
  EXPECT_EQ(items[1].scan, (Scan{"unavailable", "Scan interrupted when Ondrix was closed."}));
  EXPECT_EQ(items[2].scan, (Scan{"threat", "Eicar"}));
  EXPECT_EQ(items[4].scan, (Scan{"Running", "m"})) << "only the exact state counts";
  EXPECT_FALSE(box.exists("roaming/downloads.json.bad"));
  mgr->close();

  // The French text can appear only if the file still says "running" after the first manager
  // closed; a stored repair would bring back the English message.
  i18n::set_language("fr");
  start();
  EXPECT_EQ(mgr->list()[1].scan, (Scan{"unavailable", "Analyse interrompue à la fermeture de Ondrix."}))
      << "the message of the language current at start";
  i18n::set_language("en");
}

TEST(BasketLoad, Rules) {
  const std::string a = R"({"id":"a","name":"One","choice":{"label":"720p","url":"http://h/a"},"pageUrl":null,"pageTitle":"T","added":1700000000000})";
  const std::string b = R"({"id":"b","name":"Two","choice":{},"pageUrl":"http://h/p","pageTitle":null,"added":2,"extra":1})";
  struct Case {
    std::string what;
    // Unlike the download cases, absence of the file is a value of its own here.
    std::optional<std::string> text;
    std::vector<std::string> ids;
    bool bad_copy;
  } cases[] = {
      {"no file", std::nullopt, {}, false},
      {"a whole basket", "[" + a + "," + b + "]", {"a", "b"}, false},
      {"a byte-order mark", "\xEF\xBB\xBF[" + a + "]", {}, true},
      {"not a list", R"({"items":[]})", {}, true},
      {"a key given twice", "[" + a + R"(,{"id":"c","id":"c"},)" + b + "]", {"a", "b"}, true},
      {"a choice that is no object", "[" + a + R"(,{"id":"c","name":"n","choice":"x","added":1})" + "]", {"a"}, true},
      {"a negative time", std::string("[") + R"({"id":"c","name":"n","choice":{},"added":-1},)" + b + "]", {"b"}, true},
      {"text after the list", "[" + a + "]x", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Sandbox box{"ondrix-basket"};
    if (c.text) box.write_file("basket.json", *c.text);
    auto basket = basket::Basket::load(box / "basket.json");
    std::vector<std::string> ids;
    for (const auto& item : basket->items()) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(basket->file(), box / "basket.json");
    EXPECT_EQ(box.exists("basket.json.bad"), c.bad_copy);
    if (c.bad_copy) {
      EXPECT_EQ(box.read_file("basket.json.bad"), *c.text);
    }
    EXPECT_FALSE(box.exists("basket.json") && !c.text) << "loading writes no basket";
  }
}

// The choice has url before label and carries headers, an order that differs from the other basket
// test. The compact dump must equal the input byte for byte, so neither sorted keys nor dropped
// members would pass.
TEST(BasketLoad, EntryKeepsItsFieldsAndOrder) {
  const std::string a =
      R"({"id":"a","name":"One","choice":{"url":"http://h/a","label":"720p","headers":[["Cookie","c=1"]]},"pageUrl":null,"pageTitle":"T","added":1700000000000})";
  auto read = basket::read_basket("[" + a + "]");
  ASSERT_TRUE(read.whole);
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(json::dump_compact(read.items[0].serialize()), a);
}

}  // namespace
}  // namespace ondrix::main
