// Arbitrary bytes as settings.json: reading never crashes; a record that reads is written
// (the file's indented form and the page's compact one) and read again to an equal
// record, and the same holds after the cleaning every caller applies, which is stable.
//
// The typed proxy password is read but never written (only its sealed blob is stored),
// so the record that comes back equals the one read with that field left empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/desktop/settings/settings.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ondrix;
using ondrix::fuzz::check;

void round_trip(settings::Settings s) {
  s.proxy.password.reset();
  const std::string pretty = s.serialize_pretty();
  check(text::is_valid_utf8(pretty), "written settings are not UTF-8", pretty);
  auto back = settings::Settings::deserialize(pretty);
  check(back.ok() && *back == s, "written settings do not read back", pretty);
  auto compact = settings::Settings::deserialize(s.serialize());
  check(compact.ok() && *compact == s, "the compact form does not read back", s.serialize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = settings::Settings::deserialize(bytes);
  if (!read) {
    check(!read.error().empty(), "an empty message");
    return 0;
  }
  round_trip(*read);
  const settings::Settings clean = settings::Settings::normalize(*read);
  check(settings::Settings::normalize(clean) == clean, "cleaning is not stable", clean.serialize());
  round_trip(clean);
  return 0;
}
