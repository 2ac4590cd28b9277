// The running site grab's cancel handle, shared by type between `grab_site`,
// `grab_cancel` and the start-up that registers it.
//
// Threads: any thread; the lock is held for one exchange only, never across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/watch.hpp"

namespace ondrix::main {

// The running grab's cancel sender; none at start.
class Grab {
 public:
  // A starting grab puts its sender here; an older grab still running is told to stop.
  void start(runtime::WatchSender<bool> cancel) {
    std::optional<runtime::WatchSender<bool>> older;
    {
      std::lock_guard lock(mutex_);
      older = std::exchange(cancel_, std::move(cancel));
    }
    if (older) older->send(true);
  }
  // Takes the sender out and sends true on it; false when no grab was registered.
  bool cancel() {
    std::lock_guard lock(mutex_);
    std::optional<runtime::WatchSender<bool>> taken = std::exchange(cancel_, std::nullopt);
    if (!taken) return false;
    taken->send(true);
    return true;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return cancel_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<runtime::WatchSender<bool>> cancel_;
};

}  // namespace ondrix::main
