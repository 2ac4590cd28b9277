// One shard: its multi handle's lifetime, the operations the Client posts to its strand
// (start, read, drain, abort, cancel, shutdown), the idle timeout and back-pressure
// resume of its transfers, and the chunk buffers it keeps between transfers. The posting
// entry points and prepare() run on the caller's thread, teardown() on the io_context's
// shutdown, the kept buffers on any thread under their mutex; the rest on the strand.
#include "httpclient/detail/shard.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace ondrix::httpclient::detail {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

}  // namespace

Engine::Engine(asio::any_io_executor loop, std::shared_ptr<const Options> opts)
    : opts_(std::move(opts)), strand_(std::move(loop)), timer_(strand_) {
  global_init();
  multi_ = curl_multi_init();
  if (!multi_) throw std::bad_alloc();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Engine::~Engine() {
  // Nothing else refers to the engine any more, so no strand is needed here.
  if (!multi_) return;  // torn down already
  destroying_ = true;
  timer_.cancel();
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    t->in_multi_ = false;
  }
  active_.clear();
  curl_multi_cleanup(multi_);  // closes cached connections through on_close_socket
  multi_ = nullptr;
  sockets_.clear();
}

void Engine::teardown() {
  if (!multi_) return;
  closed_ = true;
  destroying_ = true;  // no new curl timers from here on
  std::vector<std::shared_ptr<Transfer>> all;
  all.reserve(active_.size());
  for (auto& [easy, t] : active_) all.push_back(t);
  // Waiters post their completion; the context drops those handlers unrun.
  for (auto& t : all) do_abort(t, Error{Error::Kind::Cancelled, "Client shut down"});
  ready_.clear();
  timer_.cancel();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  sockets_.clear();
}

// ---------------------------------------------------------------------------------------
// Kept buffers

std::string Engine::take_buffer() {
  std::lock_guard lock(kept_mutex_);
  if (kept_.empty()) return {};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void Engine::keep_buffers(std::vector<std::string>& buffers) {
  std::lock_guard lock(kept_mutex_);
  for (auto& buffer : buffers) {
    if (kept_.size() >= kKeptBuffers) break;
    if (buffer.capacity() < Transfer::kChunkBytes) continue;
    buffer.clear();
    kept_.push_back(std::move(buffer));
  }
  buffers.clear();
}

// ---------------------------------------------------------------------------------------
// Transfers on the strand

void Engine::prepare(Transfer& t) {
  CURL* e = t.easy();
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  // Connections outlive transfers (curl caches them in the multi handle), so the close
  // callback talks to the engine, which outlives the multi handle's connections.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

void Engine::start(std::shared_ptr<Transfer> t, std::unique_ptr<Waiter<HeadResult>> w,
                   std::uint64_t op) {
  asio::post(
      strand_, [self = shared_from_this(), t = std::move(t), w = std::move(w), op]() mutable {
        if (self->closed_ || t->finished_) {
          w->complete(Err{t->error_.value_or(Error{Error::Kind::Cancelled, "Request cancelled"})});
          t->finished_ = true;
          return;
        }
        t->head_waiter_ = std::move(w);
        t->head_op_ = op;
        CURLMcode rc = curl_multi_add_handle(self->multi_, t->easy());
        if (rc != CURLM_OK) {
          t->finished_ = true;
          auto waiter = std::move(t->head_waiter_);
          waiter->complete(Err{Error{Error::Kind::Other, curl_multi_strerror(rc)}});
          return;
        }
        t->in_multi_ = true;
        self->active_.emplace(t->easy(), t);
      });
}

void Engine::next_chunk(std::shared_ptr<Transfer> t, std::unique_ptr<Waiter<BodyResult>> w,
                        std::uint64_t op) {
  asio::post(strand_,
             [self = shared_from_this(), t = std::move(t), w = std::move(w), op]() mutable {
               if (t->pending_bytes_ > 0 && t->batch_ready()) {
                 self->end_batch_wait(*t);
                 w->complete(std::optional<std::string>(t->take_chunk()));
                 self->maybe_resume(t);
                 return;
               }
               if (t->finished_) {
                 if (t->error_) {
                   w->complete(Err{*t->error_});
                 } else {
                   w->complete(std::optional<std::string>());
                 }
                 return;
               }
               if (t->chunk_waiter_ || t->drain_waiter_) {
                 // A second reader at once is a caller error; fail the newcomer instead of losing
                 // the first one's wake-up.
                 w->complete(Err{Error{Error::Kind::Other, "another read is already pending"}});
                 return;
               }
               t->chunk_waiter_ = std::move(w);
               t->chunk_op_ = op;
               self->maybe_resume(t);
               self->deliver_ready();
               self->hand_over(t);
             });
}

void Engine::drain(std::shared_ptr<Transfer> t, std::shared_ptr<BodySink> sink,
                   std::unique_ptr<Waiter<DrainResult>> w, std::uint64_t op) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), sink = std::move(sink),
                       w = std::move(w), op]() mutable {
    if (t->chunk_waiter_ || t->drain_waiter_) {
      w->complete(Err{Error{Error::Kind::Other, "another read is already pending"}});
      return;
    }
    // What arrived before the drain goes first, in order.
    while (!t->chunks_.empty()) {
      std::string& chunk = t->chunks_.front();
      const BodySink::Take taken = sink->take(chunk.data(), chunk.size());
      if (taken == BodySink::Take::Refuse) {
        w->complete(Drained::SinkRefused);
        return;
      }
      t->pending_bytes_ -= chunk.size();
      t->buffered_.store(t->pending_bytes_, std::memory_order_relaxed);
      chunk.clear();
      if (t->spares_.size() < Transfer::kSpares) t->spares_.push_back(std::move(chunk));
      t->chunks_.pop_front();
      if (taken == BodySink::Take::End) {
        w->complete(Drained::SinkEnded);
        self->do_abort(t, Error{Error::Kind::Cancelled, "Request cancelled"});
        return;
      }
    }
    if (t->finished_) {
      if (t->error_) {
        w->complete(Err{*t->error_});
      } else {
        w->complete(Drained::BodyEnded);
      }
      return;
    }
    t->sink_ = std::move(sink);
    t->drain_waiter_ = std::move(w);
    t->drain_op_ = op;
    // A transfer paused on a full buffer goes on now; what curl held back comes to the
    // sink (possibly at once, from inside this call). The sink then hears that this
    // delivery is over, the chunks above included.
    t->queue_ready();
    self->maybe_resume(t);
    self->deliver_ready();
  });
}

