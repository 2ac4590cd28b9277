#include "apps/desktop/manager_list.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace ondrix::manager {

namespace {

// How each form joins the items' texts, as the whole list's dump writes them.
struct Layout {
  std::string_view open, separator, close;
};
constexpr std::array<Layout, 2> kLayouts{Layout{"[", ",", "]"}, Layout{"[\n  ", ",\n  ", "\n]"}};

// One item's text as it stands inside the list's text of form `f`. Inside the indented
// list every line after the first is indented once more; JSON strings hold no raw line
// breaks, so every '\n' starts such a line.
std::string item_text(const Item& item, std::size_t f) {
  if (f == 0) return json::dump_compact(item.serialize());
  const std::string alone = json::dump_pretty(item.serialize());
  std::string out;
  out.reserve(alone.size() + alone.size() / 8);
  for (const char c : alone) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

ItemList::ItemList(std::vector<Item> items) {
  entries_.reserve(items.size());
  for (auto& item : items) entries_.emplace_back(std::move(item));
  for (std::size_t f = 0; f < kForms; ++f) mark_all(f);
}

std::optional<std::size_t> ItemList::index_of(std::uint64_t id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].item.id == id) return i;
  return std::nullopt;
}

const Item* ItemList::find(std::uint64_t id) const {
  const auto i = index_of(id);
  return i ? &entries_[*i].item : nullptr;
}

void ItemList::mark(std::size_t i) {
  for (std::size_t f = 0; f < kForms; ++f) {
    Slice& s = entries_[i].slices[f];
    if (s.stale) continue;
    s.stale = true;
    kept_[f].stale.push_back(i);
  }
}

void ItemList::mark_all(std::size_t f) {
  Kept& k = kept_[f];
  k.stale.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].slices[f].stale = true;
    k.stale.push_back(i);
  }
  k.restructured = true;
}

Item& ItemList::edit(std::size_t i) {
  mark(i);
  return entries_[i].item;
}

Item* ItemList::edit_id(std::uint64_t id) {
  const auto i = index_of(id);
  return i ? &edit(*i) : nullptr;
}

void ItemList::push_back(Item item) {
  entries_.emplace_back(std::move(item));
  for (auto& k : kept_) {
    k.stale.push_back(entries_.size() - 1);
    k.restructured = true;
  }
}

Item ItemList::take(std::size_t i) {
  Item out = std::move(entries_[i].item);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  for (auto& k : kept_) {
    std::erase(k.stale, i);
    for (auto& s : k.stale)
      if (s > i) --s;
    k.restructured = true;
  }
  return out;
}

std::vector<Item> ItemList::items() const {
  std::vector<Item> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.item);
  return out;
}

void ItemList::refresh(Form form) {
  const std::size_t f = index(form);
  Kept& k = kept_[f];
  if (k.stale.empty() && !k.restructured) return;
  std::sort(k.stale.begin(), k.stale.end());
  std::vector<std::string> fresh;
  fresh.reserve(k.stale.size());
  for (const auto i : k.stale) fresh.push_back(item_text(entries_[i].item, f));

  bool in_place = !k.restructured;
  for (std::size_t n = 0; in_place && n < k.stale.size(); ++n) {
    const Slice& s = entries_[k.stale[n]].slices[f];
    in_place = s.placed && s.length == fresh[n].size();
  }
  if (in_place) {
    for (std::size_t n = 0; n < k.stale.size(); ++n) {
      Slice& s = entries_[k.stale[n]].slices[f];
      k.text.replace(s.offset, s.length, fresh[n]);
      s.stale = false;
    }
    k.stale.clear();
    return;
  }
  try {
    rebuild(f, fresh);
  } catch (...) {
    // The slices may be half updated: everything is rebuilt next time.
    mark_all(f);
    throw;
  }
}

// One pass over the list: unchanged items are copied from the current text, the stale
// ones take their fresh texts (`fresh` follows the sorted stale indices).
void ItemList::rebuild(std::size_t f, const std::vector<std::string>& fresh) {
  Kept& k = kept_[f];
  const Layout& layout = kLayouts[f];
  std::string& out = k.spare;
  out.clear();
  if (entries_.empty()) {
    out = "[]";
  } else {
    std::size_t bytes = layout.open.size() + layout.close.size() + (entries_.size() - 1) * layout.separator.size();
    for (std::size_t i = 0, n = 0; i < entries_.size(); ++i)
      bytes += n < k.stale.size() && k.stale[n] == i ? fresh[n++].size() : entries_[i].slices[f].length;
    out.reserve(bytes);
    out += layout.open;
    for (std::size_t i = 0, n = 0; i < entries_.size(); ++i) {
      Slice& s = entries_[i].slices[f];
      if (i > 0) out += layout.separator;
      const std::size_t offset = out.size();
      if (n < k.stale.size() && k.stale[n] == i) {
        out += fresh[n++];
      } else {
        out.append(k.text, s.offset, s.length);
      }
      s.offset = offset;
      s.length = out.size() - offset;
      s.placed = true;
      s.stale = false;
    }
    out += layout.close;
  }
  std::swap(k.text, out);
  k.stale.clear();
  k.restructured = false;
}

}  // namespace ondrix::manager
