// Waiting for the first of two events without losing the other's data.
//
// `co_await (q.receive() || stop.changed())` is unsafe: when both complete together, the
// `||` operator cancels or discards the loser, and a chunk the queue had already handed
// to receive() is gone. first_of() races *readiness* only (nothing is taken), reports
// which source is ready, and leaves the data where it is; the caller then takes it from
// the winner, and the loser's data stays readable for the next round:
//
//   runtime::Queue<Chunk> body(16);
//   auto stop = control;                        // runtime::watch<bool> receiver
//   for (;;) {
//     if (co_await runtime::first_of(stop, body) == 0) {
//       if (stop.get_and_mark_seen()) break;    // asked to stop; body chunks stay queued
//       continue;
//     }
//     auto chunk = body.try_receive();          // never lost: we took it ourselves
//     if (!chunk) break;                        // closed and drained
//     write(*chunk);
//   }
//
// A source is anything with is_ready() and async_ready(token) (signature
// void(std::error_code)) that does not consume: runtime::Queue, runtime::WatchReceiver.
// When both are ready already, the first argument wins, so callers order them by
// priority. Threads: the sources' own rules apply. Cancellation: cancelling first_of
// cancels both readiness waits and throws operation_aborted; nothing is consumed.
#pragma once

#include <concepts>
#include <cstddef>

#include "runtime/asio.hpp"

namespace ondrix::runtime {

template <class S>
concept ReadySource = requires(S& s) {
  { s.is_ready() } -> std::convertible_to<bool>;
  s.async_ready(asio::use_awaitable);
};

// 0 when `a` is ready, 1 when `b` is.
template <ReadySource A, ReadySource B>
asio::awaitable<std::size_t> first_of(A& a, B& b) {
  if (a.is_ready()) co_return 0;
  if (b.is_ready()) co_return 1;
  auto which = co_await (a.async_ready(asio::use_awaitable) || b.async_ready(asio::use_awaitable));
  co_return which.index();
}

}  // namespace ondrix::runtime
