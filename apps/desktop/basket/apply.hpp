// The basket's operations: basket::apply carries out one BasketOp on the shared Basket,
// saves basket.json after every change and sends the whole list to every window as the
// `basket` event; Send hands the items to the batch add in memory.
//
// Replies are JSON objects with sorted keys: {"count","items","ok":true} or
// {"error","ok":false}, the error in the current interface language. The bounds below
// hold for every operation: an add past them ("basket.full", "basket.nameTooLong",
// "basket.tooLarge"), a rename to a longer name, a number whose pattern or names would be
// too long ("basket.patternTooLong", "basket.nameTooLong") are refused.
//
// Threads: any thread, several at once. The basket's lock is held across a change only,
// never across its save, the event or the batch add (Send takes it twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/basket/basket.hpp"
#include "apps/desktop/basket/op.hpp"
#include "apps/desktop/requests/request.hpp"
#include "apps/desktop/manager/events.hpp"
#include "base/json.hpp"

namespace ondrix::basket {

// What the basket keeps at most. It is saved whole after every change and sent whole to
// every window, and whatever speaks as the extension fills it: an operation past a bound
// is refused with its message and changes nothing.
inline constexpr std::size_t kMaxItems = 1'000;
inline constexpr std::size_t kMaxNameBytes = 255;     // a name, as a file name's; numbered ones too
inline constexpr std::size_t kMaxPatternBytes = 255;  // a numbering pattern, trimmed
inline constexpr std::size_t kMaxChoiceBytes =
    128 << 10;  // a choice as compact JSON, its cookies included
inline constexpr std::size_t kMaxPageTextBytes = 4'096;  // a page's address, a page's title
inline constexpr std::size_t kMaxBasketBytes = 4 << 20;  // all the choices and page texts together

// What an operation reaches beyond the basket.
struct Context {
  std::shared_ptr<Basket> basket;
  std::shared_ptr<manager::EventSink> events;  // `basket` to every window; none: not sent
  // The batch add (ipc::add_items over the program's manager); its reply object.
  std::function<json::Value(const ipc::AddRequest&)> add_items;
  // The clock of ids and "added"; none: now_ms.
  std::function<std::uint64_t()> clock;
};

// Trimmed of Unicode white space at both ends, or "video" when nothing is left.
std::string clean_name(std::string_view text);

// Milliseconds since 1970-01-01 UTC; 0 before it.
std::uint64_t now_ms();

json::Value apply(const Context& context, BasketOp op);

// A reply of the socket fitted into `max_line` bytes once written as its line (compact,
// sorted keys, LF included): past it the items lose their header pairs (cookies make
// them long) and the reply says "truncated": true; still past it, "items" is emptied
// and "count" alone tells the list's length. A reply that fits is returned unchanged.
json::Value fit_reply(json::Value reply, std::size_t max_line);

}  // namespace ondrix::basket
