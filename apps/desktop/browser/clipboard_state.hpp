// The clipboard watch's last text, shared by type between the watch, the `copy_text`
// command and the start-up that registers it.
//
// Threads: any thread; the lock is held for one copy or exchange only.
#pragma once

#include <mutex>
#include <string>
#include <utility>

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

}  // namespace ondrix::main
