// Parse arbitrary bytes as MP4 boxes and check the round trip: what parses serialises to
// exactly box_size bytes, parses again to the same tree and serialises to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "media/mux.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrix::mux;
  auto first = parse_boxes(std::span(data, size));
  if (!first) return 0;
  std::vector<std::uint8_t> bytes;
  for (const Mp4Box& b : *first) {
    const auto s = serialize_box(b);
    if (s.size() != box_size(b)) broken("serialised size differs from box_size");
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  if (bytes.size() != boxes_size(*first)) broken("boxes_size differs from the bytes written");
  auto second = parse_boxes(bytes);
  if (!second) broken("serialised boxes do not parse");
  if (*second != *first) broken("tree changed by a round trip");
  std::vector<std::uint8_t> again;
  for (const Mp4Box& b : *second) {
    const auto s = serialize_box(b);
    again.insert(again.end(), s.begin(), s.end());
  }
  if (again != bytes) broken("serialisation is not stable");
  return 0;
}
