// Waiting for a condition in tests without sleeping for a guessed time: poll the
// predicate in short steps until it holds or a deadline passes.
//
// wait_until(pred, timeout) polls from the calling thread (for work done by other
// threads). run_until(io, pred, timeout) drives an io_context-like object (anything
// with run_for(duration), stopped() and restart()) on the calling thread between polls,
// for tests that own the loop. Both return the predicate's last value, so a test writes
// ASSERT_TRUE(wait_until([&] { return done; }));
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace ondrix::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDefaultWait = 10s;
inline constexpr std::chrono::milliseconds kPollStep = 2ms;

template <class Pred>
bool wait_until(Pred&& pred, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(pred());
    std::this_thread::sleep_for(kPollStep);
  }
}

template <class Pred, class Rep, class Period>
bool wait_until(Pred&& pred, std::chrono::duration<Rep, Period> timeout) {
  return wait_until(std::forward<Pred>(pred), std::chrono::steady_clock::now() + timeout);
}

template <class Pred>
bool wait_until(Pred&& pred) {
  return wait_until(std::forward<Pred>(pred), kDefaultWait);
}

template <class Io, class Pred, class Rep, class Period>
bool run_until(Io& io, Pred&& pred, std::chrono::duration<Rep, Period> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(pred());
    if (io.stopped()) io.restart();
    io.run_for(kPollStep);
  }
}

template <class Io, class Pred>
bool run_until(Io& io, Pred&& pred) {
  return run_until(io, std::forward<Pred>(pred), kDefaultWait);
}

}  // namespace ondrix::testing
