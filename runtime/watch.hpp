// Watch channel: one sender publishes the latest value, any number of receivers follow it.
//
//   auto [tx, rx] = runtime::watch_channel<bool>(false);
//   tx.send(true);                         // never blocks, never waits
//   while (co_await rx.changed()) use(rx.get());
//
// Only the latest value is kept. Every receiver has its own seen version: changed()
// completes as soon as a value newer than the one this receiver last saw has been sent
// (at once if that already happened), so a slow receiver may skip intermediate values
// but always ends on the last one. When the sender is closed or destroyed every waiting
// receiver wakes; changed() then returns false once no unseen value is left.
//
// Threads: senders and receivers may live on different threads; the value sits behind a
// mutex held only to copy it. A receiver object runs one changed()/ready() at a time
// (like a socket); clone it (copy) for another task. Completions resume on the waiting
// coroutine's executor, never inline in send().
// Cancellation: changed() and ready() honour per-operation cancellation (e.g. the loser
// of `rx.changed() || timer`) and then throw operation_aborted; nothing is consumed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/detail/wait_list.hpp"

namespace ondrix::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // Copies the current value (does not mark it seen).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  T borrow() const { return get(); }

  // Copies the current value and marks it seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the last one seen is waiting.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Readiness without consuming: completes when an unseen value exists or the sender is
  // closed. Signature void(std::error_code).
  template <class Token = asio::use_awaitable_t<>>
  auto async_ready(Token&& token = {}) {
    const std::uint64_t seen = seen_;
    return detail::async_wait(
        state_, &detail::WatchState<T>::waiters,
        [seen](const detail::WatchState<T>& s) { return s.version != seen || s.closed; },
        std::forward<Token>(token));
  }
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_ || state_->closed;
  }

  // True: a newer value was sent (now marked seen; read it with get()). False: the sender
  // is closed and every value was seen.
  asio::awaitable<bool> changed() {
    co_await async_ready(asio::use_awaitable);
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      co_return true;
    }
    co_return false;
  }

  // Waits until pred(value) holds (checked on the current value first). Returns false
  // when the sender closed without the value ever satisfying it.
  template <class Pred>
  asio::awaitable<bool> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (pred(std::as_const(state_->value))) co_return true;
        if (state_->closed) co_return false;
      }
      co_await async_ready(asio::use_awaitable);
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver. Ignored after close().
  void send(T value) {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->value = std::move(value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    detail::complete_all(std::move(woken));
  }

  // Wakes every receiver for good; later changed() calls return false once they have seen
  // the last value. Idempotent.
  void close() {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      woken = state_->waiters.take_all();
    }
    detail::complete_all(std::move(woken));
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(rx)};
}

template <class T>
using watch = WatchReceiver<T>;

}  // namespace ondrix::runtime
