/*
 * Turns one BasketOp into a JSON reply. apply() picks the branch for the operation, checks what
 * needs no list, then passes a change function to Basket::update, which runs it on a copy of the
 * list under the basket's lock. A change reports a fault as a message key, translated only when
 * the reply is built; a success also goes out as an event. Send works from its own copy of the
 * list and goes back to the basket only once the batch add has accepted it. fit_reply stands apart
 * and shortens a finished reply for a line of limited length.
 */
#include "apps/desktop/basket/apply.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"

namespace ondrix::basket {

namespace {

std::string text_of(std::string_view key) {
  return i18n::translate(i18n::current_language(), key);
}

// The keys go in by hand in ascending order, "error" before "ok"; a new key must keep that order,
// as the reply is not sorted afterwards.
json::Value failure(std::string text) {
  json::Value out = json::Value::object();
  out["error"] = std::move(text);
  out["ok"] = false;
  return out;
}

// A bound's message with its figure, in the current language.
json::Value too_long(std::string_view key, std::size_t max) {
  return failure(i18n::render(std::move(i18n::Message{std::string(key), {}}.number("max", max))));
}

std::size_t text_bytes(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

// What an entry weighs against kMaxBasketBytes: its choice and its page texts.
std::size_t entry_bytes(const BasketItem& item) {
  // The id and the name are not weighed; kMaxNameBytes and kMaxItems bound the names separately.
  return json::dump_compact(item.choice).size() + text_bytes(item.page_url) +
         text_bytes(item.page_title);
}

// Builds the list twice: the event gets each entry as serialize() orders it, the reply gets it
// with sorted keys (added, choice, id, name, pageTitle, pageUrl). It runs after update() has
// returned, so the basket's lock is free while the event goes out.
json::Value success(const Context& context, const std::vector<BasketItem>& items) {
  if (context.events) {
    std::vector<json::Value> entries;
    entries.reserve(items.size());
    for (const auto& item : items) entries.push_back(item.serialize());
    context.events->emit("basket", events::basket(entries));
  }
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(sorted_keys(item.serialize()));
  json::Value out = json::Value::object();
  out["count"] = items.size();
  out["items"] = std::move(list);
  out["ok"] = true;
  return out;
}

std::vector<BasketItem>::iterator find(std::vector<BasketItem>& items, const std::string& id) {
  return std::find_if(items.begin(), items.end(), [&](const BasketItem& i) { return i.id == id; });
}

// Pads with zeros but never cuts: 7 at width 3 gives "007", 1234 at width 3 stays "1234".
std::string number_text(std::uint32_t n, std::size_t width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// With number "007", "Part {n}" gives "Part 007", and "Part", which has no mark, gives "Part 007"
// too, built from the trimmed text and one space.
std::string numbered(const std::string& pattern, std::string_view trimmed,
                     const std::string& number) {
  if (pattern.find("{n}") == std::string::npos) return std::string(trimmed) + " " + number;
  std::string out;
  std::size_t at = 0;
  // The search runs over the pattern, not over the text being built, and skips the three bytes of
  // each mark. For "{n}-{n}" and "02" the hits are at 0 and 4, the search ends from 7, and the
  // result is "02-02".
  for (std::size_t hit; (hit = pattern.find("{n}", at)) != std::string::npos; at = hit + 3) {
    out.append(pattern, at, hit - at);
    out += number;
  }
  out.append(pattern, at);
  return out;
}

// One AddItem of a Send: the address, kind, sound and headers the choice names, and the
// item's name with the extension of a plain file (else mp4).
ipc::AddItem add_item(const BasketItem& item) {
  const json::Value& c = item.choice;
  auto text = [&c](const char* key) -> std::optional<std::string> {
    if (!c.is_object()) return std::nullopt;
    auto it = c.find(key);
    // A value of the wrong type counts as absent, so a malformed choice still makes an item, with
    // an empty url at worst.
    if (it == c.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ipc::AddItem out;
  out.url = text("url").value_or("");
  out.kind = text("kind");
  out.audio_url = text("audio_url");
  if (c.is_object()) {
    if (auto it = c.find("headers"); it != c.end() && it->is_array()) {
      ipc::HeaderList pairs;
      // The headers are taken whole or not at all: one malformed pair leaves out.headers as it
      // was, rather than sending a partial set.
      bool all_pairs = true;
      for (const auto& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          all_pairs = false;
          break;
        }
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
      if (all_pairs) out.headers = std::move(pairs);
    }
  }
  const auto ext = text("ext");
  // An absent kind compares unequal to "file", so "ext" counts only for a plain file: kind "file"
  // with ext "pdf" gives "name.pdf", any other kind gives "name.mp4".
  out.filename = item.name + "." + (out.kind == "file" && ext ? *ext : std::string("mp4"));
  return out;
}

// The prefix also lets "https" through; the comparison is case-sensitive.
bool http_choice(const json::Value& choice) {
  if (!choice.is_object()) return false;
  auto it = choice.find("url");
  return it != choice.end() && it->is_string() &&
         it->get_ref<const std::string&>().starts_with("http");
}

using Change = Result<bool, std::string>;  // true: save the list; the error is a message key

// Shared ending of the operations whose errors are plain keys. An error that needs a figure cannot
// pass here, since only the key is translated.
json::Value run(const Context& context,
                const std::function<Change(std::vector<BasketItem>&)>& change) {
  auto done = context.basket->update(change);
  if (!done) return failure(text_of(done.error()));
  return success(context, done.value());
}

json::Value send(const Context& context, const Send& op) {
  // A copy, so the batch add below runs without the basket's lock and other operations can go on
  // meanwhile.
  const std::vector<BasketItem> copy = context.basket->items();
  if (copy.empty()) return failure(text_of("ipc.basketEmpty"));
  ipc::AddRequest request;
  request.queue = true;
  request.dir = op.dir;
  for (const auto& item : copy) request.items.push_back(add_item(item));
  // Without a batch add the reply is an empty object, which has no "ok" and so ends as
  // "ipc.sendFailed".
  const json::Value reply = context.add_items ? context.add_items(request) : json::Value::object();
  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  // Only a boolean true counts as accepted; on anything else the basket keeps its items, so the
  // user can send again. The object test comes first because the iterator means nothing for other
  // values.
  if (!reply.is_object() || ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    // The batch add's error is passed on as text, not looked up as a key.
    if (reply.is_object() && error != reply.end() && error->is_string())
      return failure(error->get<std::string>());
    return failure(text_of("ipc.sendFailed"));
  }
  std::set<std::string> sent;
  for (const auto& item : copy) sent.insert(item.id);
  // Removes by id instead of clearing the list: an entry added while the batch add ran was not
  // sent and must stay.
  return run(context, [&sent](std::vector<BasketItem>& items) -> Change {
    std::erase_if(items, [&sent](const BasketItem& i) { return sent.contains(i.id); });
    return true;
  });
}

}  // namespace

std::string clean_name(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  return trimmed.empty() ? std::string("video") : std::string(trimmed);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The operation is taken by value so that its strings can be moved into the list. The change
// functions capture it by reference, which holds because update() runs them before it returns.
json::Value apply(const Context& context, BasketOp op) {
  const auto clock = [&context] { return context.clock ? context.clock() : now_ms(); };
  return std::visit(
      [&](auto& o) -> json::Value {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Get>) {
          // False means nothing to save, yet the reply still goes through success(), so a read
          // also sends the event.
          return run(context, [](std::vector<BasketItem>&) -> Change { return false; });
        } else if constexpr (std::is_same_v<T, Add>) {
          if (!http_choice(o.choice)) return failure(text_of("basket.badQuality"));
          const std::string name = clean_name(o.name);
          if (name.size() > kMaxNameBytes) return too_long("basket.nameTooLong", kMaxNameBytes);
          if (text_bytes(o.page_url) > kMaxPageTextBytes ||
              text_bytes(o.page_title) > kMaxPageTextBytes ||
              json::dump_compact(o.choice).size() > kMaxChoiceBytes)
            return failure(text_of("basket.tooLarge"));
          return run(context, [&](std::vector<BasketItem>& items) -> Change {
            // Checked inside the change, where the lock keeps the count from moving before the
            // entry is added.
            if (items.size() >= kMaxItems) return Err{std::string("basket.full")};
            // Two adds in one millisecond after a removal could make equal ids: the
            // later takes the next free millisecond, so every id stays unique.
            std::uint64_t ms = clock();
            // The suffix is the count before the add. At millisecond 1000 two adds give "1000-0"
            // and "1000-1"; after the first is removed, a third add tries "1000-1" again, finds it
            // taken and becomes "1001-1".
            const std::string suffix = "-" + std::to_string(items.size());
            auto taken = [&items](const std::string& id) { return find(items, id) != items.end(); };
            while (taken(std::to_string(ms) + suffix)) ++ms;
            BasketItem item;
            item.id = std::to_string(ms) + suffix;
            item.name = name;
            // Read from the clock again, so a millisecond stepped forward for the id does not
            // shift the time of adding.
            item.added = clock();
            item.choice = sorted_keys(o.choice);  // as basket.json and the replies write it
            item.page_url = std::move(o.page_url);
            item.page_title = std::move(o.page_title);
            // The new entry counts together with all those kept. Without page texts, 32 choices of
            // the full 131072 bytes make exactly 4194304, which passes; any further entry is
            // refused.
            std::size_t bytes = entry_bytes(item);
            for (const auto& kept : items) bytes += entry_bytes(kept);
            if (bytes > kMaxBasketBytes) return Err{std::string("basket.full")};
            items.push_back(std::move(item));
            return true;
          });
        } else if constexpr (std::is_same_v<T, Rename>) {
          std::string name = clean_name(o.name);
          if (name.size() > kMaxNameBytes) return too_long("basket.nameTooLong", kMaxNameBytes);
          return run(context, [&](std::vector<BasketItem>& items) -> Change {
            auto it = find(items, o.id);
            if (it == items.end()) return Err{std::string("basket.notFound")};
            it->name = std::move(name);
            return true;
          });
        } else if constexpr (std::is_same_v<T, Move>) {
          return run(context, [&](std::vector<BasketItem>& items) -> Change {
            auto it = find(items, o.id);
            if (it == items.end()) return Err{std::string("basket.notFound")};
            // Finding the item proves the list is not empty, so this cannot wrap. It is also the
            // list's size after the erase, hence the highest valid place to insert.
            const std::uint64_t last = items.size() - 1;
            // Moved out first, because the erase ends the iterator's validity.
            BasketItem moving = std::move(*it);
            items.erase(it);
            // `to` is the final index, counted without the moved item: in A, B, C, moving A to 1
            // gives B, A, C, and moving it to 9 is held to 2 and gives B, C, A.
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(o.to, last)),
                         std::move(moving));
            return true;
          });
        } else if constexpr (std::is_same_v<T, Remove>) {
          return run(context, [&](std::vector<BasketItem>& items) -> Change {
            auto it = find(items, o.id);
            if (it == items.end()) return Err{std::string("basket.notFound")};
            items.erase(it);
            return true;
          });
        } else if constexpr (std::is_same_v<T, Number>) {
          const std::string_view trimmed = text::trim(o.pattern);
          if (trimmed.empty()) return failure(text_of("basket.emptyPattern"));
          if (trimmed.size() > kMaxPatternBytes)
            return too_long("basket.patternTooLong", kMaxPatternBytes);
          // The width stays between 1 and 4: start 9 with digits 3 numbers 009, 010, and digits 10
          // pads only to 4.
          const std::size_t width =
              o.digits == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(o.digits, 4));
          // Tells the one error that needs its figure in the message; run() would translate the
          // bare key, so update() is called directly here.
          bool too_long_name = false;
          auto done = context.basket->update([&](std::vector<BasketItem>& items) -> Change {
            std::uint32_t n = o.start;
            for (auto& item : items) {
              item.name = numbered(o.pattern, trimmed, number_text(n++, width));
              // A pattern of many {n} makes names longer than itself.
              if (item.name.size() > kMaxNameBytes) {
                too_long_name = true;
                // The error drops the whole copy, so names already rewritten in this loop are not
                // kept: all entries are numbered or none.
                return Err{std::string("basket.nameTooLong")};
              }
            }
            return true;
          });
          if (too_long_name) return too_long("basket.nameTooLong", kMaxNameBytes);
          if (!done) return failure(text_of(done.error()));
          return success(context, done.value());
        } else if constexpr (std::is_same_v<T, Clear>) {
          return run(context, [](std::vector<BasketItem>& items) -> Change {
            items.clear();
            return true;
          });
        } else {
          // Send is what remains. A type newly added to BasketOp would also land here, and send()
          // takes only a Send, so it needs its own branch above.
          return send(context, o);
        }
      },
      op);
}

json::Value fit_reply(json::Value reply, std::size_t max_line) {
  // Measures the reply as it stands at each call; the added 1 is the line feed, so 99 bytes of
  // JSON fit a max_line of 100.
  const auto fits = [&] { return json::dump_sorted(reply, false).size() + 1 <= max_line; };
  if (fits() || !reply.is_object()) return reply;
  auto items = reply.find("items");
  if (items == reply.end() || !items->is_array()) return reply;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    auto choice = item.find("choice");
    if (choice == item.end() || !choice->is_object()) continue;
    // Emptied rather than removed, so readers still find an array under "headers". Only this reply
    // changes; the basket keeps its pairs.
    if (auto headers = choice->find("headers"); headers != choice->end())
      *headers = json::Value::array();
  }
  // Adding a key moves the object's members: "items" is looked up again after it.
  reply["truncated"] = true;
  if (!fits()) reply["items"] = json::Value::array();
  return reply;
}

}  // namespace ondrix::basket
