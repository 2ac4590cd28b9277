// Shared records that several parts of the program look up by type: the clipboard
// watch's last text and the running site grab's cancel handle.
//
// Threads: any thread; each record holds its lock for one copy or exchange only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/watch.hpp"

namespace ondrix::main {

// The last clipboard text seen, so that the watch does not capture a text the program
// copied itself. Registered with the empty text.
class ClipboardWatch {
 public:
  void set_last(std::string text) {
    std::lock_guard lock(mutex_);
    last_ = std::move(text);
  }
  std::string last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Under one hold of the lock: false when `text` is the last text seen, else it becomes
  // the last one. Two checks under two holds would let a text in between be lost or a
  // text be taken twice.
  bool take_if_new(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (last_ == text) return false;
    last_ = text;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::string last_;
};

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
