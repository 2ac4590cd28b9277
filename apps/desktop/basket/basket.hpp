// The basket of collected media links: its entry record, the shared basket and the
// loading of basket.json at start.
//
// Threads: the Basket's list sits behind its own lock, held only to copy or change it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::basket {

struct BasketItem {
  std::string id;
  std::string name;
  json::Value choice = json::Value::object();  // the quality as the extension described it
  std::optional<std::string> page_url;          // "pageUrl"
  std::optional<std::string> page_title;        // "pageTitle"
  std::uint64_t added = 0;                      // Unix time in milliseconds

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
class Basket {
 public:
  Basket(std::filesystem::path file, std::vector<BasketItem> items)
      : file_(std::move(file)), items_(std::move(items)) {}

  // Reads `file` entry by entry; missing or unreadable gives an empty basket. A file that
  // does not read whole is first copied as it is to "basket.json.bad" (0600), so the next
  // save loses nothing of it.
  static std::shared_ptr<Basket> load(const std::filesystem::path& file);

  const std::filesystem::path& file() const { return file_; }
  std::vector<BasketItem> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // A change of the list: an error (a message key) leaves the list as it was; true keeps
  // the changed list and saves it, false keeps the list unchanged and unsaved.
  using Change = std::function<Result<bool, std::string>(std::vector<BasketItem>&)>;
  // Runs `change` on a copy of the list under the lock, keeps and saves the copy before
  // the lock is released (so saves happen in the order of the changes); the list after it.
  Result<std::vector<BasketItem>, std::string> update(const Change& change);

  // Writes `items` to the file whole (a private 0600 file, through basket.json.tmp), each
  // entry's choice with sorted keys. A failed write is ignored: the list in memory holds.
  void save(const std::vector<BasketItem>& items) const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<BasketItem> items_;
};

}  // namespace ondrix::basket
