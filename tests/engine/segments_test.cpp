#include "engine/segments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrix::segments {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
using List = std::vector<Segment>;

TEST(PlanBuild, DropsEmptySortsAndStartsIdle) {
  const Plan p = plan(List{{10, 10, 10}, {20, 30, 20}, {0, 10, 5}}, 7);
  EXPECT_EQ(p.segments, (List{{0, 10, 5}, {20, 30, 20}}));
  EXPECT_EQ(p.active, (std::vector<bool>{false, false}));
  EXPECT_EQ(p.min_split, 7u);
  EXPECT_EQ(plan(List{}, 0).min_split, 1u);
  EXPECT_TRUE(plan(List{{0, 0, 0}}, 1).segments.empty());
}

// Workers asking one after another on a fresh 8 MiB download hand out the halves in
// this order; the ninth finds only 1 MiB segments.
TEST(NextWork, SplitsTheBusiestSegmentInHalves) {
  Plan p = plan(List{{0, 8 * MiB, 0}}, MiB);
  const std::pair<std::uint64_t, std::uint64_t> expected[] = {
      {0, 8}, {4, 8}, {6, 8}, {2, 4}, {3, 4}, {7, 8}, {5, 6}, {1, 2},
  };
  for (const auto& [start, end] : expected) {
    const auto i = next_work(p);
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(p.segments[*i].start, start * MiB);
    EXPECT_EQ(p.segments[*i].end, end * MiB);
    EXPECT_EQ(p.segments[*i].pos, start * MiB);
    EXPECT_TRUE(p.active[*i]);
  }
  EXPECT_EQ(next_work(p), std::nullopt);
  EXPECT_EQ(p.segments.size(), p.active.size());
  EXPECT_EQ(sorted(p.segments).size(), 8u);
}

TEST(NextWork, PrefersIdleWorkAndTheLaterOfEquals) {
  Plan p = plan(List{{0, 10, 0}, {10, 20, 10}, {20, 25, 20}}, 1);
  p.active[0] = true;
  // Idle segments 1 (10 left) and 2 (5 left): the bigger one; a split is never chosen
  // while idle work exists, even though segment 0 is busier.
  EXPECT_EQ(next_work(p), 1u);
  EXPECT_EQ(next_work(p), 2u);

  Plan equal = plan(List{{0, 10, 0}, {10, 20, 10}}, 1);
  EXPECT_EQ(next_work(equal), 1u);
  EXPECT_EQ(next_work(equal), 0u);
}

// A split goes to the end the busy segment's request asks for when that lies past the
// half and leaves min_split after it: the request is then read whole.
TEST(NextWork, SplitLeavesTheRequestInFlightWhole) {
  struct Case {
    std::uint64_t reach;
    std::uint64_t split;
  };
  // Segment [0, 100) at 0, min_split 10: the half is 50.
  const Case cases[] = {{0, 50}, {40, 50}, {50, 50}, {60, 60}, {90, 90}, {91, 50}, {100, 50}};
  for (const auto& c : cases) {
    Plan p = plan(List{{0, 100, 0}}, 10);
    p.active[0] = true;
    p.reach[0] = c.reach;
    const auto i = next_work(p);
    ASSERT_TRUE(i.has_value()) << c.reach;
    EXPECT_EQ(p.segments[0].end, c.split) << c.reach;
    EXPECT_EQ(p.segments[*i], (Segment{c.split, 100, c.split})) << c.reach;
    EXPECT_EQ(p.reach.size(), p.segments.size());
  }
}

TEST(NextWork, SplitNeedsTwiceTheMinimum) {
  struct Case {
    std::uint64_t remaining;
    bool splits;
    std::uint64_t kept;  // bytes the busy worker keeps
  };
  const Case cases[] = {{20, true, 10}, {19, false, 0}, {21, true, 10}, {0, false, 0}};
  for (const auto& c : cases) {
    Plan p = plan(List{{100, 100 + c.remaining + 5, 105}}, 10);
    if (c.remaining == 0) p.segments[0].pos = p.segments[0].end;  // finished, still active
    p.active[0] = true;
    const auto i = next_work(p);
    ASSERT_EQ(i.has_value(), c.splits) << c.remaining;
    if (!c.splits) continue;
    EXPECT_EQ(p.segments[0].end, 105 + c.kept);
    EXPECT_EQ(p.segments[*i], (Segment{105 + c.kept, 105 + c.remaining, 105 + c.kept}));
  }
}

