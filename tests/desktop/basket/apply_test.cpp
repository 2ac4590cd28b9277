// basket::apply in a temporary data folder: each operation's reply, `basket` event and
// basket.json bytes; refusals change nothing; ids stay unique; Send through the batch
// add (recorded, and the real one into the bench's manager).
#include "apps/desktop/basket/apply.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "apps/desktop/browser/add_items.hpp"
#include "tests/desktop/commands/bench.hpp"

namespace ondrix::testing {
namespace {

// The fixture joins a real Basket on a sandbox file to a Context whose clock and batch add are
// members of the test. Both lambdas read those members when called, so a test that changes `now`
// or `add_reply` between two operations affects the next one at once.
class BasketApply : public CommandBench {
 protected:
  BasketApply() {
    start();
    file = box / "roaming/basket.json";
    basket = basket::Basket::load(file);
    // The context and the fixture share one Basket, so `items()` shows directly what an operation
    // did, without going through its reply.
    context.basket = basket;
    context.events = emitter;
    context.clock = [this] { return now; };
    // Stands in for the batch add: it keeps the request for later checks and returns the prepared
    // reply, so no download starts.
    context.add_items = [this](const ipc::AddRequest& r) {
      sent.push_back(r);
      return add_reply;
    };
  }

  json::Value run(basket::BasketOp op) { return basket::apply(context, std::move(op)); }
  // The file once the saves asked so far are written (they run on the pool).
  std::string on_disk() {
    basket->save_and_wait();
    return read_whole_file(file);
  }
  // The page address and title stay absent here; the record stores them as null.
  json::Value add(const std::string& name, json::Value choice) {
    return run(basket::Add{name, std::move(choice), std::nullopt, std::nullopt});
  }
  // The smallest choice an Add accepts: an object with a string "url".
  static json::Value choice(const std::string& url) {
    json::Value c = json::Value::object();
    c["url"] = url;
    return c;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& i : basket->items()) out.push_back(i.id);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& i : basket->items()) out.push_back(i.name);
    return out;
  }
  // Each entry is the target, a space and the payload, so "* []" is an empty list sent to target
  // "*". Events pile up over a test; call `windows->clear()` before counting the ones of a single
  // step.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : windows->named("basket")) out.push_back(e.target + " " + e.payload);
    return out;
  }

  std::filesystem::path file;
  std::shared_ptr<basket::Basket> basket;
  basket::Context context;
  // The clock stands still until a test moves it. Ids are built from it: the first add gives
  // 1700000000123-0.
  std::uint64_t now = 1700000000123;
  std::vector<ipc::AddRequest> sent;
  json::Value add_reply = json::Value::parse(R"({"count":1,"ok":true})");
};

