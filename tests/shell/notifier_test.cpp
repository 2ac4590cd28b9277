#include "shell/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ondrix::shell {
namespace {

TEST(EscapeMarkup, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"report.pdf", "report.pdf"},
      {"a&b", "a&amp;b"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"<a href=\"http://x\">x</a>", "&lt;a href=\"http://x\"&gt;x&lt;/a&gt;"},
      {"<img src=\"file:///etc/passwd\"/>", "&lt;img src=\"file:///etc/passwd\"/&gt;"},
      {"&amp;", "&amp;amp;"},  // an entity in a name stays as the user sees it
      {"été <1>\nmessage", "été &lt;1&gt;\nmessage"},
      {"'quotes' \"stay\"", "'quotes' \"stay\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
}

// A sender that holds the worker until it is let go, and records what it got.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> got;

  void send(const std::string& title, const std::string& body) {
    std::unique_lock lock(mutex);
    got.push_back(title + "|" + body);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(NotifierWorker, AStuckServerCostsTheCallerNothingAndTheQueueIsBounded) {
  auto gate = std::make_shared<Gate>();
  {
    Notifier notifier([gate](const std::string& t, const std::string& b) { gate->send(t, b); });
    notifier.show("first", "0");
    ASSERT_TRUE(gate->wait_for(1)) << "the worker takes the first one";
    // The worker is stuck in the server: each show() only queues (the test would hang
    // here otherwise), and beyond the bound the newest ones are dropped.
    for (int i = 1; i <= 40; ++i) notifier.show("n", std::to_string(i));
    gate->release();
    ASSERT_TRUE(gate->wait_for(1 + Notifier::kMaxWaiting));
    // Give a dropped one the chance to show up if the bound did not hold.
    notifier.show("last", "x");
    ASSERT_TRUE(gate->wait_for(2 + Notifier::kMaxWaiting));
  }
  std::lock_guard lock(gate->mutex);
  std::vector<std::string> expected{"first|0"};
  for (std::size_t i = 1; i <= Notifier::kMaxWaiting; ++i) expected.push_back("n|" + std::to_string(i));
  expected.push_back("last|x");
  EXPECT_EQ(gate->got, expected) << "in order, the first 32 waiting kept, the rest dropped";
}

TEST(NotifierWorker, TheDestructorDoesNotWaitForAHungServer) {
  auto gate = std::make_shared<Gate>();
  {
    Notifier notifier([gate](const std::string& t, const std::string& b) { gate->send(t, b); });
    notifier.show("hung", "");
    ASSERT_TRUE(gate->wait_for(1));
  }  // returns although the worker is still inside the server
  gate->release();  // lets the detached worker end
}

}  // namespace
}  // namespace ondrix::shell
