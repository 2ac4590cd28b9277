/*
 * Holds the basket's list in memory and mirrors it to a JSON file. load() builds the basket from
 * the entries that could be read; update() then swaps in a changed copy and asks for a save. The
 * save runs later through write_current(), which takes a fresh copy of the list and hands it to
 * save(), so no disk work happens under the lock.
 */
#include "apps/desktop/basket/basket.hpp"

#include <algorithm>
#include <iostream>

#include "apps/desktop/manager/item.hpp"
#include "base/file.hpp"
#include "engine/download.hpp"

namespace ondrix::basket {

json::Value BasketItem::serialize() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["name"] = name;
  out["choice"] = choice;
  out["pageUrl"] = page_url ? json::Value(*page_url) : json::Value(nullptr);
  out["pageTitle"] = page_title ? json::Value(*page_title) : json::Value(nullptr);
  out["added"] = added;
  return out;
}

Result<BasketItem, std::string> BasketItem::deserialize(const json::Value& object) {
  if (!object.is_object()) return Err{std::string("a basket entry must be an object")};
  BasketItem item;
  json::ObjectReader r(object, "basket entry");
  r.required("id", item.id).required("name", item.name).required("choice", item.choice);
  r.optional("pageUrl", item.page_url).optional("pageTitle", item.page_title).required("added", item.added);
  if (!r.ok()) return Err{r.error()};
  // The reader fills `choice` as a plain JSON value, so its kind is tested here; the rest of the
  // code looks up members in it.
  if (!item.choice.is_object()) return Err{std::string("basket entry: choice must be an object")};
  return item;
}

PartialBasket read_basket(std::string_view text) { return manager::read_partial<PartialBasket>(text); }

// Arrays keep their element order and only objects are rebuilt: {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}.
json::Value sorted_keys(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const auto& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

// The save callback holds `this`. saves_ is declared last, so the file path, the lock and the list
// exist before it and outlive it.
Basket::Basket(std::filesystem::path file, std::vector<BasketItem> items, asio::thread_pool* pool)
    : file_(std::move(file)),
      items_(std::move(items)),
      saves_(pool ? *pool : download::blocking_pool(), [this] { return write_current(); }) {}

Result<std::vector<BasketItem>, std::string> Basket::update(const Change& change) {
  std::vector<BasketItem> after;
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy lets a change fail halfway without harm to the shared list.
    std::vector<BasketItem> copy = items_;
    auto changed = change(copy);
    if (!changed) return Err{changed.error()};
    if (changed.value()) {
      items_ = std::move(copy);
      kept = true;
    }
    // Copied under the same lock, so the caller gets the list of its own change even if another
    // follows at once.
    after = items_;
  }
  // Asked after the change is kept: the write that takes this ask copies the list later.
  if (kept) saves_.ask(shared_from_this());
  return after;
}

void Basket::save_and_wait() {
  saves_.flush();
}

bool Basket::write_current() {
  // items() locks only for its copy; the write itself runs unlocked.
  const auto saved = save(items());
  if (!saved) std::cerr << "enregistrement du panier impossible : " << saved.error() << '\n';
  return saved.ok();
}

Result<void, std::string> Basket::save(const std::vector<BasketItem>& items) const {
  json::Value list = json::Value::array();
  for (const auto& item : items) {
    json::Value entry = item.serialize();
    // Replaces the choice that serialize() wrote in its stored order.
    entry["choice"] = sorted_keys(item.choice);
    list.push_back(std::move(entry));
  }
  // Flushed before the rename: a power loss must not leave an empty basket.
  return json::write_atomic(file_, json::dump_pretty(list), /*sync=*/true);
}

std::shared_ptr<Basket> Basket::load(const std::filesystem::path& file, asio::thread_pool* pool) {
  const auto text = file::read_regular(file);
  if (!text) return std::make_shared<Basket>(file, std::vector<BasketItem>{}, pool);
  PartialBasket read = read_basket(*text);
  if (!read.whole) {
    // Appended to the whole name, giving "basket.json.bad"; replacing the extension would lose the
    // ".json".
    std::filesystem::path bad = file;
    bad += ".bad";
    (void)json::write_atomic(bad, *text);  // best effort: the start goes on either way
  }
  return std::make_shared<Basket>(file, std::move(read.items), pool);
}

}  // namespace ondrix::basket