TEST(NextWork, NothingWhenEverythingIsFinished) {
  Plan p = plan(List{{0, 10, 10}, {10, 20, 20}}, 1);
  EXPECT_EQ(next_work(p), std::nullopt);
}

TEST(Advance, MovesPosAndEndsTheHoldAtTheEnd) {
  Plan p = plan(List{{0, 100, 0}}, 1);
  ASSERT_EQ(next_work(p), 0u);
  EXPECT_EQ(room(p, 0, 60), 60u);
  EXPECT_FALSE(advance(p, 0, 60));
  EXPECT_EQ(p.segments[0].pos, 60u);
  EXPECT_EQ(room(p, 0, 60), 40u);
  EXPECT_TRUE(advance(p, 0, 40));
  EXPECT_TRUE(finished(p, 0));
  EXPECT_FALSE(p.active[0]);
}

TEST(Advance, TakesOverAnUntouchedNeighbour) {
  Plan p = plan(List{{0, 50, 0}, {50, 100, 50}, {100, 150, 120}}, 1);
  p.active = {true, true, false};  // segment 1 handed out but nothing written yet
  EXPECT_FALSE(advance(p, 0, 50));
  EXPECT_EQ(p.segments[0], (Segment{0, 100, 50}));
  EXPECT_TRUE(p.segments[1].empty());
  EXPECT_FALSE(p.active[1]);
  EXPECT_EQ(room(p, 1, 10), 0u);  // its worker finds no room and moves on
  EXPECT_EQ(sorted(p.segments), (List{{0, 100, 50}, {100, 150, 120}}));
  // Reaching 100: the segment there has been written into, so no takeover.
  EXPECT_TRUE(advance(p, 0, 50));
  EXPECT_EQ(p.segments[0], (Segment{0, 100, 100}));
  EXPECT_FALSE(p.active[0]);
}

TEST(Advance, StopsAtAnEndLoweredBySplit) {
  Plan p = plan(List{{0, 100, 0}}, 1);
  ASSERT_EQ(next_work(p), 0u);
  const std::uint64_t n = room(p, 0, 80);
  ASSERT_EQ(next_work(p), 1u);  // split at 50 while the 80 bytes are written
  EXPECT_TRUE(advance(p, 0, n));
  EXPECT_EQ(p.segments[0], (Segment{0, 50, 50}));
  EXPECT_FALSE(p.active[0]);
  EXPECT_TRUE(p.active[1]);
}

TEST(Sorted, KeepsFinishedDropsEmpty) {
  EXPECT_EQ(sorted(List{{4, 8, 8}, {0, 4, 2}, {8, 8, 8}}), (List{{0, 4, 2}, {4, 8, 8}}));
}

TEST(SegmentJson, ListRoundTripAndStrictReading) {
  json::Value obj = json::Value::object();
  Segment::serialize_list(obj, List{{0, 10, 5}, {10, 18446744073709551615ull, 10}});
  EXPECT_EQ(json::dump_compact(obj),
            R"({"segments":[{"start":0,"end":10,"pos":5},{"start":10,"end":18446744073709551615,"pos":10}]})");
  auto back = Segment::deserialize_list(obj["segments"]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (List{{0, 10, 5}, {10, 18446744073709551615ull, 10}}));

  json::Value empty = json::Value::object();
  Segment::serialize_list(empty, {});
  EXPECT_EQ(json::dump_compact(empty), R"({"segments":[]})");

  const char* bad[] = {R"([{"start":0,"end":1}])", R"([{"start":-1,"end":1,"pos":0}])",
                       R"([{"start":"0","end":1,"pos":0}])", R"([{"start":0.5,"end":1,"pos":0}])",
                       R"({"start":0})", R"([1])"};
  for (const char* text : bad) {
    auto v = json::parse_strict(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_FALSE(Segment::deserialize_list(*v).ok()) << text;
  }
  auto extra = json::parse_strict(R"([{"pos":3,"x":[1],"end":9,"start":2}])");
  ASSERT_TRUE(extra.ok());
  auto read = Segment::deserialize_list(*extra);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (List{{2, 9, 3}}));
}

}  // namespace
}  // namespace ondrix::segments
