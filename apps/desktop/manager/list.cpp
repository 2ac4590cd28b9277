#include "apps/desktop/manager/list.hpp"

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

// The loaded items count as sent: a window reads the whole list once, with `list`.
ItemList::ItemList(std::vector<Item> items) : items_(std::move(items)), unsent_(items_.size(), 0) {
  for (std::size_t f = 0; f < kForms; ++f) mark_all(f);
}

std::optional<std::size_t> ItemList::index_of(std::uint64_t id) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].id == id) return i;
  return std::nullopt;
}

const Item* ItemList::find(std::uint64_t id) const {
  const auto i = index_of(id);
  return i ? &items_[*i] : nullptr;
}

void ItemList::mark(std::size_t i) {
  if (!unsent_[i]) {
    unsent_[i] = 1;
    unsent_at_.push_back(i);
  }
  for (auto& k : kept_) {
    Slice& s = k.slices[i];
    if (s.stale) continue;
    s.stale = true;
    k.stale.push_back(i);
  }
}

void ItemList::mark_all(std::size_t f) {
  Kept& k = kept_[f];
  k.slices.assign(items_.size(), Slice{});
  k.stale.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) k.stale.push_back(i);
  k.restructured = true;
}

Item& ItemList::edit(std::size_t i) {
  mark(i);
  return items_[i];
}

Item* ItemList::edit_id(std::uint64_t id) {
  const auto i = index_of(id);
  return i ? &edit(*i) : nullptr;
}

void ItemList::push_back(Item item) {
  items_.push_back(std::move(item));
  unsent_.push_back(1);
  unsent_at_.push_back(items_.size() - 1);
  for (auto& k : kept_) {
    k.slices.emplace_back();
    k.stale.push_back(items_.size() - 1);
    k.restructured = true;
  }
}

Item ItemList::take(std::size_t i) {
  Item out = std::move(items_[i]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  unsent_.erase(unsent_.begin() + static_cast<std::ptrdiff_t>(i));
  std::erase(unsent_at_, i);
  for (auto& u : unsent_at_)
    if (u > i) --u;
  removed_.push_back(out.id);
  for (auto& k : kept_) {
    k.slices.erase(k.slices.begin() + static_cast<std::ptrdiff_t>(i));
    std::erase(k.stale, i);
    for (auto& s : k.stale)
      if (s > i) --s;
    k.restructured = true;
  }
  return out;
}

std::vector<Item> ItemList::items() const { return items_; }

std::string ItemList::take_changes() {
  if (unsent_at_.empty() && removed_.empty()) return {};
  refresh(Form::Compact);
  const Kept& k = kept_[index(Form::Compact)];
  // In the list's order, so that a window appending the ids it does not know yet keeps it.
  std::sort(unsent_at_.begin(), unsent_at_.end());
  std::size_t bytes = 32 + removed_.size() * 17;
  for (const auto i : unsent_at_) bytes += k.slices[i].length + 1;
  std::string out;
  out.reserve(bytes);
  out += "{\"changed\":[";
  for (std::size_t n = 0; n < unsent_at_.size(); ++n) {
    const Slice& s = k.slices[unsent_at_[n]];
    if (n > 0) out += ',';
    out.append(k.text, s.offset, s.length);
    unsent_[unsent_at_[n]] = 0;
  }
  out += "],\"removed\":[";
  for (std::size_t n = 0; n < removed_.size(); ++n) {
    if (n > 0) out += ',';
    out += std::to_string(removed_[n]);
  }
  out += "]}";
  unsent_at_.clear();
  removed_.clear();
  return out;
}

void ItemList::refresh(Form form) {
  const std::size_t f = index(form);
  Kept& k = kept_[f];
  if (k.stale.empty() && !k.restructured) return;
  std::sort(k.stale.begin(), k.stale.end());
  std::vector<std::string> fresh;
  fresh.reserve(k.stale.size());
  for (const auto i : k.stale) fresh.push_back(item_text(items_[i], f));

  bool in_place = !k.restructured;
  bool same_lengths = true;
  for (std::size_t n = 0; in_place && n < k.stale.size(); ++n) {
    const Slice& s = k.slices[k.stale[n]];
    in_place = s.placed;
    same_lengths = same_lengths && s.length == fresh[n].size();
  }
  in_place = in_place && (same_lengths || k.stale.size() <= kMovesInPlace);
  try {
    if (in_place) {
      place(f, fresh);
    } else {
      rebuild(f, fresh);
    }
  } catch (...) {
    // The slices may be half updated: everything is rebuilt next time.
    mark_all(f);
    throw;
  }
}

// The fresh texts put over the old ones, from the last to the first (so each one's
// offset still holds when it is written), then the offsets after them moved by the
// change in length before them.
void ItemList::place(std::size_t f, const std::vector<std::string>& fresh) {
  Kept& k = kept_[f];
  std::vector<std::ptrdiff_t> grown(k.stale.size(), 0);
  bool moved = false;
  for (std::size_t n = k.stale.size(); n-- > 0;) {
    Slice& s = k.slices[k.stale[n]];
    k.text.replace(s.offset, s.length, fresh[n]);
    grown[n] = static_cast<std::ptrdiff_t>(fresh[n].size()) - static_cast<std::ptrdiff_t>(s.length);
    moved = moved || grown[n] != 0;
    s.length = fresh[n].size();
    s.stale = false;
  }
  if (moved) {
    std::ptrdiff_t shift = 0;
    for (std::size_t i = k.stale.front(), n = 0; i < k.slices.size(); ++i) {
      k.slices[i].offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(k.slices[i].offset) + shift);
      if (n < k.stale.size() && k.stale[n] == i) shift += grown[n++];
    }
  }
  k.stale.clear();
}

// One pass over the list: unchanged items are copied from the current text, the stale
// ones take their fresh texts (`fresh` follows the sorted stale indices).
void ItemList::rebuild(std::size_t f, const std::vector<std::string>& fresh) {
  Kept& k = kept_[f];
  const Layout& layout = kLayouts[f];
  std::string& out = k.spare;
  out.clear();
  if (items_.empty()) {
    out = "[]";
  } else {
    std::size_t bytes = layout.open.size() + layout.close.size() + (items_.size() - 1) * layout.separator.size();
    for (std::size_t i = 0, n = 0; i < items_.size(); ++i)
      bytes += n < k.stale.size() && k.stale[n] == i ? fresh[n++].size() : k.slices[i].length;
    // Room for texts that grow in place later.
    out.reserve(bytes + bytes / 16);
    out += layout.open;
    for (std::size_t i = 0, n = 0; i < items_.size(); ++i) {
      Slice& s = k.slices[i];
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
