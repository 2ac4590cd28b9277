// A download::Clock that moves only when the test moves it, to the earliest instant a
// sleeper waits for; it keeps what each sleep asked for. Lets a test hold the waits of a
// download (ticks, back-offs) without sleeping.
//
// Threads: any; the sleepers resume on the executor they slept on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "engine/clock.hpp"
#include "runtime/watch.hpp"

namespace ondrix::testing {

class ManualClock final : public download::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> sleep_until(TimePoint due) override {
    auto [tx, rx] = runtime::watch_channel<bool>(false);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (due <= now_) co_return;
      asked_.push_back(due - now_);
      id = ++last_id_;
      sleepers_.emplace(id, Sleeper{due, std::move(tx)});
    }
    // A sleep cancelled by a race leaves no sleeper behind.
    struct Leave {
      ManualClock& clock;
      std::uint64_t id;
      ~Leave() {
        std::lock_guard lock(clock.mutex_);
        clock.sleepers_.erase(id);
      }
    } leave{*this, id};
    co_await rx.changed();
  }

  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  // Moves to the earliest instant waited for and wakes who waits for it; the time moved.
  Duration advance() {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return Duration::zero();
    TimePoint earliest = TimePoint::max();
    for (const auto& [id, s] : sleepers_) earliest = std::min(earliest, s.due);
    const Duration moved = earliest - now_;
    now_ = earliest;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->second.due > now_) {
        ++it;
        continue;
      }
      it->second.wake.send(true);
      it = sleepers_.erase(it);
    }
    return moved;
  }

  // Every duration a sleep asked for, in order.
  std::vector<Duration> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  struct Sleeper {
    TimePoint due;
    runtime::WatchSender<bool> wake;
  };
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
  std::vector<Duration> asked_;
};

}  // namespace ondrix::testing
