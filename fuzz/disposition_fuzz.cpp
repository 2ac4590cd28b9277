// The Content-Disposition name reader over arbitrary values. No exception may escape, and
// what it reads follows from the parameters alone:
// - a parameter that names nothing, added at the end, changes no answer;
// - a filename* built from any bytes (every byte percent-encoded) reads back as those
//   bytes (made UTF-8), wherever it stands before or after a filename, and the first
//   filename* wins over anything that follows;
// - a filename of plain text (no ';', no quote at its ends, nothing to trim) reads back
//   exactly, quoted or not, and the last filename wins;
// - a value of UTF-8 gives a name of UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "engine/disposition.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ondrix;
using download::name_from_disposition;
using ondrix::fuzz::check;

std::string encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void as_value(std::string_view value) {
  const auto name = name_from_disposition(value);
  check(name_from_disposition(std::string(value) + "; x-other=1") == name, "a parameter naming nothing changed the name",
        value);
  if (name && text::is_valid_utf8(value)) check(text::is_valid_utf8(*name), "a UTF-8 value gave a name that is not", value);
}

void as_name(std::string_view bytes) {
  const std::string expected = text::decode_lossy(bytes);
  const std::string star = "filename*=UTF-8''" + encoded(bytes);
  for (const std::string& value : {"attachment; " + star, "attachment; filename=\"x.bin\"; " + star,
                                   "attachment;" + star + "; filename=\"x.bin\"; filename*=UTF-8''other"}) {
    check(name_from_disposition(value) == expected, "a filename* did not read back", value);
  }
  // The first filename* holds, whatever text follows it.
  check(name_from_disposition("inline; " + star + "; " + std::string(bytes)) == expected,
        "text after a filename* changed the name", bytes);

  // A quote or a backslash inside a quoted name is an escape's business.
  const bool plain = !bytes.empty() && bytes.find_first_of(";\"\\") == std::string_view::npos &&
                     text::trim(bytes) == bytes;
  if (!plain) return;
  for (const std::string& value : {"attachment; filename=\"" + std::string(bytes) + "\"",
                                   "attachment;filename=" + std::string(bytes), "FILENAME = " + std::string(bytes),
                                   "attachment; filename=first.bin; filename=" + std::string(bytes)}) {
    check(name_from_disposition(value) == bytes, "a plain filename did not read back", value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  as_value(bytes);
  as_name(bytes);
  return 0;
}