TEST_F(BasketApply, AddStoresTheRecordAndWritesFileEventAndReplyInTheirKeyOrders) {
  // The keys are given unsorted, at both levels, to show that a choice comes out sorted
  // everywhere: url, label, kind, z becomes kind, label, url, z, and the inner b, a becomes a, b.
  json::Value c = json::Value::parse(R"({"url":"https://v.example/a.m3u8","label":"720p","kind":"hls","z":{"b":1,"a":2}})");
  auto reply = run(basket::Add{"  Clip  ", c, std::string("https://v.example/page"), std::nullopt});
  // The reply sorts the record's own keys too, so "added" comes first. The file and the event keep
  // the record's order instead, from "id" to "added", the file indented and the event on one line.
  EXPECT_EQ(json::dump_compact(reply),
            R"({"count":1,"items":[{"added":1700000000123,"choice":{"kind":"hls","label":"720p","url":"https://v.example/a.m3u8","z":{"a":2,"b":1}},)"
            R"("id":"1700000000123-0","name":"Clip","pageTitle":null,"pageUrl":"https://v.example/page"}],"ok":true})");
  EXPECT_EQ(on_disk(), R"([
  {
    "id": "1700000000123-0",
    "name": "Clip",
    "choice": {
      "kind": "hls",
      "label": "720p",
      "url": "https://v.example/a.m3u8",
      "z": {
        "a": 2,
        "b": 1
      }
    },
    "pageUrl": "https://v.example/page",
    "pageTitle": null,
    "added": 1700000000123
  }
])");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A choice can carry Cookie headers, so only the owner may read the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(* [{"id":"1700000000123-0","name":"Clip","choice":{"kind":"hls","label":"720p","url":"https://v.example/a.m3u8","z":{"a":2,"b":1}},)"
                          R"("pageUrl":"https://v.example/page","pageTitle":null,"added":1700000000123}])"});
  // A save writes basket.json.tmp and then puts it in place of basket.json, so a finished save
  // leaves no temporary file.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // An id is the time, a dash and the number of items before the add. Five milliseconds later,
  // with one item held, that makes 1700000000128-1.
  now += 5;
  add(" \t\u3000", choice("http"));  // blank name; the bare word http passes
  EXPECT_EQ(names(), (std::vector<std::string>{"Clip", "video"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1700000000123-0", "1700000000128-1"}));
}

TEST_F(BasketApply, RefusedOperationsChangeNothing) {
  add("a", choice("https://v.example/a"));
  // The bytes and the events are compared with the state after this first add, so the list must
  // hold something and its own event must be cleared.
  const std::string before = on_disk();
  windows->clear();
  const std::string bad = R"({"error":"invalid quality","ok":false})";
  EXPECT_EQ(json::dump_compact(add("x", choice("HTTP://v.example/b"))), bad);
  EXPECT_EQ(json::dump_compact(add("x", choice("ftp://v.example/b"))), bad);
  EXPECT_EQ(json::dump_compact(add("x", json::Value("https://v.example/b"))), bad);
  EXPECT_EQ(json::dump_compact(add("x", json::Value(nullptr))), bad);
  EXPECT_EQ(json::dump_compact(add("x", json::Value::parse(R"({"url":5})"))), bad);
  const std::string missing = R"({"error":"item not found in the basket","ok":false})";
  EXPECT_EQ(json::dump_compact(run(basket::Rename{"nope", "n"})), missing);
  EXPECT_EQ(json::dump_compact(run(basket::Move{"nope", 0})), missing);
  EXPECT_EQ(json::dump_compact(run(basket::Remove{"nope"})), missing);
  // The pattern counts as empty once its blanks are trimmed, and this is refused even though there
  // is an item to number.
  EXPECT_EQ(json::dump_compact(run(basket::Number{" \t ", 1, 2})), R"({"error":"empty numbering pattern","ok":false})");
  EXPECT_EQ(on_disk(), before);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(names(), std::vector<std::string>{"a"});

  // The error text is chosen when the operation runs, not when the basket is built. The language
  // outlives this test, so it goes back to "en" below; the check between the two is an EXPECT,
  // which carries on after a failure and lets that line run.
  i18n::set_language("fr");
  EXPECT_EQ(json::dump_compact(run(basket::Remove{"nope"})), R"({"error":"élément introuvable dans le panier","ok":false})");
  i18n::set_language("en");
}

TEST_F(BasketApply, GetRepliesAndSendsTheEventWithoutWriting) {
  // Get changes nothing, yet it sends the whole list to the windows as a change does.
  auto reply = run(basket::Get{});
  EXPECT_EQ(json::dump_compact(reply), R"({"count":0,"items":[],"ok":true})");
  EXPECT_EQ(events(), std::vector<std::string>{"* []"});
  EXPECT_FALSE(std::filesystem::exists(file));
  // A change that leaves the list as it was is still saved: an empty numbering writes [].
  run(basket::Number{"Clip", 1, 2});
  EXPECT_EQ(on_disk(), "[]");
}

TEST_F(BasketApply, RenameMoveRemoveAndClear) {
  // The clock moves after each add, so the ids are T-0, T+1-1 and T+2-2.
  for (const char* n : {"a", "b", "c"}) {
    add(n, choice("https://v.example/x"));
    ++now;
  }
  // Ids stay with their items through a rename, so this copy can name the middle item twice.
  const auto id = ids();
  run(basket::Rename{id[1], "  "});
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "video", "c"}));
  run(basket::Rename{id[1], " B "});

  struct Case {
    std::size_t from;
    std::uint64_t to;
    std::vector<std::string> after;
  };
  // The cases build on each other, each starting from the order the one before left. `to` is the
  // place after the item has been taken out, cut to the end of the list. From c, a, B, moving 1 to
  // 1000 takes out a, leaves c, B, and puts a last. From c, B, a, moving 0 to 1 leaves B, a and
  // gives B, c, a.
  for (const Case& c : std::vector<Case>{{2, 0, {"c", "a", "B"}},
                                         {1, 1000, {"c", "B", "a"}},
                                         {2, 2, {"c", "B", "a"}},
                                         {0, 1, {"B", "c", "a"}},
                                         {1, std::numeric_limits<std::uint64_t>::max(), {"B", "a", "c"}}}) {
    windows->clear();
    // The id is looked up again each time, because `from` is a place in the current order.
    auto reply = run(basket::Move{ids()[c.from], c.to});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(names(), c.after) << c.from << " to " << c.to;
    EXPECT_EQ(events().size(), 1u) << "a move sends the event even when nothing moved";
  }
  auto reply = run(basket::Remove{ids()[0]});
  EXPECT_EQ(reply["count"], 2);
  EXPECT_EQ(reply["items"].size(), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
  ++now;
  add("d", choice("https://v.example/x"));
  // The last part of an id is the size of the list, not a running counter: three adds and one
  // removal leave two items, so the fourth add gets "-2".
  EXPECT_EQ(basket->items().back().id, std::to_string(now) + "-2") << "the count after the removal";
  run(basket::Clear{});
  EXPECT_EQ(on_disk(), "[]");
  EXPECT_EQ(events().back(), "* []");
}

TEST_F(BasketApply, NumberPatterns) {
  struct Case {
    std::string pattern;
    std::uint32_t start;
    std::uint64_t digits;
    std::vector<std::string> names;
  };
  // Each "{n}" is replaced, and a pattern without one is trimmed and gets a space and the number.
  // A pattern that has one keeps its outer blanks, as " {n} " gives " 1 ". The digits are a least
  // width of at most 4: 7 digits turn 9 into 0009, while 12345 is never cut. The number is 32 bits
  // wide and wraps, so the item after 4294967295 gets 0.
  const std::vector<Case> cases = {
      {"Clip {n}", 1, 2, {"Clip 01", "Clip 02", "Clip 03"}},
      {"Clip", 9, 0, {"Clip 9", "Clip 10", "Clip 11"}},
      {"Clip", 9, 7, {"Clip 0009", "Clip 0010", "Clip 0011"}},
      {"  Clip  ", 12345, 4, {"Clip 12345", "Clip 12346", "Clip 12347"}},
      {"{n}-{n}", 1, 1, {"1-1", "2-2", "3-3"}},
      {" {n} ", 1, 0, {" 1 ", " 2 ", " 3 "}},
      {"x{n}", 4294967294u, 1, {"x4294967294", "x4294967295", "x0"}},
  };
  for (int i = 0; i < 3; ++i) add("v", choice("https://v.example/x"));
  // The same three items are numbered over and over; the new names come from the pattern alone,
  // never from the old names.
  for (const Case& c : cases) {
    EXPECT_EQ(run(basket::Number{c.pattern, c.start, c.digits})["ok"], true);
    EXPECT_EQ(names(), c.names) << "'" << c.pattern << "' " << c.start << " " << c.digits;
  }
}

TEST_F(BasketApply, AddsInOneMillisecondAfterARemovalGetDistinctIds) {
  add("a", choice("https://v.example/a"));                      // T-0
  add("b", choice("https://v.example/b"));                      // T-1
  run(basket::Remove{ids()[0]});                                 // left: T-1
  // With one item left, the plain id would be T-1, which b still has. The time part is raised
  // until the id is free, giving T+1-1.
  add("c", choice("https://v.example/c"));                      // T-1 again: takes T+1
  EXPECT_EQ(ids(), (std::vector<std::string>{std::to_string(now) + "-1", std::to_string(now + 1) + "-1"}));
  // Only the id moves ahead; `added` keeps the real clock, so the time inside an id may be later
  // than the time of the add.
  EXPECT_EQ(basket->items().back().added, now);
}

TEST_F(BasketApply, SendBuildsOneQueuedAddItemPerEntry) {
  struct Entry {
    std::string name;
    const char* choice;
    std::string filename;
  };
  // The extension comes from "ext" only when the kind is "file", with mp4 when it is absent. An
  // empty "ext" counts as given and leaves "clip.", while another kind or none gives mp4 whatever
  // "ext" says.
  const std::vector<Entry> entries = {
      {"clip", R"({"url":"https://v.example/1","kind":"file","ext":"mp3"})", "clip.mp3"},
      {"clip", R"({"url":"https://v.example/2","kind":"file"})", "clip.mp4"},
      {"clip", R"({"url":"https://v.example/3","kind":"hls","ext":"ts"})", "clip.mp4"},
      {"clip", R"({"url":"https://v.example/4","kind":"file","ext":""})", "clip."},
      {"clip", R"({"url":"https://v.example/5","ext":"webm"})", "clip.mp4"},
  };
  for (const auto& e : entries) add(e.name, json::Value::parse(e.choice));
  add("s", json::Value::parse(R"({"url":"https://v.example/6","kind":"split","audio_url":"https://v.example/6a",)"
                              R"("headers":[["Referer","https://v.example/"],["Cookie","k=v"]]})"));
  // The second pair has a name and no value. The good Referer pair goes with it, and the item
  // itself is still sent.
  add("h", json::Value::parse(R"({"url":"https://v.example/7","headers":[["Referer","https://a"],["Cookie"]]})"));
  windows->clear();

  auto reply = run(basket::Send{std::string("/srv/videos")});
  EXPECT_EQ(json::dump_compact(reply), R"({"count":0,"items":[],"ok":true})");
  // Seven items make one request, so the batch add sees them together and in basket order.
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_TRUE(r.queue);
  EXPECT_EQ(r.dir, "/srv/videos");
  ASSERT_EQ(r.items.size(), 7u);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(r.items[i].filename, entries[i].filename) << i;
  EXPECT_EQ(r.items[0].kind, "file");
  // A missing kind is passed on as missing; the basket fills in no default.
  EXPECT_EQ(r.items[4].kind, std::nullopt);
  EXPECT_EQ(r.items[5].audio_url, "https://v.example/6a");
  EXPECT_EQ(r.items[5].headers, (ipc::HeaderList{{"Referer", "https://v.example/"}, {"Cookie", "k=v"}}));
  EXPECT_TRUE(r.items[6].headers.empty()) << "one malformed pair drops them all";
  EXPECT_FALSE(r.items[0].quality);
  EXPECT_EQ(on_disk(), "[]");
  EXPECT_EQ(events(), std::vector<std::string>{"* []"});

  EXPECT_EQ(json::dump_compact(run(basket::Send{std::nullopt})), R"({"error":"The basket is empty.","ok":false})");
  // An empty basket is refused before the batch add is called, so the count of requests stays at
  // one.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(BasketApply, AFailedSendKeepsTheItems) {
  add("a", choice("https://v.example/a"));
  const std::string before = on_disk();
  windows->clear();
  add_reply = json::Value::parse(R"({"error":"no valid address","ok":false})");
  EXPECT_EQ(json::dump_compact(run(basket::Send{std::nullopt})), R"({"error":"no valid address","ok":false})");
  // Without an error text in the batch add's reply, the basket answers with its own.
  add_reply = json::Value::parse(R"({"ok":false})");
  EXPECT_EQ(json::dump_compact(run(basket::Send{std::nullopt})), R"({"error":"could not send","ok":false})");
  // Only a true boolean counts as success; the number 1 is a failure and keeps the items.
  add_reply = json::Value::parse(R"({"ok":1})");
  EXPECT_EQ(json::dump_compact(run(basket::Send{std::nullopt})), R"({"error":"could not send","ok":false})");
  EXPECT_EQ(on_disk(), before);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

TEST_F(BasketApply, ItemsAddedDuringASendStay) {
  add("a", choice("https://v.example/a"));
  // The add runs on the same thread, inside the Send. If Send held the basket's lock during this
  // call, the add would wait for it forever.
  context.add_items = [this](const ipc::AddRequest&) {
    ++now;
    add("late", choice("https://v.example/late"));  // another caller, while the lock is free
    return add_reply;
  };
  auto reply = run(basket::Send{std::nullopt});
  EXPECT_EQ(reply["count"], 1);
  // Send takes out the items it sent rather than emptying the list, so the one that came in
  // meanwhile survives.
  EXPECT_EQ(names(), std::vector<std::string>{"late"});
}

TEST_F(BasketApply, SendGoesThroughTheRealBatchAddIntoTheQueue) {
  const auto videos = box.make_dir("Videos");
  context.add_items = [this](const ipc::AddRequest& r) { return ipc::add_items(add_target(), r); };
  // A closed loopback port: the queued downloads fail at once, nothing leaves the machine.
  add("clip", json::Value::parse(R"({"url":"http://127.0.0.1:9/a","kind":"file","ext":"mp3"})"));
  add("show", json::Value::parse(R"({"url":"http://127.0.0.1:9/b","kind":"file"})"));
  // This address starts with "http" and so enters the basket, but the batch add does not take it.
  add("skip", json::Value::parse(R"({"url":"httpx://127.0.0.1:9/c"})"));
  auto reply = run(basket::Send{videos.string()});
  EXPECT_EQ(json::dump_compact(reply), R"({"count":0,"items":[],"ok":true})") << "the skipped one leaves too";
  auto list = manager->list();
  ASSERT_EQ(list.size(), 2u);
  // A set, so that the check does not depend on the order in which the manager lists the
  // downloads.
  std::set<std::string> got;
  for (const auto& i : list) {
    got.insert(i.filename);
    EXPECT_EQ(i.dir, videos);
  }
  EXPECT_EQ(got, (std::set<std::string>{"clip.mp3", "show.mp4"}));
  EXPECT_TRUE(manager->queue_on());

  // With no usable item at all, the batch add refuses the request, and the item stays; in the send
  // before, one good address was enough for the whole basket to leave.
  add("bad", json::Value::parse(R"({"url":"httpx://127.0.0.1:9/c"})"));
  reply = run(basket::Send{std::nullopt});
  EXPECT_EQ(json::dump_compact(reply), R"({"error":"no valid address","ok":false})");
  EXPECT_EQ(names(), std::vector<std::string>{"bad"});
}

TEST_F(BasketApply, AFailedSaveKeepsTheChangeInMemoryAndTheReplyAndIsReported) {
  // A directory stands where the file should go, so putting the temporary file in its place fails.
  // The fixture has already loaded the basket by now.
  std::filesystem::create_directories(file);  // basket.json cannot be replaced
  ::testing::internal::CaptureStderr();
  auto reply = add("a", choice("https://v.example/a"));
  // The save runs on the pool, so it must have ended, and printed its message, before the capture
  // is read.
  basket->save_and_wait();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_NE(said.find(file.string()), std::string::npos) << said;
}

// The disk is slow: a save that cannot finish (its temporary file is a FIFO nobody reads)
// keeps no reader of the list waiting, and the file ends with the last list.
TEST_F(BasketApply, ASaveThatHangsBlocksNoReaderAndTheLastListIsWritten) {
  add("a", choice("https://v.example/a"));
  // The first save must also be over because mkfifo fails if the temporary file still exists.
  basket->save_and_wait();  // the hang is the next save's
  const std::string tmp = file.string() + ".tmp";
  // Opening a FIFO for writing blocks until someone opens it for reading, which holds the save
  // inside its open for as long as the test likes.
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  // The add and the reader each get their own thread, so if one of them blocks, the test can still
  // reach the lines that free the save.
  auto adding = std::async(std::launch::async, [&] { return add("b", choice("https://v.example/b")); });
  // Ends the reading loop when the second item never shows up; otherwise `reading.get()` would
  // hang instead of failing.
  std::atomic<bool> stop{false};
  auto reading = std::async(std::launch::async, [&] {
    while (!stop && basket->items().size() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return basket->items().size();
  });
  // Must be taken before the FIFO is opened below: from then on the save can move, and a reader
  // that had been blocked would get through too.
  const bool read_while_saving = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Lets the hung save go on: its write reaches this reader, then the flush of a FIFO fails.
  stop = true;
  const int reader = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char sink[4096];
  // Reads until the writer closes its end, so the save is not stopped by a full pipe or a missing
  // reader. The bytes themselves do not matter.
  while (::read(reader, sink, sizeof sink) > 0) {
  }
  ::close(reader);
  EXPECT_TRUE(read_while_saving);
  EXPECT_EQ(reading.get(), 2u);
  // The add reports both items although its own save could not succeed, since the reply is built
  // from the list in memory.
  EXPECT_EQ(adding.get()["count"], 2);

  // Six adds at once under a clock that stands still. They may land in any order, so the file is
  // compared with the list in memory and not with a fixed order.
  std::vector<std::future<json::Value>> adds;
  for (int n = 0; n < 6; ++n)
    adds.push_back(std::async(std::launch::async, [&, n] {
      return add("c" + std::to_string(n), choice("https://v.example/c"));
    }));
  for (auto& a : adds) EXPECT_EQ(a.get()["ok"], true);
  // The last change comes after all the adds have returned, so the file is right only if it holds
  // this name as well.
  run(basket::Rename{ids().front(), "last"});
  const auto stored = basket::read_basket(on_disk());
  EXPECT_TRUE(stored.whole);
  EXPECT_EQ(stored.items, basket->items());
  EXPECT_EQ(names().front(), "last");
}

TEST(BasketText, CleanNameAndClock) {
  EXPECT_EQ(basket::clean_name("  a b \n"), "a b");
  // Blanks beyond ASCII are trimmed too: a no-break space and an em space leave nothing, and an
  // empty name becomes "video".
  EXPECT_EQ(basket::clean_name("\u00a0\u2003"), "video");
  EXPECT_EQ(basket::clean_name(""), "video");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Milliseconds since the Unix epoch. The reading before gives the lower bound, and a minute of
  // slack allows for a slow machine.
  const auto ms = basket::now_ms();
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LT(ms, static_cast<std::uint64_t>(before) + 60000);
}

// A reply fitted to a line cap: whole when it fits, then without the items' header
// pairs, then without the items; "count" and "ok" always stay.
TEST(BasketReply, FitsTheLineCapStepByStep) {
  const auto reply = [] {
    json::Value out = json::Value::object();
    json::Value items = json::Value::array();
    for (int n = 0; n < 3; ++n) {
      json::Value item = json::Value::object();
      json::Value choice = json::Value::object();
      choice["headers"] =
          json::Value::array({json::Value::array({"Cookie", std::string(400, 'c')})});
      choice["url"] = "http://127.0.0.1/" + std::to_string(n);
      item["choice"] = std::move(choice);
      item["name"] = std::string(100, 'n');
      items.push_back(std::move(item));
    }
    out["count"] = 3;
    out["items"] = std::move(items);
    out["ok"] = true;
    return out;
  }();
  // One byte more than the text, as the cap covers the end of the line too. At exactly this cap
  // the reply comes back unchanged and without "truncated".
  const std::size_t whole = json::dump_sorted(reply, false).size() + 1;

  EXPECT_EQ(basket::fit_reply(reply, whole), reply);

  // One byte too few is enough to empty the header pairs of all three items, though dropping those
  // of one would have made it fit.
  const json::Value no_headers = basket::fit_reply(reply, whole - 1);
  EXPECT_EQ(no_headers["truncated"], true);
  ASSERT_EQ(no_headers["items"].size(), 3u);
  for (const auto& item : no_headers["items"]) {
    EXPECT_EQ(item["choice"]["headers"], json::Value::array());
    EXPECT_EQ(item["name"], std::string(100, 'n'));
  }
  EXPECT_LE(json::dump_sorted(no_headers, false).size() + 1, whole - 1);

  // Three names of 100 bytes already exceed 200, so emptying the headers cannot do. "count" still
  // says 3 beside an empty list, which tells a caller that items exist.
  const json::Value bare = basket::fit_reply(reply, 200);
  EXPECT_EQ(bare["truncated"], true);
  EXPECT_EQ(bare["items"], json::Value::array());
  EXPECT_EQ(bare["count"], 3);
  EXPECT_EQ(bare["ok"], true);
  EXPECT_LE(json::dump_sorted(bare, false).size() + 1, 200u);

  // A refusal is small and never touched.
  const json::Value refusal = {{"error", "item not found in the basket"}, {"ok", false}};
  // The refusal is longer than the cap of 10 and still comes back whole, so the cap binds only
  // replies that carry items.
  EXPECT_EQ(basket::fit_reply(refusal, 10), refusal);
}

// Whatever speaks as the extension fills the basket, and basket.json is written whole on
// every change: names, patterns, choices, page texts, the count and the whole size are
// bounded, and an operation past a bound changes nothing.
TEST_F(BasketApply, BoundsRefuseWithTheirMessageAndChangeNothing) {
  // One item has to be there: the rename needs its id, and a pattern is checked against the names
  // it would make.
  ASSERT_EQ(add("a", choice("https://v.example/a"))["ok"], true);
  const std::string id = ids().front();
  const std::string name_error = "a name holds at most 255 bytes";
  const std::string too_large = "this item is too large for the basket";
  json::Value big_choice = choice("https://v.example/big");
  big_choice["headers"] =
      json::Value::array({json::Value::array({"Cookie", std::string(130 * 1024, 'c')})});
  struct Case {
    const char* what;
    basket::BasketOp op;
    std::string error;
  };
  // Names are measured in bytes: 254 letters and one two-byte letter are 255 characters but 256
  // bytes. The pattern is measured after trimming, so "{n}" between 900,000 spaces passes that
  // bound with 3 bytes, and is then refused because the names keep the spaces.
  const std::vector<Case> cases{
      {"a long name",
       basket::Add{std::string(256, 'n'), choice("https://v.example/b"), std::nullopt,
                   std::nullopt},
       name_error},
      {"a long name in two-byte letters",
       basket::Add{std::string(254, 'n') + "\xc3\xa9", choice("https://v.example/b"), std::nullopt,
                   std::nullopt},
       name_error},
      {"a large choice", basket::Add{"b", big_choice, std::nullopt, std::nullopt}, too_large},
      {"a long page title",
       basket::Add{"b", choice("https://v.example/b"), std::nullopt, std::string(4097, 't')},
       too_large},
      {"a long page address",
       basket::Add{"b", choice("https://v.example/b"),
                   "https://v.example/" + std::string(4096, 'p'), std::nullopt},
       too_large},
      {"a rename to a long name", basket::Rename{id, std::string(300, 'r')}, name_error},
      {"a long pattern", basket::Number{std::string(256, 'p'), 1, 2},
       "the numbering pattern holds at most 255 bytes"},
      {"a pattern wrapped in 0.9 MB of spaces",
       basket::Number{std::string(450'000, ' ') + "{n}" + std::string(450'000, ' '), 1, 2},
       name_error},
      {"a pattern whose numbers outgrow it",
       basket::Number{[] {
                        std::string p;
                        // Eighty times "{n}" is a pattern of 240 bytes, within its bound, but at
                        // four digits each it makes a name of 320 bytes.
                        for (int i = 0; i < 80; ++i) p += "{n}";
                        return p;
                      }(),
                      1, 4},
       name_error},
  };
  // The first add has already sent its event, so the refusals are measured against this count and
  // not against zero.
  const auto sent_before = events().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json::Value reply = run(c.op);
    // The default is true, so a reply without "ok" fails the check instead of passing for a
    // refusal.
    EXPECT_EQ(reply.value("ok", true), false) << json::dump_compact(reply).substr(0, 200);
    EXPECT_EQ(reply.value("error", ""), c.error);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_EQ(events().size(), sent_before) << "a refusal sends nothing";
  EXPECT_LT(on_disk().size(), 1024u);

  // At the bounds themselves the operations pass.
  EXPECT_EQ(run(basket::Rename{id, std::string(255, 'r')})["ok"], true);
  // The pattern has 254 bytes and the name 251 + 4 = 255, exactly the longest allowed.
  EXPECT_EQ(run(basket::Number{std::string(255 - 4, 'p') + "{n}", 1, 4})["ok"], true);
  EXPECT_EQ(names(), std::vector<std::string>{std::string(251, 'p') + "0001"});
}

TEST_F(BasketApply, TheCountAndTheWholeSizeAreBounded) {
  // All but the last one in one change, then the last one through the operation.
  ASSERT_TRUE(
      basket->update([](std::vector<basket::BasketItem>& items) -> Result<bool, std::string> {
        for (std::size_t i = 0; i + 1 < basket::kMaxItems; ++i) {
          basket::BasketItem item;
          // These ids cannot meet the ones an Add makes, which start with the time.
          item.id = "x-" + std::to_string(i);
          item.name = "v";
          item.choice = choice("https://v.example/" + std::to_string(i));
          items.push_back(std::move(item));
        }
        return true;
      }));
  ASSERT_EQ(add("v", choice("https://v.example/last"))["ok"], true);
  json::Value full = add("v", choice("https://v.example/one-more"));
  EXPECT_EQ(full.value("error", ""), "the basket is full");
  EXPECT_EQ(basket->items().size(), basket::kMaxItems);

  // Large choices fill the basket by their size long before its count.
  ASSERT_EQ(run(basket::Clear{})["ok"], true);
  json::Value large = choice("https://v.example/large");
  // 127 KiB stays below the bound on a single item, which the 130 KiB choice of the test above
  // exceeds, so only the total can refuse it.
  large["headers"] =
      json::Value::array({json::Value::array({"Cookie", std::string(127 * 1024, 'c')})});
  std::size_t kept = 0;
  // The limit of 64 ends the loop even if nothing is ever refused; the check on `kept` then fails.
  for (; kept < 64; ++kept) {
    const json::Value reply = add("v", large);
    if (reply.value("ok", false) != true) {
      EXPECT_EQ(reply.value("error", ""), "the basket is full");
      break;
    }
  }
  // 32 choices of 127 KiB are 4064 KiB, and a 33rd would make 4191 KiB, past the 4096 KiB of the
  // bound.
  EXPECT_EQ(kept, 32u) << "4 MiB of choices";
  EXPECT_LT(on_disk().size(), std::size_t{5} << 20) << "basket.json stays small";
}

}  // namespace
}  // namespace ondrix::testing
