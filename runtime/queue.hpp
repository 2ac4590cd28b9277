// Bounded multi-producer, multi-consumer async queue whose readiness can be awaited
// without taking an item, so it can take part in runtime::first_of (see first_of.hpp).
//
//   runtime::Queue<std::string> q(8);
//   co_await q.send(chunk);                 // waits while 8 items are queued
//   auto item = co_await q.receive();       // std::nullopt once closed and drained
//
// Back-pressure: send() parks the producer while the queue is full; try_send() never
// waits. close() wakes everybody: later sends fail, receivers drain what is left.
// Threads: a Queue is a handle to shared state; copies share it and may be used from any
// thread. Completions resume on the waiting coroutine's executor.
// Cancellation: send(), receive() and ready() honour per-operation cancellation and then
// throw operation_aborted. A cancelled send() has not queued its item; a cancelled
// receive() or ready() has taken nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/detail/wait_list.hpp"

namespace ondrix::runtime {

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  bool closed = false;
  WaitList readers;  // waiting for an item or close
  WaitList writers;  // waiting for space or close
};
}  // namespace detail

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : state_(std::make_shared<detail::QueueState<T>>(capacity)) {}

  // Queues the item (moved from) when there is room; false when full or closed, and then
  // the item is left untouched.
  bool try_send(T& item) {
    // Every reader wakes: one that only awaited readiness may not take the item.
    std::vector<std::unique_ptr<detail::Waiter>> readers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(item));
      readers = state_->readers.take_all();
    }
    detail::complete_all(std::move(readers));
    return true;
  }

  // Waits for space. Returns false when the queue was closed before the item got in.
  asio::awaitable<bool> send(T item) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return false;
      }
      if (try_send(item)) co_return true;
      co_await detail::async_wait(
          state_, &detail::QueueState<T>::writers,
          [](const detail::QueueState<T>& s) { return s.closed || s.items.size() < s.capacity; },
          asio::use_awaitable);
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    std::vector<std::unique_ptr<detail::Waiter>> writers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      writers = state_->writers.take_all();
    }
    detail::complete_all(std::move(writers));
    return out;
  }

  // Next item; std::nullopt when the queue is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed && state_->items.empty()) co_return std::nullopt;
      }
      co_await async_ready(asio::use_awaitable);
    }
  }

  // Readiness without taking: an item is queued or the queue is closed.
  // Signature void(std::error_code).
  template <class Token = asio::use_awaitable_t<>>
  auto async_ready(Token&& token = {}) {
    return detail::async_wait(
        state_, &detail::QueueState<T>::readers,
        [](const detail::QueueState<T>& s) { return s.closed || !s.items.empty(); },
        std::forward<Token>(token));
  }
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed || !state_->items.empty();
  }

  void close() {
    std::vector<std::unique_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      woken = state_->readers.take_all();
      auto writers = state_->writers.take_all();
      for (auto& w : writers) woken.push_back(std::move(w));
    }
    detail::complete_all(std::move(woken));
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

}  // namespace ondrix::runtime
