/*
 * Tests the commands that add downloads, control them and run the queue, called by name with JSON
 * arguments against a real manager and a local test server. Refused calls are compared by their
 * exact error text and then checked for side effects on the list and on the files. Accepted calls
 * reply early, with an id or a count, while the work goes on in the background, so the tests poll
 * the manager for the state they expect. Downloads the tests follow to an end are served locally,
 * some slowly on purpose so that they can be paused midway.
 */
#include "apps/desktop/commands/list.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/commands/checks.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager::ItemKind;
using manager::ItemStatus;
using testing::Resource;
using testing::TestServer;

TEST(PlaylistItems, ObjectsAndPairs) {
  // An entry may be an object or a pair of address and name. The unknown key "x" is ignored.
  auto read = main::read_playlist_items(json::Value::parse(R"([{"url":"https://a/1","name":"one","x":1},["https://a/2","two"]])"));
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].url, "https://a/1");
  EXPECT_EQ((*read)[1].name, "two");
  // The outer value must be a sequence before its entries are read, and each entry then fails with
  // its own text. A pair of the wrong length gives the length it had.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"url":"x"})", "invalid type: map, expected a sequence"},
      {R"([{"url":"https://a"}])", "missing field `name`"},
      {R"([{"url":5,"name":"n"}])", "invalid type: integer `5`, expected a string"},
      {R"([["https://a"]])", "invalid length 1, expected struct PlaylistItem with 2 elements"},
      {R"([null])", "invalid type: null, expected struct PlaylistItem"},
  };
  for (const auto& [input, error] : refused) {
    auto r = main::read_playlist_items(json::Value::parse(input));
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), error) << input;
  }
}

// ---- the commands ----

class ListCommands : public testing::CommandBench {
 protected:
  // A valid set of arguments with "queue" false, so the download starts at once without the queue.
  // Tests change single keys of it.
  json::Value add_args(const std::string& url) {
    return {{"url", url}, {"dir", downloads.string()}, {"connections", 2}, {"queue", false}};
  }
  std::optional<manager::Item> item(std::uint64_t id) { return manager->find(id); }
  // Waits for the status and for the job to be gone, so that a following command does not meet a
  // job that is still winding down. An unknown id never settles and gives false after 30 seconds.
  bool settled(std::uint64_t id, ItemStatus s) {
    return testing::wait_until([&] {
      auto i = item(id);
      return i && i->status == s && !manager->is_running(id);
    }, 30s);
  }
  TestServer server;
};

