// basket.json against a slow disk, with fsync interposed in this binary (held_fsync.hpp):
// a change returns while the file's sync still waits, the changes kept during that write
// share the next one, and the file ends on the last change (also through the save at
// quit).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "apps/desktop/basket/basket.hpp"
#include "tests/support/held_fsync.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::basket {
namespace {

using namespace std::chrono_literals;

class SlowBasketSync : public ::testing::Test {
 protected:
  // An fsync of basket.json's temporary file is counted, and waits while held.
  SlowBasketSync() { testing::held_fsync::watch("basket.json.tmp"); }
  ~SlowBasketSync() override {
    release();
    testing::held_fsync::watch("");
  }

  static void hold() { testing::held_fsync::hold(); }
  static void release() { testing::held_fsync::release(); }
  static int waiting() { return testing::held_fsync::waiting(); }
  // fsyncs of the temporary file so far.
  static int synced() { return testing::held_fsync::synced(); }

  // Adds an entry named `name` on another thread; true when the call came back within a
  // bound far beyond its work (a sync held meanwhile stays held).
  bool add_returns(const std::string& name) {
    auto done = std::async(std::launch::async, [&] {
      return basket->update([&](std::vector<BasketItem>& items) -> Result<bool, std::string> {
        BasketItem item;
        item.id = name;
        item.name = name;
        items.push_back(std::move(item));
        return true;
      });
    });
    if (done.wait_for(10s) != std::future_status::ready) {
      release();  // lets the call end, so that the test can
      done.wait();
      return false;
    }
    return static_cast<bool>(done.get());
  }

  std::vector<std::string> names_on_disk() const {
    std::vector<std::string> out;
    std::string text;
    try {
      text = testing::read_whole_file(file);
    } catch (const std::exception&) {
      return out;
    }
    for (const auto& item : read_basket(text).items) out.push_back(item.name);
    return out;
  }

  testing::Sandbox box{"ondrix-basket-sync"};
  std::filesystem::path file = box / "basket.json";
  std::shared_ptr<Basket> basket = Basket::load(file);
};

TEST_F(SlowBasketSync, AChangeReturnsWhileItsSyncWaitsAndTheFileEndsOnTheLastOne) {
  hold();
  ASSERT_TRUE(add_returns("a")) << "the change waited for its sync";
  ASSERT_TRUE(testing::wait_until([&] { return waiting() == 1; })) << "no save of the change";
  // Two more while that write waits: both come back and share the next write.
  ASSERT_TRUE(add_returns("b")) << "a change waited for the write under way";
  ASSERT_TRUE(add_returns("c")) << "a change waited for the write under way";
  EXPECT_EQ(waiting(), 1);
  EXPECT_TRUE(names_on_disk().empty()) << "the first write is not done";
  release();
  const std::vector<std::string> all{"a", "b", "c"};
  ASSERT_TRUE(testing::wait_until([&] { return names_on_disk() == all; }));
  basket->save_and_wait();
  EXPECT_EQ(synced(), 2) << "the changes kept during a write share the next one";
  EXPECT_EQ(names_on_disk(), all);
}

// The save at quit waits for the write under way and writes the last change after it.
TEST_F(SlowBasketSync, TheSaveAtQuitWritesTheLastChange) {
  hold();
  ASSERT_TRUE(add_returns("a"));
  ASSERT_TRUE(testing::wait_until([&] { return waiting() == 1; }));
  ASSERT_TRUE(add_returns("b"));
  auto quit = std::async(std::launch::async, [&] { basket->save_and_wait(); });
  EXPECT_EQ(quit.wait_for(200ms), std::future_status::timeout) << "the save at quit left before the write ended";
  release();
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(names_on_disk(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ondrix::basket