void Engine::abort(std::shared_ptr<Transfer> t, Error err) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t),
                       err = std::move(err)]() mutable { self->do_abort(t, std::move(err)); });
}

void Engine::cancel_head_op(std::shared_ptr<Transfer> t, std::uint64_t op) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), op] {
    if (t->head_waiter_ && t->head_op_ == op) {
      self->do_abort(t, Error{Error::Kind::Cancelled, "Request cancelled"});
    }
  });
}

void Engine::cancel_chunk_op(std::shared_ptr<Transfer> t, std::uint64_t op) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), op] {
    if (t->chunk_waiter_ && t->chunk_op_ == op) {
      self->do_abort(t, Error{Error::Kind::Cancelled, "Request cancelled"});
    }
  });
}

void Engine::cancel_drain_op(std::shared_ptr<Transfer> t, std::uint64_t op) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), op] {
    if (t->drain_waiter_ && t->drain_op_ == op) {
      self->do_abort(t, Error{Error::Kind::Cancelled, "Request cancelled"});
    }
  });
}

void Engine::shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    std::vector<std::shared_ptr<Transfer>> all;
    all.reserve(self->active_.size());
    for (auto& [easy, t] : self->active_) all.push_back(t);
    for (auto& t : all) self->do_abort(t, Error{Error::Kind::Cancelled, "Client shut down"});
    self->timer_.cancel();
  });
}

void Engine::remove(Transfer& t) {
  if (t.in_multi_) {
    curl_multi_remove_handle(multi_, t.easy());
    t.in_multi_ = false;
  }
  t.idle_timer_.cancel();
  t.idle_armed_ = false;
  end_batch_wait(t);
}

void Engine::do_abort(const std::shared_ptr<Transfer>& t, Error err) {
  if (t->finished_) {
    // Already ended on its own; a cancel still drops what was not read.
    if (err.kind == Error::Kind::Cancelled && !t->error_) {
      t->drop_body();
      t->error_ = std::move(err);
    }
    return;
  }
  t->finished_ = true;
  // A reader done with a body that has fully arrived: curl is about to end the transfer
  // on its own, and then keeps the connection for the next request; removing it now
  // would close the connection. It stays until then, heard by no one (process_done).
  const bool complete = err.kind == Error::Kind::Cancelled && t->head_done_ && t->in_multi_ &&
                        !t->paused_ && t->body_left_ && *t->body_left_ == 0;
  if (!complete) {
    remove(*t);
    active_.erase(t->easy());
  }
  t->drop_body();
  t->error_ = err;
  if (t->head_waiter_) {
    auto w = std::move(t->head_waiter_);
    w->complete(Err{err});
  }
  if (t->drain_waiter_) t->end_drain(Err{err});
  if (t->chunk_waiter_) {
    auto w = std::move(t->chunk_waiter_);
    w->complete(Err{std::move(err)});
  }
}

