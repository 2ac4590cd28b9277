// The one way a stored list (downloads.json, basket.json) reaches its file: asks for a
// save are coalesced into writes that run one at a time on the blocking pool, each of the
// list as it is when it starts, so the file never goes back to an older list.
//
// A write that fails (a full disk, an unwritable folder) leaves its asks pending: the
// next ask writes again, and so does flush() at quit. Only a write that succeeded marks
// the asks it covered as saved.
//
// Threads: any. The write function runs on the pool (or in the caller of flush()), one
// at a time, with no lock of this class held; it must not call back into it.
// Lifetime: each posted write holds the `owner` handed to ask(), which must keep this
// object and the write function's targets alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/asio.hpp"

namespace ondrix::manager {

class SaveCoalescer {
 public:
  // `write` writes the current list whole and says whether it landed; an exception counts
  // as a failure. `task_started`/`task_ended` count a posted write in and out (may be empty).
  struct Hooks {
    std::function<void()> task_started;
    std::function<void()> task_ended;
  };
  SaveCoalescer(asio::thread_pool& pool, std::function<bool()> write, Hooks hooks = {});
  SaveCoalescer(const SaveCoalescer&) = delete;
  SaveCoalescer& operator=(const SaveCoalescer&) = delete;

  // Asks for a write and returns at once: a writer at work takes the ask on its next round.
  void ask(std::shared_ptr<const void> owner);
  // Waits for the writer at work, then writes while any ask is not saved: on return the
  // file holds the last list unless its last write failed. Blocking; never on a runtime thread.
  void flush();
  // An ask, then flush(): the list is written now even when nothing was asked.
  void ask_and_flush();
  // No write runs and none is posted.
  bool idle() const;
  // Asks not covered by a write that landed.
  bool pending() const;

 private:
  // Writes until every ask is saved or a write failed; `lock` is held on entry and exit,
  // never across a write.
  void write_rounds(std::unique_lock<std::mutex>& lock);

  asio::thread_pool& pool_;
  std::function<bool()> write_;
  Hooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;  // asks so far
  std::uint64_t saved_ = 0;  // asks whose changes the last write that landed holds
  bool running_ = false;     // a writer is in write_rounds
  bool posted_ = false;      // a write task waits on the pool
};

}  // namespace ondrix::manager
