// Arbitrary bytes as downloads.json: reading never crashes; a list that reads is written
// (indented, as the file, and compact, as the page gets it) and read again to an equal
// list; the record-by-record reader keeps the same records and calls that text whole,
// and every record it keeps from any text round-trips the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/manager/item.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ondrix;
using ondrix::fuzz::check;

void round_trip(const std::vector<manager::Item>& items) {
  for (bool indented : {true, false}) {
    const std::string written = manager::serialize_list(items, indented);
    check(text::is_valid_utf8(written), "a written list is not UTF-8", written);
    auto back = manager::read_list(written);
    check(back.ok() && *back == items, "a written list does not read back", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto partial = manager::read_list_partial(bytes);
  round_trip(partial.items);
  auto read = manager::read_list(bytes);
  if (!read) {
    check(!read.error().empty(), "an empty message");
    check(!partial.whole, "a refused list read whole record by record");
    return 0;
  }
  check(partial.whole && partial.items == *read, "the two readers disagree on a list that reads");
  round_trip(*read);
  return 0;
}
