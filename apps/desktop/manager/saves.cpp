#include "apps/desktop/manager/saves.hpp"

#include <utility>

namespace ondrix::manager {

SaveCoalescer::SaveCoalescer(asio::thread_pool& pool, std::function<bool()> write, Hooks hooks)
    : pool_(pool), write_(std::move(write)), hooks_(std::move(hooks)) {}

void SaveCoalescer::ask(std::shared_ptr<const void> owner) {
  std::lock_guard lock(mutex_);
  ++asked_;
  // A running writer takes this ask on its next round; a posted one has not copied yet.
  if (running_ || posted_) return;
  posted_ = true;
  if (hooks_.task_started) hooks_.task_started();
  asio::post(pool_, [this, owner = std::move(owner)] {
    std::unique_lock held(mutex_);
    posted_ = false;
    // A caller of flush() took over meanwhile and covers every ask so far.
    if (!running_ && saved_ < asked_) write_rounds(held);
    held.unlock();
    if (hooks_.task_ended) hooks_.task_ended();
  });
}

void SaveCoalescer::flush() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !running_; });
  write_rounds(lock);
}

void SaveCoalescer::ask_and_flush() {
  {
    std::lock_guard lock(mutex_);
    ++asked_;
  }
  flush();
}

bool SaveCoalescer::idle() const {
  std::lock_guard lock(mutex_);
  return !running_ && !posted_;
}

bool SaveCoalescer::pending() const {
  std::lock_guard lock(mutex_);
  return saved_ < asked_;
}

void SaveCoalescer::write_rounds(std::unique_lock<std::mutex>& lock) {
  running_ = true;
  while (saved_ < asked_) {
    // Every ask so far changed the list before the write below copies it.
    const std::uint64_t covered = asked_;
    lock.unlock();
    bool landed = false;
    try {
      landed = write_();
    } catch (...) {
      // Out of memory while building the text: a failure like any other.
    }
    lock.lock();
    if (landed) {
      saved_ = covered;
    } else if (asked_ == covered) {
      // Failed, and nothing asked since: the asks stay pending for the next ask or the
      // flush at quit, rather than a retry at once against the same full disk.
      break;
    }
  }
  running_ = false;
  cv_.notify_all();
}

}  // namespace ondrix::manager
