// The basket of collected media links: its entry record, the shared basket and the
// loading of basket.json at start.
//
// Threads: the Basket's list sits behind its own lock, held only to copy or change it;
// basket.json is written outside it, on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/manager/saves.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::basket {

struct BasketItem {
  std::string id;
  std::string name;
  json::Value choice = json::Value::object();  // the quality as the extension described it
  std::optional<std::string> page_url;         // "pageUrl"
  std::optional<std::string> page_title;       // "pageTitle"
  std::uint64_t added = 0;                     // Unix time in milliseconds

  // The six keys in field order; absent texts are null.
  json::Value serialize() const;
  // Unknown keys are skipped; `choice` must be an object.
  static Result<BasketItem, std::string> deserialize(const json::Value& object);

  friend bool operator==(const BasketItem&, const BasketItem&) = default;
};

// basket.json's text read entry by entry: the entries that read, and whether the whole
// text read.
struct PartialBasket {
  std::vector<BasketItem> items;
  bool whole = false;
};
PartialBasket read_basket(std::string_view text);

// `value` with the members of every object, at any depth, in ascending byte order of
// their keys.
json::Value sorted_keys(const json::Value& value);

// basket.json as the program shares it.
class Basket : public std::enable_shared_from_this<Basket> {
 public:
  // `pool` runs the saves; null: the engine's blocking pool.
  Basket(std::filesystem::path file, std::vector<BasketItem> items,
         asio::thread_pool* pool = nullptr);

  // Reads `file` entry by entry; missing or unreadable gives an empty basket. A file that
  // does not read whole is first copied as it is to "basket.json.bad" (0600), so the next
  // save loses nothing of it.
  static std::shared_ptr<Basket> load(const std::filesystem::path& file,
                                      asio::thread_pool* pool = nullptr);

  const std::filesystem::path& file() const { return file_; }
  std::vector<BasketItem> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // A change of the list: an error (a message key) leaves the list as it was; true keeps
  // the changed list and saves it, false keeps the list unchanged and unsaved.
  using Change = std::function<Result<bool, std::string>(std::vector<BasketItem>&)>;
  // Runs `change` on a copy of the list under the lock and keeps the copy; a kept change is
  // saved on the pool, so the caller (the window's main thread among them) never waits on
  // the disk. Saves run one at a time, each of the list as it is when it starts: the file
  // never goes back to an older list, and changes kept during a write share the next
  // one. A failed save is reported on the standard error and stays pending: the next
  // change or the save at quit writes again. The list in memory holds and the result is
  // the list after the change either way. The basket must be owned by a std::shared_ptr
  // (as load() makes it).
  Result<std::vector<BasketItem>, std::string> update(const Change& change);

  // Waits for the save under way and writes what is not saved yet, a failed save's list
  // included: the last list is on disk when it returns, unless that write fails too (the
  // save at quit). Blocking.
  void save_and_wait();

  // Writes `items` to the file whole (a private 0600 file, through basket.json.tmp, its
  // data flushed before the rename and the folder after it), each entry's choice with
  // sorted keys.
  Result<void, std::string> save(const std::vector<BasketItem>& items) const;

 private:
  // Writes the list as it is now; false when it did not land.
  bool write_current();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<BasketItem> items_;
  manager::SaveCoalescer saves_;
};

}  // namespace ondrix::basket
