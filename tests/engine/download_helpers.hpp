// Helpers of the engine's tests: the finished files of a download folder, and a manual
// clock moved on whenever a download waits on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "engine/files.hpp"
#include "tests/support/manual_clock.hpp"

namespace ondrix::download {

// The names of a download folder other than the download's side files (".part", state).
inline std::vector<std::string> finished_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(files::kPartSuffix) || name.ends_with(files::kStateSuffix)) continue;
    out.push_back(name);
  }
  return out;
}

// Moves `clock` on whenever something sleeps on it, until `done` is ready: waits take no
// real time. false when it still runs after `clock_limit` of the clock or `real_limit`.
template <class Future>
// `settle`: the clock moves on only once the count of sleepers has held that long, so that
// requests in flight in real time (slow on a loaded machine) end before the waits they race.
bool drive_clock(testing::ManualClock& clock, Future& done, Clock::Duration clock_limit,
                 std::chrono::steady_clock::duration real_limit,
                 std::chrono::steady_clock::duration settle = std::chrono::steady_clock::duration::zero()) {
  const auto began = clock.now();
  const auto real_deadline = std::chrono::steady_clock::now() + real_limit;
  std::size_t seen = 0;
  auto seen_since = std::chrono::steady_clock::now();
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const auto now = std::chrono::steady_clock::now();
    if (clock.now() - began > clock_limit || now > real_deadline) return false;
    const std::size_t sleepers = clock.sleepers();
    if (sleepers != seen) {
      seen = sleepers;
      seen_since = now;
    }
    if (sleepers > 0 && now - seen_since >= settle) {
      clock.advance();
      seen = 0;
    }
  }
  return true;
}

}  // namespace ondrix::download
