// The Manager's download list: the items in their order, each with its JSON texts kept,
// and the two texts of the whole list kept beside them: the compact one (the `downloads`
// event) and the indented one (downloads.json).
//
// Every change of an item goes through edit(), push_back() or take(), which mark what has
// to be rebuilt; refresh() serialises only the marked items again and puts their texts
// into the list's text: in place when no item came or went and only a few changed (a
// text of another length moves the bytes after it), else in one copy of the list's
// text. An event or a save thus costs one serialisation per changed item plus at most
// one copy of bytes, never a serialisation of the whole list; a download at the end of
// the list (the newest, usually the running ones) moves next to nothing.
//
// text(form) equals serialize_list(items(), form == Form::Indented) right after
// refresh(form).
//
// Beside the texts, the list keeps what changed since the last take_changes(): the items
// changed or added and the ids taken out, so that the `downloads` event carries only them.
//
// Threads: not synchronised. The items and the marks are read and changed under one lock
// of the owner; refresh(form) needs that lock and a second one of that form, which alone
// guards reading text(form) (nothing but refresh(form) writes it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/manager/item.hpp"

namespace ondrix::manager {

class ItemList {
 public:
  enum class Form { Compact, Indented };

  ItemList() = default;
  explicit ItemList(std::vector<Item> items);

  std::size_t size() const { return items_.size(); }
  const Item& operator[](std::size_t i) const { return items_[i]; }
  std::optional<std::size_t> index_of(std::uint64_t id) const;
  const Item* find(std::uint64_t id) const;

  // The item at `i` for a change; its texts are rebuilt by the next refreshes.
  Item& edit(std::size_t i);
  // The listed item `id` for a change (null when not listed).
  Item* edit_id(std::uint64_t id);
  void push_back(Item item);
  // Takes the item at `i` out of the list.
  Item take(std::size_t i);

  // A copy of the items in their order.
  std::vector<Item> items() const;

  // Brings text(form) up to date with the items.
  void refresh(Form form);
  const std::string& text(Form form) const { return kept_[index(form)].text; }

  // The changes since the last call as the `downloads` event's payload (see events.hpp),
  // or an empty text when nothing changed; each changed item's text is its compact one,
  // copied, not serialised again. Needs the compact form's lock, like refresh(Compact).
  std::string take_changes();

 private:
  static constexpr std::size_t kForms = 2;
  // More changed items than this in one refresh: one copy of the whole text instead of
  // moving the bytes after each of them.
  static constexpr std::size_t kMovesInPlace = 4;
  static std::size_t index(Form form) { return form == Form::Compact ? 0 : 1; }

  // Where an item's text lies in the list's text of one form.
  struct Slice {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool placed = false;
    bool stale = true;
  };
  // One form's text of the list and what of it is out of date.
  struct Kept {
    std::vector<Slice> slices;       // one per item, in the items' order
    std::vector<std::size_t> stale;  // indices of the stale entries, each once
    bool restructured = true;        // an item came or went: the texts after it moved
    std::string text = "[]";
    std::string spare;               // the buffer of the next rebuild, reused
  };

  void mark(std::size_t i);
  void mark_all(std::size_t f);
  void place(std::size_t f, const std::vector<std::string>& fresh);
  void rebuild(std::size_t f, const std::vector<std::string>& fresh);

  std::vector<Item> items_;
  std::array<Kept, kForms> kept_{};
  // Since the last take_changes(): per item whether it changed, the indices of those that
  // did (each once) and the ids taken out.
  std::vector<char> unsent_;
  std::vector<std::size_t> unsent_at_;
  std::vector<std::uint64_t> removed_;
};

}  // namespace ondrix::manager
