// The strict JSON reader over arbitrary bytes (deep nesting, repeated keys, invalid UTF-8,
// huge numbers): it returns a value or a one-line message, never throws, stays within
// libFuzzer's -malloc_limit_mb and never accepts a nesting past json::kMaxDepth. A value read is valid text once written, and the written
// text reads back to the same value; the array splitter cuts the same elements a full
// read finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// The nesting of a value, counted without recursion.
std::size_t depth(const ondrix::json::Value& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const ondrix::json::Value*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrix;
  using ondrix::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parts = json::split_array(text);
  auto value = json::parse_strict(text);
  if (!value) {
    check(!value.error().empty() && value.error().find('\n') == std::string::npos, "an empty or multi-line message",
          value.error());
    return 0;
  }
  check(text::is_valid_utf8(text), "invalid UTF-8 was accepted");
  check(depth(*value) <= json::kMaxDepth, "a value nested past the limit was accepted");
  const std::string compact = json::dump_compact(*value);
  check(text::is_valid_utf8(compact), "a written value is not UTF-8", compact);
  auto again = json::parse_strict(compact);
  check(again.ok(), "a written value does not read", compact);
  check(json::dump_compact(*again) == compact, "a written value changed on a second round", compact);
  const std::string pretty = json::dump_pretty(*value);
  auto from_pretty = json::parse_strict(pretty);
  check(from_pretty.ok() && json::dump_compact(*from_pretty) == compact, "the indented form reads otherwise", pretty);
  (void)json::dump_sorted(*value, false);
  if (value->is_array()) {
    check(parts.is_array && parts.whole, "an array the splitter does not see whole", text);
    check(parts.elements.size() == value->size(), "the splitter cut another count of elements", text);
    for (std::size_t i = 0; i < parts.elements.size(); ++i) {
      auto element = json::parse_strict(parts.elements[i]);
      check(element.ok() && *element == (*value)[i], "a split element reads otherwise", parts.elements[i]);
    }
  }
  return 0;
}
