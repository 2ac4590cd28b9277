/*
 * Tests the clipboard watch at two levels: examine, which decides on one text, and run, the task
 * that reads the clipboard at each tick and passes captures on. The task tests replace the
 * clipboard by a script of texts, and their hooks record reads, window shows and payloads under
 * one mutex, since the task runs on the runtime's thread. A test starts the task with its texts,
 * waits until they are used up, then compares what was recorded. The first text read is only the
 * point of comparison for later ones.
 */
#include "apps/desktop/browser/clipboard_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::clipboard {
namespace {

using namespace std::chrono_literals;

TEST(ClipboardExamine, WhatIsCaptured) {
  const std::string list = "zip exe";
  const std::string long_path(4095 - std::string("https://h/").size() - std::string(".zip").size(), 'a');
  struct Case {
    std::string text;
    std::optional<std::string> captured;
  };
  // The extension is judged without the query, but the captured address keeps it. The literal with
  // the no-break space is split because the b after it is a hex digit and would be read into the
  // escape.
  const Case cases[] = {
      {"https://h/f.zip", "https://h/f.zip"},
      {" \n\thttp://h/f.exe \r\n\xe2\x80\x83", "http://h/f.exe"},  // trimmed, Unicode space too
      {"https://h/a b.zip", std::nullopt},                        // white space inside
      {"https://h/a\xc2\xa0" "b.zip", std::nullopt},              // a no-break space inside
      {"HTTPS://h/f.zip", std::nullopt},
      {"ftp://h/f.zip", std::nullopt},
      {"https://h/f.pdf", std::nullopt},
      {"https://h/f.zip?x=1", "https://h/f.zip?x=1"},
      {"see https://h/f.zip", std::nullopt},
      {"https://h/" + long_path + ".zip", "https://h/" + long_path + ".zip"},           // 4,095 bytes
      {"https://h/" + long_path + "a.zip", std::nullopt},                                 // 4,096 bytes
      {"https://h/f.zip\nhttps://h/g.zip", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh watch for each row, so that no earlier text counts as already seen. What it
    // remembers is the raw text, with the spaces that the capture trims.
    main::ClipboardWatch watch;
    EXPECT_EQ(examine(watch, list, c.text), c.captured) << c.text;
    EXPECT_EQ(watch.last(), c.text) << "every new text becomes the last one seen";
    EXPECT_FALSE(examine(watch, list, c.text)) << "the same text again is not examined";
  }
}

TEST(ClipboardExamine, ANewTextIsTakenOnceWhoeverLooksAtIt) {
  // Readers that meet the same new text at once: the comparison and the store are one
  // step, so exactly one of them takes it.
  constexpr int kReaders = 8;
  // A race shows only now and then, hence many rounds, each with a new text and a new watch.
  constexpr int kRounds = 300;
  int twice = 0;
  for (int round = 0; round < kRounds; ++round) {
    main::ClipboardWatch watch;
    const std::string text = "https://h/f" + std::to_string(round) + ".zip";
    // Holds the readers until all eight have arrived, so that they compare at nearly the same
    // moment.
    std::latch go(kReaders);
    std::atomic<int> taken{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        go.arrive_and_wait();
        if (examine(watch, "zip", text)) ++taken;
      });
    }
    // The readers use this round's locals by reference, so they must be joined before the round
    // ends.
    for (auto& t : readers) t.join();
    ASSERT_GE(taken.load(), 1) << text;
    // Counted rather than asserted, so all rounds run and a failure tells how often it happened.
    if (taken.load() > 1) ++twice;
  }
  EXPECT_EQ(twice, 0) << "rounds in which one text was captured more than once";
}

