// The saves of basket.json and downloads.json share one coalescer: a write that fails
// stays pending, the next ask writes again, and so does the save at quit. Against a fake
// write first, then basket.json on a full ext4 file system that is mended before the quit.
#include "apps/desktop/manager/saves.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/basket/basket.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::basket {
namespace {

using namespace std::chrono_literals;

TEST(SaveCoalescer, AFailedWriteStaysPendingForTheNextAskAndTheFlush) {
  asio::thread_pool pool(1);
  std::atomic<int> writes{0};
  std::atomic<bool> disk_full{true};
  auto owner = std::make_shared<int>(0);
  manager::SaveCoalescer saves(pool, [&] {
    ++writes;
    return !disk_full.load();
  });

  saves.ask(owner);
  ASSERT_TRUE(testing::wait_until([&] { return saves.idle(); }, 10s));
  EXPECT_EQ(writes.load(), 1);
  EXPECT_TRUE(saves.pending()) << "a failed write saved nothing";
  saves.flush();  // the disk is still full: tried again, still pending
  EXPECT_EQ(writes.load(), 2);
  EXPECT_TRUE(saves.pending());

  disk_full = false;
  saves.flush();  // the quit after the disk was mended
  EXPECT_EQ(writes.load(), 3);
  EXPECT_FALSE(saves.pending());
  saves.flush();  // nothing is pending: nothing is written
  EXPECT_EQ(writes.load(), 3);

  // A failure, then the next change writes again on its own.
  disk_full = true;
  saves.ask(owner);
  ASSERT_TRUE(testing::wait_until([&] { return saves.idle(); }, 10s));
  disk_full = false;
  saves.ask(owner);
  ASSERT_TRUE(testing::wait_until([&] { return saves.idle(); }, 10s));
  EXPECT_EQ(writes.load(), 5);
  EXPECT_FALSE(saves.pending());
  // The list's save at quit writes even with nothing asked.
  saves.ask_and_flush();
  EXPECT_EQ(writes.load(), 6);
  pool.join();
}

TEST(BasketSave, AFailedSaveOnAFullDiskIsWrittenAtTheQuitOnceTheDiskIsMended) {
  testing::Sandbox box;
  const auto folder = box.make_dir("disk");
  testing::SmallExt4 disk(folder, box / "ext4.img", 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no ext4 image can be mounted here: " << disk.why_not();
  asio::thread_pool pool(1);
  auto basket = Basket::load(folder / "basket.json", &pool);
  ASSERT_TRUE(testing::fill_up(folder / "filler"));

  const auto added =
      basket->update([](std::vector<BasketItem>& items) -> Result<bool, std::string> {
        BasketItem item;
        item.id = "1-0";
        item.name = "kept";
        item.choice = json::Value::object({{"url", "https://v.example/a.mp4"}});
        items.push_back(std::move(item));
        return true;
      });
  ASSERT_TRUE(added);
  // The save on the pool fails for want of space; the list in memory holds the item.
  pool.join();
  EXPECT_FALSE(std::filesystem::exists(folder / "basket.json"))
      << testing::free_bytes(folder) << " bytes free";
  ASSERT_EQ(basket->items().size(), 1u);

  std::filesystem::remove(folder / "filler");
  basket->save_and_wait();  // what the quit does
  ASSERT_TRUE(std::filesystem::exists(folder / "basket.json"))
      << "the failed save was written at the quit";
  std::ifstream in(folder / "basket.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const PartialBasket read = read_basket(text);
  ASSERT_TRUE(read.whole) << text;
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(read.items[0].name, "kept");
}

}  // namespace
}  // namespace ondrix::basket