// Every argument kind, each refusal with its exact text, leaving the list and the
// settings file as they were.
TEST_F(ListCommands, ArgumentKindsAreReadStrictlyAndInOrder) {
  start();
  const std::string d = downloads.string();
  // Starts from arguments that would be accepted and lays the changes over them, so each case has
  // one thing wrong unless it says otherwise. The text "<drop>" removes a key, because null is a
  // value that the cases test in its own right.
  const auto add = [&](json::Value changes) {
    json::Value a = {{"url", "https://h.test/f.zip"}, {"dir", d}, {"connections", 4}, {"queue", true}};
    for (auto& [k, v] : changes.items()) {
      if (v.is_string() && v.get<std::string>() == "<drop>")
        a.erase(k);
      else
        a[k] = v;
    }
    return a;
  };
  struct Case {
    std::string command;
    json::Value args;
    std::string error;
  };
  // A missing key, a wrong type and a number out of range have different texts. For the
  // connections, 300 and -1 are whole numbers outside 0 to 255 and give "invalid value", while 2.5
  // is not a whole number and gives "invalid type".
  const std::vector<Case> cases{
      {"add", add({{"queue", "<drop>"}}),
       "invalid args `queue` for command `add`: command add missing required key queue"},
      {"add", add({{"url", nullptr}}), "invalid args `url` for command `add`: invalid type: null, expected a string"},
      {"add", add({{"url", 5}}), "invalid args `url` for command `add`: invalid type: integer `5`, expected a string"},
      {"add", add({{"connections", 300}}),
       "invalid args `connections` for command `add`: invalid value: integer `300`, expected u8"},
      {"add", add({{"connections", -1}}),
       "invalid args `connections` for command `add`: invalid value: integer `-1`, expected u8"},
      {"add", add({{"connections", 2.5}}),
       "invalid args `connections` for command `add`: invalid type: floating point `2.5`, expected u8"},
      {"add", add({{"queue", "yes"}}),
       "invalid args `queue` for command `add`: invalid type: string \"yes\", expected a boolean"},
      {"add", add({{"kind", "dash"}}),
       "invalid args `kind` for command `add`: invalid value: string \"dash\", expected one of \"file\", \"split\", "
       "\"hls\", \"page\""},
      {"add", add({{"kind", 1}}),
       "invalid args `kind` for command `add`: invalid type: integer `1`, expected one of \"file\", \"split\", "
       "\"hls\", \"page\""},
      {"add", add({{"headers", json::Value::object()}}),
       "invalid args `headers` for command `add`: invalid type: map, expected a sequence"},
      {"add", add({{"headers", json::Value::parse(R"([["a","b","c"]])")}}),
       "invalid args `headers` for command `add`: invalid length 3, expected a pair of strings"},
      {"add", add({{"headers", json::Value::parse(R"([["a",1]])")}}),
       "invalid args `headers` for command `add`: invalid type: integer `1`, expected a string"},
      {"add", add({{"filename", true}}),
       "invalid args `filename` for command `add`: invalid type: boolean `true`, expected a string"},
      {"add", add({{"autoDir", "no"}}),
       "invalid args `autoDir` for command `add`: invalid type: string \"no\", expected a boolean"},
      // The first failing argument in table order decides; later ones are not read.
      {"add", add({{"dir", 1}, {"queue", "<drop>"}}),
       "invalid args `dir` for command `add`: invalid type: integer `1`, expected a string"},
      {"pause", {{"ids", {3, 4.5}}}, "invalid args `ids` for command `pause`: invalid type: floating point `4.5`, expected u64"},
      {"pause", {{"ids", {3, -4}}}, "invalid args `ids` for command `pause`: invalid value: integer `-4`, expected u64"},
      {"resume", {{"ids", "1"}}, "invalid args `ids` for command `resume`: invalid type: string \"1\", expected a sequence"},
      {"enqueue", json::Value::object(), "invalid args `ids` for command `enqueue`: command enqueue missing required key ids"},
      {"enqueue", json::Value::array({1}), "invalid args `ids` for command `enqueue`: command enqueue missing required key ids"},
      {"add_playlist", {{"quality", "best"}, {"dir", d}},
       "invalid args `items` for command `add_playlist`: command add_playlist missing required key items"},
      {"add_playlist", {{"items", nullptr}, {"quality", "best"}, {"dir", d}},
       "invalid args `items` for command `add_playlist`: invalid type: null, expected a sequence"},
  };
  // Taken after start(), so changes that the start itself makes to the settings are not counted
  // against the commands.
  const std::string list_before = file_bytes(box / "roaming/downloads.json");
  const std::string settings_before = file_bytes(box / "roaming/settings.json");
  for (const auto& c : cases) {
    auto o = call(c.command, c.args);
    // Makes sure the name was known, so that the error comes from reading the arguments and not
    // from a mistyped command.
    ASSERT_TRUE(o.found) << c.command;
    EXPECT_FALSE(o.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(o.error(), c.error) << c.args.dump();
  }
  EXPECT_TRUE(manager->list().empty()) << "nothing was added";
  manager->save_and_wait();  // whatever the manager holds now reaches the file
  // The forced save writes an empty list, so an item slipped in by a refused call would show up in
  // the file.
  EXPECT_EQ(file_bytes(box / "roaming/downloads.json"), "[]");
  EXPECT_EQ(file_bytes(box / "roaming/settings.json"), settings_before);
  // The list file did not exist before the forced save, and file_bytes() gives an empty text for
  // that.
  EXPECT_TRUE(list_before.empty());
}

TEST_F(ListCommands, NamesMatchExactly) {
  start();
  // No trimming, change of case or matching of prefixes. The call to "list" after the loop shows
  // that the table does hold the real name.
  for (const char* name : {"Add", "add ", " list", "LIST", "lis", "no_such_command", ""}) {
    auto o = call(name);
    EXPECT_FALSE(o.found) << "[" << name << "] is no command";
  }
  EXPECT_TRUE(call("list").found);
}

TEST_F(ListCommands, AddAcceptsOptionalKindsAndIgnoresUnknownKeys) {
  start();
  server.add("/a.bin", Resource::random(2000));
  json::Value args = add_args(server.url("/a.bin"));
  args["connections"] = 0;  // raised to one by the manager
  // Null counts as not given for an optional argument, so the item ends up with no headers and the
  // kind is worked out from the address.
  args["headers"] = nullptr;
  args["kind"] = nullptr;
  args["extra"] = true;
  auto o = call("add", args);
  ASSERT_TRUE(o.ok()) << o.error();
  // The reply is the id of the new item, which the other commands take in "ids".
  const auto id = o.value().get<std::uint64_t>();
  // The file is complete on disk only once the job is over, so the checks below wait for that.
  ASSERT_TRUE(settled(id, ItemStatus::Completed));
  auto done = item(id);
  EXPECT_EQ(done->max_connections, 1);
  EXPECT_TRUE(done->headers.empty());
  EXPECT_EQ(done->kind, ItemKind::File);
  // The server's resource and random_bytes() give the same bytes for the same length, so the whole
  // content can be compared.
  EXPECT_EQ(testing::read_whole_file(downloads / "a.bin"), testing::random_bytes(2000));

  // The reply of `list` is the list in the form of downloads.json.
  auto listed = call("list");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.text(), manager::serialize_list(manager->list(), false));
}