TEST(ClipboardExamine, Payload) {
  // The clipboard gives an address alone: the headers are an empty list, not left out.
  EXPECT_EQ(capture_payload("https://h/f.zip"), R"({"capture":{"url":"https://h/f.zip"},"headers":[]})");
}

// The task over a scripted clipboard: each read takes the next text (the last one stays).
class ClipboardTask : public ::testing::Test {
 protected:
  // Needs at least one text, because each read takes the front. The script is set without the
  // lock, as no task reads it yet.
  void start(std::deque<std::optional<std::string>> texts) {
    script = std::move(texts);
    Watch w;
    w.state = state;
    w.settings = store;
    w.period = 20ms;
    // The last text is never popped, so front() stays valid for as long as the task ticks. The
    // lock is held in a coroutine, which is fine only because nothing is awaited under it.
    w.read_text = [this]() -> asio::awaitable<std::optional<std::string>> {
      std::lock_guard lock(mutex);
      ++reads;
      std::optional<std::string> t = script.front();
      if (script.size() > 1) script.pop_front();
      co_return t;
    };
    w.show_main_window = [this] {
      std::lock_guard lock(mutex);
      ++shows;
    };
    w.emit_capture = [this](const std::string& payload) {
      std::lock_guard lock(mutex);
      captures.push_back(payload);
    };
    asio::co_spawn(asio::make_strand(rt.executor()), run(std::move(w)), asio::detached);
  }
  // Waits for more than script_start + 3 reads as well as for the last text. With script_start 5
  // that means nine reads.
  void settle() {
    // Until the scripted texts are used up and a few more ticks went by.
    ASSERT_TRUE(ondrix::testing::wait_until([&] {
      std::lock_guard lock(mutex);
      return script.size() == 1 && reads > script_start + 3;
    }));
  }
  std::vector<std::string> captured() {
    std::lock_guard lock(mutex);
    return captures;
  }
  static settings::Settings with(bool monitor) {
    settings::Settings s;
    s.clipboard_monitor = monitor;
    s.capture_enabled = false;  // not consulted by the watch
    s.capture_extensions = "zip";
    return s;
  }

  ondrix::testing::Sandbox box{"ondrix-clip"};
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(box / "s.json", with(true));
  std::shared_ptr<main::ClipboardWatch> state = std::make_shared<main::ClipboardWatch>();
  std::mutex mutex;
  std::deque<std::optional<std::string>> script;
  int reads = 0;
  int script_start = 0;
  int shows = 0;
  std::vector<std::string> captures;
  // Declared last and so destroyed first, before the mutex, the script and the lists that the
  // task's hooks use.
  runtime::Runtime rt{1, 1};
};

TEST_F(ClipboardTask, TheStartTextIsNeverCapturedAndRepeatsCountOnce) {
  script_start = 5;
  // Nine texts for the nine reads settle waits for. The start text and its repeat give nothing,
  // then a.zip is captured. Its repeat is skipped, also after the read without a text, which does
  // not clear the last one seen. "other" does replace it, so the next a.zip is captured again, and
  // a.pdf is not in the list: two captures.
  start({"https://h/start.zip", "https://h/start.zip", "https://h/a.zip", "https://h/a.zip", std::nullopt,
         "https://h/a.zip", "other", "https://h/a.zip", "https://h/a.pdf"});
  settle();
  EXPECT_EQ(captured(), (std::vector<std::string>{R"({"capture":{"url":"https://h/a.zip"},"headers":[]})",
                                                  R"({"capture":{"url":"https://h/a.zip"},"headers":[]})"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(shows, 2);
}

TEST_F(ClipboardTask, OwnCopiesAreNotCaptured) {
  start({"https://h/before.zip"});
  // Two reads, so the start text has been taken and the task is ticking before the copy.
  ASSERT_TRUE(ondrix::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return reads >= 2;
  }));
  {
    // As copy_text does: the text is recorded first, then it reaches the clipboard.
    std::lock_guard lock(mutex);
    // Recording and script change happen under the lock that a read takes, so no read can meet the
    // new text before it is recorded.
    state->set_last("https://h/copied.zip");
    script = {"https://h/copied.zip"};
    // The new script has one text from the outset, so only the reads tell settle when to stop:
    // four more from here.
    script_start = reads;
  }
  settle();
  EXPECT_TRUE(captured().empty());
}

TEST_F(ClipboardTask, OffMeansNoReadsAndATextCopiedMeanwhileIsCapturedWhenOn) {
  // Switched off before the task starts, so that only the start read can happen.
  store->replace(with(false));
  start({"", "https://h/while-off.zip"});
  ASSERT_TRUE(ondrix::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return reads == 1;  // the start read only
  }));
  // Five periods of 20 ms; a read in any of them would have raised the count checked next.
  std::this_thread::sleep_for(100ms);  // several ticks with the watch off
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reads, 1);
  }
  // The next read finds a text that differs from the start text, so it counts as new although it
  // was copied while the watch was off.
  store->replace(with(true));
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return captured().size() == 1; }));
  EXPECT_EQ(captured()[0], R"({"capture":{"url":"https://h/while-off.zip"},"headers":[]})");
}

}  // namespace
}  // namespace ondrix::clipboard
