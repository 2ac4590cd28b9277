// Parked completion handlers for our own awaitable primitives (watch, queue, join set,
// process wait).
//
// A primitive keeps its state behind a std::shared_ptr, with a `std::mutex mutex` and
// one or more WaitList members. async_wait() checks a readiness predicate under that
// mutex and either completes at once or parks the handler; the side that makes the state
// ready takes the handlers under the mutex and completes them after unlocking. A handler
// always resumes through asio::post on its own associated executor, never inline on the
// waking thread, so a sender never runs receiver code and never waits.
//
// Cancellation: a connected cancellation slot (any type) removes the parked handler and
// completes it with asio::error::operation_aborted. Whoever removes a handler from the
// list under the mutex owns its completion, so a wake and a cancel can race on two
// threads and the handler still completes exactly once.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"

namespace ondrix::runtime::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h)
      : work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  void complete(std::error_code ec) override {
    // The tracked executor keeps the handler's context alive until the post is queued.
    auto work = std::move(work_);
    asio::post(runtime::append(std::move(handler_), ec));
  }

 private:
  using Executor = asio::associated_executor_t<Handler>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                                           asio::execution::outstanding_work.tracked))>;
  WorkExecutor work_;
  Handler handler_;
};

class WaitList {
 public:
  std::uint64_t reserve_id() { return next_id_++; }
  void add(std::uint64_t id, std::unique_ptr<Waiter> w) { waiters_.emplace_back(id, std::move(w)); }

  std::unique_ptr<Waiter> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        auto w = std::move(it->second);
        waiters_.erase(it);
        return w;
      }
    }
    return nullptr;
  }

  std::unique_ptr<Waiter> take_one() {
    if (waiters_.empty()) return nullptr;
    auto w = std::move(waiters_.front().second);
    waiters_.pop_front();
    return w;
  }

  std::vector<std::unique_ptr<Waiter>> take_all() {
    std::vector<std::unique_ptr<Waiter>> out;
    out.reserve(waiters_.size());
    for (auto& [id, w] : waiters_) out.push_back(std::move(w));
    waiters_.clear();
    return out;
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::uint64_t next_id_ = 1;
  std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters_;
};

inline void complete_all(std::vector<std::unique_ptr<Waiter>> waiters, std::error_code ec = {}) {
  for (auto& w : waiters) w->complete(ec);
}

// Completes `token` (signature void(std::error_code)) once ready(*state) holds. The
// predicate is checked once, under state->mutex; after that the side that makes it true
// must take the parked handlers from `list` (under the same mutex) and complete them.
template <class State, class Ready, class Token>
auto async_wait(std::shared_ptr<State> state, WaitList State::*list, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<State> st, WaitList State::*lst, Ready is_ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->mutex);
        if (is_ready(*st)) {
          lock.unlock();
          asio::post(runtime::append(std::move(handler), std::error_code{}));
          return;
        }
        auto& waiters = (*st).*lst;
        const std::uint64_t id = waiters.reserve_id();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st), lst, id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto s = weak.lock();
            if (!s) return;
            std::unique_ptr<Waiter> w;
            {
              std::lock_guard guard(s->mutex);
              w = ((*s).*lst).remove(id);
            }
            if (w) w->complete(asio::error::operation_aborted);
          });
        }
        waiters.add(id, std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler)));
      },
      token, std::move(state), list, std::move(ready));
}

}  // namespace ondrix::runtime::detail
