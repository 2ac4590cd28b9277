// The socket's line cutting over arbitrary bytes arriving in arbitrary pieces. The first
// byte picks the line cap, the second the piece sizes; the rest is the stream. However
// the stream is cut into reads, the lines handed out, the refusal of a line past the cap
// and whether an unfinished line is held are those of the whole stream cut at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/ipc/lines.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ondrix;
using ipc::LineReader;
using ondrix::fuzz::check;

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
  bool inside_line = false;
};

// The stream cut at once, the plain way.
Outcome reference(std::string_view stream, std::size_t cap) {
  Outcome out;
  std::size_t at = 0;
  for (;;) {
    const std::string_view window = stream.substr(at, cap);
    if (const auto lf = window.find('\n'); lf != std::string_view::npos) {
      out.lines.push_back(text::decode_lossy(window.substr(0, lf)));
      at += lf + 1;
      continue;
    }
    if (stream.size() - at >= cap) {
      out.too_long = true;
    } else {
      out.inside_line = at < stream.size();
    }
    return out;
  }
}

Outcome pieces(std::string_view stream, std::size_t cap, std::uint32_t seed) {
  Outcome out;
  LineReader reader(cap);
  std::size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t n = 1 + (seed >> 24) % 23;
    reader.append(stream.substr(at, n));
    at += n;
    for (;;) {
      LineReader::Next next = reader.next();
      if (next.kind == LineReader::Kind::line) {
        check(text::is_valid_utf8(next.text), "a line that is not UTF-8", next.text);
        out.lines.push_back(std::move(next.text));
        continue;
      }
      if (next.kind == LineReader::Kind::too_long) {
        out.too_long = true;
        return out;  // the connection ends here
      }
      break;
    }
  }
  out.inside_line = reader.inside_line();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = data[0] == 0xFF ? ipc::kMaxLineBytes : 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Outcome want = reference(stream, cap);
  for (std::uint32_t seed : {std::uint32_t{data[1]}, std::uint32_t{data[1]} * 7919u + 1u}) {
    const Outcome got = pieces(stream, cap, seed);
    check(got.lines == want.lines, "the lines depend on how the bytes arrived", stream);
    check(got.too_long == want.too_long, "the refusal depends on how the bytes arrived", stream);
    check(got.inside_line == want.inside_line, "the held line depends on how the bytes arrived", stream);
  }
  return 0;
}
