// The fsync of held_fsync.hpp. Linked as objects into the test binary, so that its fsync
// stands before the C library's for the engine's calls too.
#include "tests/support/held_fsync.hpp"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ondrix::testing::held_fsync {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  std::string suffix;
  bool held = false;
  int waiting = 0;
  int synced = 0;
};

// Built on first use, so an fsync made during another object's static initialisation still finds a
// constructed gate.
Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

void watch(std::string suffix) {
  std::lock_guard lock(gate().mutex);
  gate().suffix = std::move(suffix);
  gate().synced = 0;
}

void hold() {
  std::lock_guard lock(gate().mutex);
  gate().held = true;
}

void release() {
  {
    // Cleared under the mutex, so a waiter cannot test the flag and then miss the notification
    // sent after this block.
    std::lock_guard lock(gate().mutex);
    gate().held = false;
  }
  gate().released.notify_all();
}

int waiting() {
  std::lock_guard lock(gate().mutex);
  return gate().waiting;
}

int synced() {
  std::lock_guard lock(gate().mutex);
  return gate().synced;
}

std::string path_of(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace ondrix::testing::held_fsync

extern "C" int fsync(int fd) {
  namespace h = ondrix::testing::held_fsync;
  // RTLD_NEXT finds the fsync that follows this one in lookup order; calling fsync by name here
  // would recurse.
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  const std::string path = h::path_of(fd);
  h::Gate& g = h::gate();
  std::unique_lock lock(g.mutex);
  if (!g.suffix.empty() && path.ends_with(g.suffix)) {
    // Counted before the wait, so synced() includes fsyncs still held: with two of them held,
    // synced() and waiting() both give 2.
    ++g.synced;
    ++g.waiting;
    // The wait gives up the mutex, so release() and other fsyncs can enter.
    g.released.wait_for(lock, std::chrono::seconds(30), [&] { return !g.held; });
    --g.waiting;
  }
  // The real sync runs unlocked, so a slow disk does not block the counters.
  lock.unlock();
  return real(fd);
}
