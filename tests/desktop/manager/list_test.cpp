/*
 * Checks that the item list's incrementally kept JSON texts match serialisations made from
 * scratch. Each test builds a list from predictable items, changes it through edits, additions and
 * removals, refreshes a kept text and compares it with what serialize_list gives for the same
 * items. Compact and indented texts are refreshed separately, so one may lag behind the other. The
 * last test covers the change feed, which is emptied by taking it and is compared with the event
 * builder's output.
 */
#include "apps/desktop/manager/list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/desktop/manager/events.hpp"

namespace ondrix::manager {
namespace {

using Form = ItemList::Form;

// Both kept texts brought up to date and compared with fresh serialisations.
void expect_fresh(ItemList& list, const std::string& what) {
  list.refresh(Form::Compact);
  list.refresh(Form::Indented);
  EXPECT_EQ(list.text(Form::Compact), serialize_list(list.items(), false)) << what;
  EXPECT_EQ(list.text(Form::Indented), serialize_list(list.items(), true)) << what;
}

// The remainder of id by 4 picks the state, so tests choose a shape by its id: 4 is paused with
// segments, 1 and 5 are queued, 2 and 6 completed, 3 an HLS error. Equal ids give equal items,
// which lets a test rebuild an expected item instead of keeping a copy.
Item sample(std::uint64_t id) {
  Item i;
  i.id = id;
  i.url = "https://example.org/f" + std::to_string(id);
  i.dir = "/home/u/Downloads";
  i.filename = "f" + std::to_string(id) + ".bin";
  i.added = 1000 + id;
  i.max_connections = 8;
  switch (id % 4) {
    case 0:
      i.status = ItemStatus::Paused;
      i.size = 4000;
      i.downloaded = 1500;
      // The positions agree with the downloaded count: 1000 bytes of the first segment plus 2500 -
      // 2000 = 500 of the second make 1500.
      i.segments = {{0, 2000, 1000}, {2000, 4000, 2500}};
      i.resumable = true;
      i.headers = {{"Cookie", "a=1"}};
      break;
    case 1:
      i.status = ItemStatus::Queued;
      break;
    case 2:
      i.status = ItemStatus::Completed;
      i.size = 10;
      i.downloaded = 10;
      i.path = i.dir / i.filename;
      i.scan = Scan{"clean", "No threat"};
      break;
    default:
      i.status = ItemStatus::Error;
      i.error = "the server responded 404";
      i.kind = ItemKind::Hls;
      i.quality = "720p";
      break;
  }
  return i;
}

// The kept text after each step equals a fresh serialisation of the items, byte for byte.
TEST(ItemList, TextFollowsEveryKindOfChange) {
  ItemList list({sample(1), sample(2), sample(3), sample(4), sample(5), sample(6)});
  struct Step {
    std::string what;
    std::function<void(ItemList&)> change;
  };
  // The pointer is dereferenced unchecked, so a step may only name an id that is still in the list
  // when it runs.
  auto at = [](ItemList& l, std::uint64_t id) -> Item& { return *l.edit_id(id); };
  // The steps run in order on one list and build on each other. Moving or dropping one can leave a
  // later step without its item: ids 3, 1 and 5 are removed along the way, and 7 exists only after
  // the step that adds it.
  const std::vector<Step> steps{
      {"nothing", [](ItemList&) {}},
      {"same-length progress", [&](ItemList& l) { at(l, 4).downloaded = 1600; }},
      {"longer progress and speed",
       [&](ItemList& l) {
         Item& i = at(l, 4);
         i.downloaded = 123456789;
         i.speed = 1234.56789;
         i.connections = 8;
         i.parts = std::pair<std::uint64_t, std::uint64_t>{3, 9};
       }},
      {"shorter progress", [&](ItemList& l) { at(l, 4).downloaded = 7; }},
      {"status and error text",
       [&](ItemList& l) {
         Item& i = at(l, 1);
         i.status = ItemStatus::Error;
         i.error = "Could not write: \"disk full\"";
       }},
      {"rename", [&](ItemList& l) { at(l, 2).filename = "renamed-much-longer-name.iso"; }},
      {"two items, one edited twice",
       [&](ItemList& l) {
         // Item 5 is marked, then item 3 before it, then 5 again, so marks arrive out of list
         // order and with a duplicate.
         at(l, 5).status = ItemStatus::Downloading;
         at(l, 3).scan = Scan{"threat", "Eicar"};
         at(l, 5).downloaded = 99;
       }},
      {"edit that changes nothing", [&](ItemList& l) { (void)at(l, 6); }},
      {"invalid UTF-8 name and path",
       [&](ItemList& l) {
         Item& i = at(l, 6);
         // The bytes ff and fe never occur in UTF-8, and c3 below opens a two-byte sequence that
         // "(" cannot complete.
         i.filename = "bad\xff\xfe.bin";
         i.path = std::filesystem::path("/tmp/\xc3(");
       }},
      {"remove in the middle", [](ItemList& l) { (void)l.take(*l.index_of(3)); }},
      {"remove the first, edit one after it",
       [&](ItemList& l) {
         (void)l.take(0);
         // Taking index 0 shifts every later item down by one, so this edit lands on an item whose
         // index has just changed.
         at(l, 6).downloaded = 5;
       }},
      {"edit, then remove the edited one",
       [&](ItemList& l) {
         at(l, 5).filename = "gone";
         (void)l.take(*l.index_of(5));
       }},
      {"add two, edit the first added",
       [&](ItemList& l) {
         l.push_back(sample(7));
         l.push_back(sample(8));
         at(l, 7).status = ItemStatus::Downloading;
       }},
      {"remove the last", [](ItemList& l) { (void)l.take(l.size() - 1); }},
      {"remove all",
       [](ItemList& l) {
         while (l.size() > 0) (void)l.take(0);
       }},
      {"add to an empty list", [](ItemList& l) { l.push_back(sample(9)); }},
  };
  expect_fresh(list, "loaded");
  std::string before = list.text(Form::Compact);
  for (const auto& step : steps) {
    step.change(list);
    expect_fresh(list, step.what);
    // These two names must match the step table exactly; a renamed step would fall into the branch
    // that demands a difference.
    if (step.what == "nothing" || step.what == "edit that changes nothing") {
      EXPECT_EQ(list.text(Form::Compact), before) << step.what;
    } else {
      EXPECT_NE(list.text(Form::Compact), before) << step.what << ": the change shows";
    }
    before = list.text(Form::Compact);
  }
}

TEST(ItemList, EmptyListAndLookups) {
  ItemList list;
  expect_fresh(list, "empty");
  EXPECT_EQ(list.text(Form::Compact), "[]");
  EXPECT_EQ(list.text(Form::Indented), "[]");
  EXPECT_EQ(list.find(1), nullptr);
  EXPECT_EQ(list.edit_id(1), nullptr);
  list.push_back(sample(2));
  list.push_back(sample(3));
  ASSERT_EQ(list.index_of(3), 1u);
  EXPECT_EQ(list.find(2)->filename, "f2.bin");
  EXPECT_FALSE(list.index_of(4));
  const Item taken = list.take(0);
  EXPECT_EQ(taken, sample(2));
  expect_fresh(list, "one taken");
  // With the first of two items gone, the text must hold no leftover separator before the
  // remaining one.
  EXPECT_EQ(list.text(Form::Compact), serialize_list({sample(3)}, false));
}

// Many edits between refreshes, across many items, in any order.
TEST(ItemList, ManyChangesBetweenRefreshes) {
  std::vector<Item> items;
  for (std::uint64_t id = 1; id <= 40; ++id) items.push_back(sample(id));
  ItemList list(items);
  expect_fresh(list, "loaded");
  std::uint64_t next = 41;
  for (std::uint64_t round = 1; round <= 30; ++round) {
    for (std::uint64_t k = 0; k < round % 7 + 1; ++k) {
      // The indices jump back and forth: in round 1, with 40 items, they are 31 and then 48 % 40 =
      // 8.
      const std::size_t i = (round * 31 + k * 17) % list.size();
      Item& item = list.edit(i);
      // Alternating factors vary the number's length: round 1 writes 100003, then 1.
      item.downloaded = round * (k % 2 ? 1 : 100003);
      item.speed = static_cast<double>(round) / 3.0;
    }
    // Six removals against seven additions over 30 rounds keep the list near 40 items, so the
    // modulo never meets an empty list.
    if (round % 5 == 0) (void)list.take((round * 7) % list.size());
    if (round % 4 == 0) list.push_back(sample(next++));
    // The compact text every round, the indented one every third: each form keeps its
    // own marks across refreshes of the other.
    list.refresh(Form::Compact);
    ASSERT_EQ(list.text(Form::Compact), serialize_list(list.items(), false)) << "round " << round;
    if (round % 3 == 0) {
      list.refresh(Form::Indented);
      ASSERT_EQ(list.text(Form::Indented), serialize_list(list.items(), true)) << "round " << round;
    }
  }
}

// The changes since the last take: each changed or added item once, in the list's order,
// with the text a fresh serialisation gives; the ids taken out; nothing when nothing changed.
TEST(ItemList, ChangesCarryOnlyWhatChanged) {
  std::vector<Item> items;
  for (std::uint64_t id = 1; id <= 8; ++id) items.push_back(sample(id));
  ItemList list(items);
  EXPECT_EQ(list.take_changes(), "") << "the loaded items count as sent";
  // Reads the item as it is after the change, so the ids listed as changed must still be present
  // then.
  const auto by_id = [&](std::uint64_t id) { return *list.find(id); };
  struct Case {
    std::string what;
    std::function<void()> change;
    std::vector<std::uint64_t> changed;  // ids, in the list's order
    std::vector<std::uint64_t> removed;
  };
  const std::vector<Case> cases{
      {"one step", [&] { list.edit(2).downloaded = 7; }, {3}, {}},
      {"the same item twice, then one before it",
       [&] {
         // Index 5 holds id 6 and index 0 holds id 1; the expected order is 1, 6 although 6 was
         // edited first.
         list.edit(5).downloaded = 1;
         list.edit(5).downloaded = 2;
         list.edit(0).filename = "first.bin";
       },
       {1, 6},
       {}},
      {"an item added", [&] { list.push_back(sample(9)); }, {9}, {}},
      {"a removal after a change behind it",
       [&] {
         // Index 6 holds id 7. Removing index 1 (id 2) moves it to index 5, and its pending change
         // must move along.
         list.edit(6).downloaded = 3;
         (void)list.take(1);
       },
       {7},
       {2}},
      {"a change, then its removal",
       [&] {
         // An item both changed and removed since the last take is reported only as removed.
         list.edit(0).downloaded = 4;
         (void)list.take(0);
       },
       {},
       {1}},
      {"nothing", [] {}, {}, {}},
  };
  for (const auto& c : cases) {
    c.change();
    std::vector<Item> changed;
    for (const auto id : c.changed) changed.push_back(by_id(id));
    // The event's own builder gives the same text from the items themselves.
    const std::string expected =
        c.changed.empty() && c.removed.empty() ? "" : events::downloads(changed, c.removed);
    EXPECT_EQ(list.take_changes(), expected) << c.what;
    EXPECT_EQ(list.take_changes(), "") << c.what << ": taken once";
    // Taking the changes must not use up the marks that the two kept texts need for their own
    // refresh.
    expect_fresh(list, c.what);
  }
}

}  // namespace
}  // namespace ondrix::manager
