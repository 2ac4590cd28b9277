// The segment plan of one segmented download: byte ranges handed out to the workers,
// split and taken over so that every connection stays busy.
//
// Threads: a Plan has no lock of its own; it lives behind the mutex of the download's
// shared record and every operation below runs with that mutex held. An index outside
// the plan is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::segments {

// One byte range [start, end) of the resource; bytes [start, pos) are on disk.
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t pos = 0;

  bool empty() const { return end <= start; }
  bool finished() const { return pos >= end; }
  std::uint64_t remaining() const { return pos >= end ? 0 : end - pos; }

  friend bool operator==(const Segment&, const Segment&) = default;

  // Sets key "segments" of `object` to the list: [{"start":..,"end":..,"pos":..}, ...].
  static void serialize_list(json::Value& object, const std::vector<Segment>& list);
  // Reads such a list (keys in any order, unknown keys skipped, all three required).
  static Result<std::vector<Segment>, std::string> deserialize_list(const json::Value& list);
};

struct Plan {
  std::vector<Segment> segments;
  std::vector<bool> active;  // one flag per segment, same index
  // Per segment, the end of the range its current request asks for (0: open-ended or
  // none). A split at or past it leaves that request whole, and so its connection kept.
  std::vector<std::uint64_t> reach;
  std::uint64_t min_split = 1;
};

// Drops empty segments, sorts the rest by start (stable), all idle; min_split 0 -> 1.
Plan plan(std::vector<Segment> list, std::uint64_t min_split);

// The idle unfinished segment with most remaining (the latest among equals), else the
// second half of the busiest active segment when at least 2 * min_split remain there
// (split at its reach instead when that lies past the half and leaves min_split after it).
// The returned segment is marked active.
std::optional<std::size_t> next_work(Plan& plan);

// Non-empty segments (finished ones included) sorted by start.
std::vector<Segment> sorted(const std::vector<Segment>& list);

// min(wanted, end - pos), 0 when end < pos.
std::uint64_t room(const Plan& plan, std::size_t index, std::uint64_t wanted);

// Records `written` bytes at pos of segment `index`; returns true when the worker's
// hold on the segment has ended (the segment is then idle). Reaching end exactly takes
// over the untouched segment that starts there, if any.
bool advance(Plan& plan, std::size_t index, std::uint64_t written);

void release(Plan& plan, std::size_t index);

bool finished(const Plan& plan, std::size_t index);

}  // namespace ondrix::segments