void Engine::maybe_resume(const std::shared_ptr<Transfer>& t) {
  if (!t->paused_ || t->finished_ || t->pending_bytes_ >= t->max_buffered_) return;
  // Re-entry rule: curl_easy_pause(CURLPAUSE_CONT) may call on_write before it returns
  // (curl delivers the chunk it held back), possibly pausing again. So clear the flag
  // first, and never call it from inside a curl callback (curl forbids that from the
  // multi callbacks) nor from another thread than the strand.
  t->paused_ = false;
  t->touch();
  CURLcode rc = curl_easy_pause(t->easy(), CURLPAUSE_CONT);
  if (rc != CURLE_OK) {
    do_abort(t, make_error(rc, nullptr, t->uses_proxy_));
    return;
  }
  // curl's own expiry (timer callback) runs the transfer on; nothing else to kick here.
}

void Engine::arm_idle(const std::shared_ptr<Transfer>& t) {
  t->idle_armed_ = true;
  t->idle_timer_.expires_at(t->last_activity_ + t->idle_limit());
  t->idle_timer_.async_wait([weak = std::weak_ptr<Transfer>(t)](asio::error_code ec) {
    if (ec) return;
    if (auto tt = weak.lock()) tt->engine_->on_idle(tt);
  });
}

void Engine::on_idle(const std::shared_ptr<Transfer>& t) {
  t->idle_armed_ = false;
  if (t->finished_) return;
  auto now = Clock::now();
  // A transfer that we paused is waiting for its reader, not for the server.
  if (t->paused_) t->touch();
  if (now - t->last_activity_ >= t->idle_limit()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->idle_limit()).count();
    Error late{Error::Kind::Timeout, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                         ": no data received for " + std::to_string(ms) + " ms"};
    name_peer(t->url_, late);
    do_abort(t, std::move(late));
    return;
  }
  arm_idle(t);
}

void Engine::deliver_ready() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& t : ready) {
    t->ready_queued_ = false;
    if (t->chunk_waiter_) {
      hand_over(t);
    } else if (t->sink_ && t->sink_->delivered() == BodySink::Take::End) {
      t->end_drain(Drained::SinkEnded);
      do_abort(t, Error{Error::Kind::Cancelled, "Request cancelled"});
    }
  }
}

void Engine::hand_over(const std::shared_ptr<Transfer>& t) {
  if (!t->chunk_waiter_ || t->pending_bytes_ == 0) return;
  if (t->batch_ready()) {
    end_batch_wait(*t);
    auto w = std::move(t->chunk_waiter_);
    w->complete(std::optional<std::string>(t->take_chunk()));
    return;
  }
  // Not re-armed by later bytes: the deadline runs from the first wait with bytes pending.
  if (t->batch_armed_) return;
  t->batch_armed_ = true;
  t->batch_timer_.expires_after(Transfer::kBatchWait);
  t->batch_timer_.async_wait(
      [weak = std::weak_ptr<Transfer>(t), wait = t->batch_wait_](asio::error_code ec) {
        if (ec) return;
        if (auto tt = weak.lock()) tt->engine_->on_batch_due(tt, wait);
      });
}

void Engine::end_batch_wait(Transfer& t) {
  if (!t.batch_armed_) return;
  t.batch_armed_ = false;
  ++t.batch_wait_;  // a deadline already due (its handler queued) is heard as over
  t.batch_timer_.cancel();
}

void Engine::on_batch_due(const std::shared_ptr<Transfer>& t, std::uint64_t wait) {
  if (wait != t->batch_wait_ || !t->batch_armed_) return;
  t->batch_armed_ = false;
  ++t->batch_wait_;
  if (!t->chunk_waiter_ || t->pending_bytes_ == 0) return;
  auto w = std::move(t->chunk_waiter_);
  w->complete(std::optional<std::string>(t->take_chunk()));
  maybe_resume(t);
}

}  // namespace ondrix::httpclient::detail
