// mux::merge on the runtime's blocking pool: the awaiting task resumes on its own
// executor when the merge has ended. A merge cannot be cancelled once started (it owns its
// three files until it returns), so a stop waits for it.
#pragma once

#include <filesystem>

#include "media/mux.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::mux {

inline asio::awaitable<Result<void, Error>> merge_on(asio::thread_pool& pool, std::filesystem::path video,
                                                     std::filesystem::path audio, std::filesystem::path output) {
  // Not a coroutine itself: the callable goes straight into run_blocking's frame.
  return runtime::run_blocking(pool, [video = std::move(video), audio = std::move(audio),
                                      output = std::move(output)] { return merge(video, audio, output); });
}

}  // namespace ondrix::mux
