/*
 * Shares the byte ranges of a download out among workers. plan() builds a sorted list with
 * everything idle, next_work() hands a worker an index, room() and advance() bound and record its
 * writes, and release() gives the segment back. After plan() these functions append segments or
 * empty them in place but never erase or reorder them, so an index a worker holds stays good. The
 * segments, active and reach vectors run in parallel and must grow together.
 */
#include "engine/segments.hpp"

#include <algorithm>
#include <cassert>

namespace ondrix::segments {

void Segment::serialize_list(json::Value& object, const std::vector<Segment>& list) {
  json::Value array = json::Value::array();
  for (const auto& s : list) {
    json::Value item = json::Value::object();
    item["start"] = s.start;
    item["end"] = s.end;
    item["pos"] = s.pos;
    array.push_back(std::move(item));
  }
  object["segments"] = std::move(array);
}

// Checks the shape alone: start <= pos <= end and gaps between segments are not looked at here.
// Errors name the element by its index, such as segments[2].
Result<std::vector<Segment>, std::string> Segment::deserialize_list(const json::Value& list) {
  if (!list.is_array()) return Err{std::string("segments: expected an array")};
  std::vector<Segment> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Value& item = list[i];
    const std::string where = "segments[" + std::to_string(i) + "]";
    if (!item.is_object()) return Err{where + ": expected an object"};
    Segment s;
    json::ObjectReader r(item, where);
    r.required("start", s.start).required("end", s.end).required("pos", s.pos);
    if (!r.ok()) return Err{r.error()};
    out.push_back(s);
  }
  return out;
}

Plan plan(std::vector<Segment> list, std::uint64_t min_split) {
  Plan p;
  // Must come before the flags are sized below, since active and reach are matched to segments by
  // index.
  std::erase_if(list, [](const Segment& s) { return s.empty(); });
  std::stable_sort(list.begin(), list.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  p.segments = std::move(list);
  p.active.assign(p.segments.size(), false);
  p.reach.assign(p.segments.size(), 0);
  p.min_split = min_split == 0 ? 1 : min_split;
  return p;
}

std::optional<std::size_t> next_work(Plan& plan) {
  auto& segs = plan.segments;
  plan.reach.resize(segs.size(), 0);
  std::optional<std::size_t> idle;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (plan.active[i] || segs[i].remaining() == 0) continue;
    if (!idle || segs[i].remaining() >= segs[*idle].remaining()) idle = i;
  }
  if (idle) {
    plan.active[*idle] = true;
    return idle;
  }

  std::optional<std::size_t> busiest;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!plan.active[i]) continue;
    if (!busiest || segs[i].remaining() >= segs[*busiest].remaining()) busiest = i;
  }
  if (!busiest) return std::nullopt;
  Segment& victim = segs[*busiest];
  const std::uint64_t r = victim.remaining();
  // Written as r / 2 < min_split so that 2 * min_split cannot overflow.
  if (r / 2 < plan.min_split) return std::nullopt;
  // With r / 2 >= min_split >= 1, mid lies strictly between pos and end, so neither side comes out
  // empty. Example: pos 100, end 1100 gives r 1000 and mid 600; with reach 800 and min_split 100,
  // 300 bytes remain past the reach, so the cut moves to 800.
  std::uint64_t mid = victim.pos + r / 2;
  const std::uint64_t old_end = victim.end;
  if (const std::uint64_t reach = plan.reach[*busiest]; reach > mid && reach < old_end &&
                                                       old_end - reach >= plan.min_split)
    mid = reach;
  victim.end = mid;
  // The push may reallocate the vector, so the victim reference must not be used after it.
  segs.push_back(Segment{mid, old_end, mid});
  plan.active.push_back(true);
  plan.reach.push_back(0);
  return segs.size() - 1;
}

// Works on a copy, as sorting a live plan in place would change what the workers' indices point
// to.
std::vector<Segment> sorted(const std::vector<Segment>& list) {
  std::vector<Segment> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    if (!s.empty()) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return out;
}

// The answer holds only until the plan changes: a later next_work() can lower this segment's end,
// so advance() checks the bound again.
std::uint64_t room(const Plan& plan, std::size_t index, std::uint64_t wanted) {
  assert(index < plan.segments.size());
  return std::min(wanted, plan.segments[index].remaining());
}

bool advance(Plan& plan, std::size_t index, std::uint64_t written) {
  assert(index < plan.segments.size());
  Segment& s = plan.segments[index];
  const std::uint64_t next = s.pos + written;
  // The end may have moved down since the bytes were asked for. Example: pos 90, end 100, written
  // 20 leaves pos at 100, and the surplus is not counted.
  if (next > s.end) {
    s.pos = std::max(s.pos, s.end);
    plan.active[index] = false;
    return true;
  }
  if (next < s.end) {
    s.pos = next;
    return false;
  }
  s.pos = s.end;
  for (std::size_t j = 0; j < plan.segments.size(); ++j) {
    Segment& other = plan.segments[j];
    if (j == index || other.empty() || other.start != s.end) continue;
    // A follower that already has bytes of its own is left to its holder, and this segment ends
    // here.
    if (other.pos != other.start) break;
    // Example: [0,100) takes over [100,200) and becomes [0,200) with pos 100, while the other
    // shrinks to [100,100). If that one had a worker, its next write lands past the end and
    // advance() returns true to it.
    s.end = other.end;
    other.end = other.start;
    plan.active[j] = false;
    return false;
  }
  plan.active[index] = false;
  return true;
}

// Leaves pos as it is, so next_work() can hand out the remaining bytes again.
void release(Plan& plan, std::size_t index) {
  assert(index < plan.segments.size());
  plan.active[index] = false;
}

bool finished(const Plan& plan, std::size_t index) {
  assert(index < plan.segments.size());
  return plan.segments[index].finished();
}

}  // namespace ondrix::segments
