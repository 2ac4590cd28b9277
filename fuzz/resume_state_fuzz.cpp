// Arbitrary bytes as a resume state file: reading never crashes, soundness and the
// resume decision are total functions of what was read, and what reads is written back
// in a form that reads to the same state and is written to the same bytes again.
//
// The input's own bytes come back only when they are already in the written form: the
// reader takes keys in any order, white space and unknown keys, which the writer drops.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/state.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrix;
  using ondrix::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = state::parse(text);
  if (!state) return 0;
  const bool sound = state::sound(*state);
  check(state::resumable_with(*state, state->validator) == sound, "resumable against its own validator differs from sound");
  state::Validator other = state->validator;
  other.size += 1;
  check(!state::resumable_with(*state, other), "resumable against another size");
  if (sound) {
    std::uint64_t covered = 0;
    for (const auto& s : state->segments) covered += s.end - s.start;
    check(covered == state->validator.size, "a sound state that does not cover the size");
  }
  const std::string written = state::serialize(*state);
  const auto again = state::parse(written);
  check(again && *again == *state, "a written state does not read back", written);
  check(state::serialize(*again) == written, "a written state is not written to the same bytes", written);
  if (text == written) check(state::serialize(*again) == text, "a state in written form changed");
  return 0;
}
