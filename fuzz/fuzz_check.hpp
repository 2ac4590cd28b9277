// What every target reports when a property fails: the property and the input's detail
// on stderr, then a trap, which libFuzzer records as a crash with its input.
#pragma once

#include <cstdio>
#include <string_view>

namespace ondrix::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

}  // namespace ondrix::fuzz