TEST_F(ListCommands, AddChecksItsAddressesAndFolder) {
  start();
  const fs::path fresh = box / "new/deeper";
  // The address and the folder pass and the folder is made; the audio address is only looked at
  // after that and ends the call.
  auto bad_audio = call("add", {{"url", "https://h.test/v.mp4"}, {"dir", fresh.string()}, {"connections", 1},
                                {"queue", true}, {"audioUrl", ""}});
  EXPECT_EQ(bad_audio.error(), "Invalid address: it must start with http:// or https://");
  EXPECT_TRUE(fs::is_directory(fresh)) << "the folder made before the refusal stays";
  EXPECT_EQ(call("add", {{"url", "https://h.test/v"}, {"dir", "rel/dir"}, {"connections", 1}, {"queue", true}}).error(),
            "The destination folder must be a full path.");
  // Both the address and the folder are wrong here, so the text shows which check comes first.
  EXPECT_EQ(call("add", {{"url", "ftp://h/v"}, {"dir", "rel/dir"}, {"connections", 1}, {"queue", true}}).error(),
            "Invalid address: it must start with http:// or https://")
      << "the address is checked first";
  // The list keeps folders as text: a name that is not UTF-8 is refused before anything is made.
  const fs::path not_utf8 = box / "caf\xe9";
  EXPECT_EQ(call("add", {{"url", "https://h.test/v"},
                         {"dir", not_utf8.string()},
                         {"connections", 1},
                         {"queue", false}})
                .error(),
            "Folder not accessible: the name is not valid UTF-8");
  EXPECT_FALSE(fs::exists(not_utf8));
  // Still empty after four refused calls, the one that made a folder included.
  EXPECT_TRUE(manager->list().empty());

  // Queued without the queue running: stored as it is, nothing starts.
  auto queued = call("add", {{"url", "  HTTPS://h.test/LIVE.M3U8?x=1 "}, {"dir", fresh.string()}, {"connections", 3},
                             {"queue", true}, {"headers", json::Value::parse(R"([["Referer","https://h.test/"]])")}, {"filename", "Live"}, {"autoDir", true}});
  ASSERT_TRUE(queued.ok()) << queued.error();
  auto i = item(queued.value().get<std::uint64_t>());
  ASSERT_TRUE(i);
  EXPECT_EQ(i->status, ItemStatus::Queued);
  // The blanks around the address are gone and its letter case is kept.
  EXPECT_EQ(i->url, "HTTPS://h.test/LIVE.M3U8?x=1");
  // No kind was passed, so it comes from the ending of the path, whatever its case and despite the
  // query.
  EXPECT_EQ(i->kind, ItemKind::Hls);
  EXPECT_EQ(i->dir, fresh);
  EXPECT_TRUE(i->auto_dir);
  EXPECT_EQ(i->headers, (manager::HeaderPairs{{"Referer", "https://h.test/"}}));
  EXPECT_FALSE(manager->is_running(i->id));
}

TEST_F(ListCommands, PlaylistAddsValidEntriesAndStartsTheQueue) {
  start();
  const std::string d = downloads.string();
  auto none = call("add_playlist", {{"items", json::Value::parse(R"([{"url":"ftp://x","name":"a"},["nope","b"]])")},
                                    {"quality", "best"}, {"dir", d}});
  // Neither entry has a usable address, so the call is refused as a whole, and the queue is left
  // off.
  EXPECT_EQ(none.error(), "No video selected.");
  EXPECT_TRUE(manager->list().empty());
  EXPECT_FALSE(manager->queue_on());

  // Entries of kind page for an address nobody serves: they end in error, which is fine
  // here; what matters is what was added and that the queue was turned on.
  auto one = call("add_playlist", {{"items", json::Value::parse(R"([["ftp://x","a"],["http://127.0.0.1:1/watch?v=1","Clip"]])")},
                                   {"quality", "720"}, {"dir", d}, {"headers", json::Value::parse(R"([["Cookie","c=1"]])")}});
  ASSERT_TRUE(one.ok()) << one.error();
  // The reply is the number of entries added, not an id. The ftp entry is dropped without an
  // error, so 1 of 2 remains.
  EXPECT_EQ(one.value(), 1);
  const auto list = manager->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, ItemKind::Page);
  EXPECT_EQ(list[0].quality, "720");
  EXPECT_EQ(list[0].filename_override, "Clip");
  // The command takes no number of connections, so the one in the settings is used.
  EXPECT_EQ(list[0].max_connections, store->get().connections);
  EXPECT_EQ(list[0].headers, (manager::HeaderPairs{{"Cookie", "c=1"}}));
  // An item that ends in error does not hold up the queue.
  EXPECT_TRUE(testing::wait_until([&] { return !manager->queue_on(); }, 30s)) << "the queue runs dry and stops";
}

TEST_F(ListCommands, PauseResumeEnqueueAndTheQueue) {
  // At 1000 bytes every 20 ms, 400000 bytes take about 8 seconds over one connection, long enough
  // to be paused while running.
  server.add("/slow.bin", [] {
    Resource r = Resource::random(400000);
    r.drip_bytes = 1000;
    r.drip_every = 20ms;
    return r;
  }());
  server.add("/quick.bin", Resource::random(1000, 2));
  // Has to come before start(), which builds the store from `initial`.
  initial.max_parallel = 1;
  start();
  auto running = call("add", add_args(server.url("/slow.bin")));
  ASSERT_TRUE(running.ok()) << running.error();
  const auto slow = running.value().get<std::uint64_t>();
  // The pause below is meant to reach a live job, so the test first waits until there is one.
  ASSERT_TRUE(testing::wait_until([&] { return manager->is_running(slow); }, 30s));

  json::Value queued_args = add_args(server.url("/quick.bin"));
  queued_args["queue"] = true;
  const auto quick = call("add", queued_args).value().get<std::uint64_t>();
  EXPECT_EQ(item(quick)->status, ItemStatus::Queued) << "the queue is off";

  // pause: a running job is told to stop, a queued item becomes paused, unknown ids skipped.
  ASSERT_TRUE(call("pause", {{"ids", {slow, quick, 999}}}).ok());
  // A queued item has no job to stop, so its status has already changed when the command replies.
  // The running one needs settled(), since its job ends some time later.
  EXPECT_EQ(item(quick)->status, ItemStatus::Paused);
  ASSERT_TRUE(settled(slow, ItemStatus::Paused));

  // enqueue while the queue is off: queued, nothing starts.
  ASSERT_TRUE(call("enqueue", {{"ids", {quick}}}).ok());
  EXPECT_EQ(item(quick)->status, ItemStatus::Queued);
  // Putting an item in the queue does not turn the queue on.
  EXPECT_FALSE(manager->is_running(quick));
  EXPECT_EQ(call("queue_running").value(), false);

  // start_queue runs the queued one to its end; then the queue stops by itself with one
  // queue-finished event.
  windows->clear();
  ASSERT_TRUE(call("start_queue").ok());
  EXPECT_EQ(call("queue_running").value(), true);
  ASSERT_TRUE(settled(quick, ItemStatus::Completed));
  // The end of the download, the queue turning off and the event reaching the windows are waited
  // for one after the other, because the end of one does not mean the next has happened yet.
  ASSERT_TRUE(testing::wait_until([&] { return !manager->queue_on(); }, 30s));
  ASSERT_TRUE(testing::wait_until([&] { return !windows->named("queue-finished").empty(); }, 10s));
  // Exactly one event is expected. The record was cleared before start_queue, so earlier events do
  // not count.
  EXPECT_EQ(windows->named("queue-finished").size(), 1u);
  EXPECT_EQ(windows->named("queue-finished")[0].payload, "null");
  EXPECT_EQ(windows->named("queue-finished")[0].target, "*");

  // resume starts the paused one outside the queue; resume of a completed one does nothing.
  ASSERT_TRUE(call("resume", {{"ids", {slow, quick}}}).ok());
  // The queue is off by now, so a running job shows that resume does not go through it. The job is
  // already there when the command replies, so no wait is needed.
  EXPECT_TRUE(manager->is_running(slow));
  EXPECT_FALSE(manager->is_running(quick));
  EXPECT_EQ(item(quick)->status, ItemStatus::Completed);

  // pause_all stops every job; stop_queue turns the queue off.
  ASSERT_TRUE(call("pause_all").ok());
  // The job resumed outside the queue is stopped as well.
  ASSERT_TRUE(settled(slow, ItemStatus::Paused));
  ASSERT_TRUE(call("stop_queue").ok());
  EXPECT_EQ(call("queue_running").value(), false);
}

TEST_F(ListCommands, StartQueueWithNothingQueuedEndsAtOnce) {
  start();
  ASSERT_TRUE(call("start_queue").ok());
  // No waiting here: with nothing to run, the queue is off again and its event sent by the time
  // the command replies.
  EXPECT_FALSE(manager->queue_on());
  const auto finished = windows->named("queue-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, "null");
}

TEST_F(ListCommands, PauseOfASettledDownloadStillPublishes) {
  // The finished item is handed to start() as part of the initial list, so no download has to run
  // for this test.
  manager::Item done;
  done.id = 7;
  done.url = "https://h.test/x";
  done.dir = downloads;
  done.filename = "x";
  done.status = ItemStatus::Completed;
  // The flag is taken once right after this, so that a change left over from the start is not
  // mistaken for the effect of the pause.
  start({done});
  (void)manager->take_changed();
  ASSERT_TRUE(call("pause", {{"ids", {7}}}).ok());
  // A completed item keeps its status when it is paused.
  EXPECT_EQ(item(7)->status, ItemStatus::Completed);
  EXPECT_TRUE(manager->take_changed()) << "the list is published again";
  ASSERT_TRUE(call("pause", {{"ids", {8}}}).ok());
  // The check before this one took the flag and so reset it, which is why false here speaks for
  // the unknown id alone.
  EXPECT_FALSE(manager->take_changed()) << "an unknown id changes nothing";
}

}  // namespace
}  // namespace ondrix::commands
