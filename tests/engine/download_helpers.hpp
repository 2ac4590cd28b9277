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
bool drive_clock(testing::ManualClock& clock, Future& done, Clock::Duration clock_limit,
                 std::chrono::steady_clock::duration real_limit) {
  const auto began = clock.now();
  const auto real_deadline = std::chrono::steady_clock::now() + real_limit;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.now() - began > clock_limit || std::chrono::steady_clock::now() > real_deadline) return false;
    if (clock.sleepers() > 0) clock.advance();
  }
  return true;
}

}  // namespace ondrix::download
