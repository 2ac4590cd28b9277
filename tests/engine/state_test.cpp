/*
 * Checks the saved state of a download as text, as a value and as files. The first tests need no
 * disk: they pin the JSON that `serialize` writes, what `parse` accepts, and the three questions
 * asked of a state once read, namely whose it is, whether its segments are sound and whether the
 * server's file is still the same. `sample()` is the state most of them start from. The last tests
 * drive the coroutines that save, load and remove the files, on a real runtime inside a sandbox
 * folder, and then look at what is left on disk.
 */
#include "engine/state.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::state {
namespace {

using segments::Segment;

// One finished segment and one half done, tiling the 200 bytes exactly. The quotes in the address
// and the etag make the writer escape and the reader unescape.
SavedState sample() {
  return SavedState{"http://h/a\"b", Validator{200, "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT", {}},
                    {{0, 100, 100}, {100, 200, 150}}};
}

TEST(StateFile, ExactCompactForm) {
  EXPECT_EQ(serialize(sample()),
            R"({"url":"http://h/a\"b","validator":{"size":200,"etag":"\"v1\"","last_modified":)"
            R"("Tue, 15 Dec 2026 10:00:00 GMT"},"segments":[{"start":0,"end":100,"pos":100},)"
            R"({"start":100,"end":200,"pos":150}]})");
  SavedState bare{"u", Validator{0, std::nullopt, std::nullopt, {}}, {}};
  // An absent etag or date is written as an explicit null, while an empty encoding and an absent
  // source leave no key at all.
  EXPECT_EQ(serialize(bare), R"({"url":"u","validator":{"size":0,"etag":null,"last_modified":null},"segments":[]})");
  EXPECT_EQ(parse(serialize(bare)), bare);
  EXPECT_EQ(parse(serialize(sample())), sample());
  // A content coding is written only when there is one; a state without it (every one
  // written before) reads as none.
  SavedState coded{"u", Validator{0, std::nullopt, std::nullopt, "gzip"}, {}};
  EXPECT_EQ(serialize(coded),
            R"({"url":"u","validator":{"size":0,"etag":null,"last_modified":null,"encoding":"gzip"},"segments":[]})");
  EXPECT_EQ(parse(serialize(coded)), coded);
  // Equality has to count the encoding: if it did not, the round trip above would pass even with
  // the coding lost.
  EXPECT_NE(parse(serialize(coded)), bare);
  // The source is written beside the address when there is one; an older state has none.
  SavedState sourced = bare;
  sourced.source = "item 7";
  EXPECT_EQ(serialize(sourced),
            R"({"url":"u","source":"item 7","validator":{"size":0,"etag":null,"last_modified":null},"segments":[]})");
  EXPECT_EQ(parse(serialize(sourced)), sourced);
  EXPECT_FALSE(parse(serialize(bare))->source);
}

// Whose state it is: a recorded source must be this download's; an older state without
// one counts only under its own address, or in the download's own folder.
TEST(StateFile, TakenUpOnlyByItsOwnSource) {
  SavedState old{"http://h/one/x.bin", Validator{5, std::nullopt, std::nullopt, {}}, {}};
  SavedState recorded = old;
  recorded.source = "item 7";
  struct Case {
    const SavedState* state;
    const char* url;
    const char* source;
    bool private_folder;
    bool taken;
  };
  // A recorded source decides alone. "item 7" is accepted under a renewed address, while "item 8"
  // is refused although the address matches and the folder is private. Without a recorded source
  // the address decides, and a private folder makes up for a different one, as the last row shows
  // against the row before it.
  const Case cases[] = {
      {&recorded, "http://h/renewed/x.bin", "item 7", false, true},
      {&recorded, "http://h/one/x.bin", "item 8", true, false},
      {&recorded, "http://h/one/x.bin", "http://h/one/x.bin", false, false},
      {&old, "http://h/one/x.bin", "item 7", false, true},
      {&old, "http://h/two/x.bin", "http://h/two/x.bin", false, false},
      {&old, "http://h/two/x.bin", "item 7", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.source);
    EXPECT_EQ(of_source(*c.state, c.url, c.source, c.private_folder), c.taken);
  }
}

TEST(StateFile, ReadingRules) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Unknown keys, any key order and surrounding white space are accepted; a duplicate key, text
  // after the object, a wrong type or a missing required key makes the whole state unreadable.
  // 18446744073709551616 is 2^64, one more than a 64-bit size can hold, so it must be refused
  // rather than wrapped to 0.
  const Case cases[] = {
      {R"({"url":"u","validator":{"size":5},"segments":[]})", true},  // etag, last_modified missing
      {R"( {"segments":[],"extra":{"a":1},"validator":{"last_modified":null,"size":5,"x":"y"},"url":"u"} )"
       "\n",
       true},
      {R"({"url":"u","validator":{"size":5},"segments":[{"start":0,"end":5,"pos":1,"more":true}]})", true},
      {R"({"url":"u","validator":{"size":5}})", false},  // no segments
      {R"({"url":"u","validator":{"size":5},"segments":[{"start":0,"end":5}]})", false},
      {R"({"url":"u","validator":{"size":5},"segments":[]}x)", false},
      {R"({"url":"u","validator":{"size":5},"segments":[]}{})", false},
      {R"({"url":"u","url":"v","validator":{"size":5},"segments":[]})", false},
      {R"({"url":"u","validator":{"size":-5},"segments":[]})", false},
      {R"({"url":"u","validator":{"size":18446744073709551616},"segments":[]})", false},
      {R"({"url":"u","validator":{"size":"5"},"segments":[]})", false},
      {R"({"url":"u","validator":{"size":5,"etag":7},"segments":[]})", false},
      {R"({"url":1,"validator":{"size":5},"segments":[]})", false},
      {R"({"url":"u","validator":[],"segments":[]})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.readable) << c.text;
  // A missing key reads the same as a written null.
  const auto missing = parse(R"({"url":"u","validator":{"size":5},"segments":[]})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->validator.etag, std::nullopt);
  EXPECT_EQ(missing->validator.last_modified, std::nullopt);
}

TEST(StateFile, SoundOnlyWhenSegmentsTileTheSize) {
  struct Case {
    std::uint64_t size;
    std::vector<Segment> segments;
    bool sound;
  };
  // The segments may come in any order, but once sorted each must begin where the one before
  // ended, from 0 up to the size. With size 200, [0, 100) and [120, 200) leave bytes 100 to 119 to
  // nobody, and [0, 120) and [100, 200) claim the same 20 bytes twice. A `pos` equal to the end is
  // a finished segment; 101 in [0, 100) is out of range. No segments at all fit only a size of 0.
  const Case cases[] = {
      {200, {{100, 200, 150}, {0, 100, 100}}, true},
      {0, {}, true},
      {200, {{0, 100, 100}}, false},                   // gap at the end
      {200, {{0, 100, 100}, {120, 200, 120}}, false},  // hole
      {200, {{0, 120, 100}, {100, 200, 100}}, false},  // overlap
      {200, {{0, 100, 101}, {100, 200, 100}}, false},  // pos past end
      {200, {{0, 100, 0}, {100, 200, 99}}, false},     // pos before start
      {100, {{0, 200, 0}}, false},                     // past the size
      {100, {{0, 100, 10}, {50, 50, 50}}, true},       // an empty leftover is harmless
      {100, {}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SavedState s{"u", Validator{cases[i].size, {}, {}, {}}, cases[i].segments};
    EXPECT_EQ(sound(s), cases[i].sound) << "case " << i;
  }
}

TEST(StateFile, ResumableOnlyWithTheSameValidator) {
  const SavedState saved = sample();
  // Each copy below differs from the saved validator in one field, so each refusal is down to that
  // field.
  Validator same = saved.validator;
  EXPECT_TRUE(resumable_with(saved, same));
  Validator no_etag = same;
  // A tag the server no longer sends counts as a difference, not as an unknown to be overlooked.
  no_etag.etag.reset();
  EXPECT_FALSE(resumable_with(saved, no_etag));
  Validator other_size = same;
  other_size.size = 201;
  EXPECT_FALSE(resumable_with(saved, other_size));
  Validator other_date = same;
  other_date.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
  EXPECT_FALSE(resumable_with(saved, other_date));
  // With no etag or date on either side, the equal size is enough, and the address plays no part
  // here.
  SavedState bare{"other address", Validator{200, {}, {}, {}}, saved.segments};
  EXPECT_TRUE(resumable_with(bare, Validator{200, {}, {}, {}}));
}

class StateFiles : public ::testing::Test {
 protected:
  // Starts the coroutine on the runtime and blocks the test's thread until it ends, so successive
  // calls run strictly one after another. `get()` rethrows an exception that escaped the
  // coroutine.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get(); }

  testing::Sandbox box{"ondrix-state"};
  // Declared after the sandbox and so destroyed before it: the runtime is gone by the time the
  // folder is given up.
  runtime::Runtime rt{2, 1};
  std::filesystem::path dest = box / "a.zip";
};

TEST_F(StateFiles, SaveLoadRemove) {
  // No file is an ordinary answer, an empty optional.
  EXPECT_EQ(run(load(rt.blocking_pool(), dest)), std::nullopt);
  ASSERT_TRUE(run(save(rt.blocking_pool(), dest, sample())).ok());
  SavedState second = sample();
  second.segments[1].pos = 180;
  // The second save replaces the first whole, and the temporary name is gone once it has
  // succeeded.
  ASSERT_TRUE(run(save(rt.blocking_pool(), dest, second)).ok());
  EXPECT_EQ(box.read_file("a.zip.ondrix.json"), serialize(second));
  EXPECT_FALSE(box.exists("a.zip.ondrix.json.tmp"));
  EXPECT_EQ(run(load(rt.blocking_pool(), dest)), second);

  box.write_file("a.zip.ondrix.json.tmp", "{\"url\":");  // a save cut short by a kill
  run(remove(rt.blocking_pool(), dest));
  EXPECT_FALSE(box.exists("a.zip.ondrix.json"));
  EXPECT_FALSE(box.exists("a.zip.ondrix.json.tmp"));
  run(remove(rt.blocking_pool(), dest));  // a missing file is fine
  box.write_file("a.zip.ondrix.json", "{not json");
  // A damaged file loads like a missing one.
  EXPECT_EQ(run(load(rt.blocking_pool(), dest)), std::nullopt);
}

// Only a state whose ".part" is certainly gone is stale; one beside its ".part" (or a
// ".part" alone) is a download to resume and stays.
TEST_F(StateFiles, OnlyAStateWithoutItsPartIsStale) {
  struct Case {
    const char* name;
    bool state;
    bool part;
    bool stale;
  };
  const Case cases[] = {
      {"state and part", true, true, false},
      {"state alone", true, false, true},
      {"part alone", false, true, false},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that no file of one case is seen by the next.
    const auto d = box.make_dir(c.name) / "a.zip";
    if (c.state) {
      box.write_file(std::string(c.name) + "/a.zip.ondrix.json", serialize(sample()));
      box.write_file(std::string(c.name) + "/a.zip.ondrix.json.tmp", "{\"url\":");
    }
    if (c.part) box.write_file(std::string(c.name) + "/a.zip.part", "bytes");
    // The result says whether a state was removed, so "neither" gives false. For "state alone" the
    // state and its unfinished ".tmp" both go; for "state and part" both stay.
    EXPECT_EQ(run(remove_if_stale(rt.blocking_pool(), d)), c.stale);
    EXPECT_EQ(std::filesystem::exists(d.string() + ".ondrix.json"), c.state && !c.stale);
    EXPECT_EQ(std::filesystem::exists(d.string() + ".ondrix.json.tmp"), c.state && !c.stale);
    EXPECT_EQ(std::filesystem::exists(d.string() + ".part"), c.part);
  }
}

// The folder is not created on the way, and the failure comes back as a result to be checked, not
// as an exception.
TEST_F(StateFiles, SaveIntoAMissingFolderIsAnIoError) {
  auto r = run(save(rt.blocking_pool(), box / "missing" / "a.zip", sample()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), engine::Error::Kind::Io);
}

}  // namespace
}  // namespace ondrix::state
