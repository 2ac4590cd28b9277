// A shard's multi-handle loop: curl's socket and timer callbacks turned into Asio
// readiness waits and a timer, curl_multi_socket_action run when they fire, and the
// finished transfers curl reports handed back to their waiters. All of it runs on the
// shard's strand (the descriptors and the timer are bound to it), but for the socket
// closes curl makes while the shard is destroyed or torn down.
#include "httpclient/detail/shard.hpp"

#include <unistd.h>

namespace ondrix::httpclient::detail {

void Engine::process_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    auto t = it->second;
    active_.erase(it);
    remove(*t);
    t->finished_ = true;
    if (code != CURLE_OK && t->connect_refused_) {
      t->error_ = Error{Error::Kind::Connect, "Connection refused by the request's address check"};
    } else if (code != CURLE_OK && t->framing_error_) {
      t->error_ = Error{Error::Kind::Protocol, "The server's answer has Content-Length headers that disagree"};
      t->error_->malformed = true;
    } else if (code != CURLE_OK) {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      t->error_ = make_error(code, t->errbuf_, t->uses_proxy_, static_cast<int>(os_error));
      if (t->uses_proxy_) {
        classify_tunnel_refusal(easy, *t->error_);
        long socks_result = CURLPX_OK;
        curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &socks_result);
        classify_proxy_fault(code, socks_result, *t->error_);
      }
      if (t->error_->kind == Error::Kind::Tls) {
        classify_certificate(easy, *t->error_);
        classify_handshake(*t->error_);
      }
    } else if (!t->head_done_) {
      t->error_ = Error{Error::Kind::Protocol, "The server's answer ended before its head"};
    }
    if (t->error_) {
      name_peer(t->url_, *t->error_);
      t->error_->proxy = t->proxy_;
    }
    if (t->head_waiter_) {
      auto w = std::move(t->head_waiter_);
      if (t->error_) {
        w->complete(Err{*t->error_});
      } else {
        w->complete(t->build_head());  // not reached: head_done_ completes it earlier
      }
    }
    if (t->drain_waiter_) {
      if (t->error_) {
        t->end_drain(Err{*t->error_});
      } else {
        t->end_drain(Drained::BodyEnded);
      }
    }
    // What is still pending goes to a waiting reader now (finished: no batch to wait for);
    // its next read hears the end.
    hand_over(t);
    if (t->chunk_waiter_ && t->pending_bytes_ == 0) {
      auto w = std::move(t->chunk_waiter_);
      if (t->error_) {
        w->complete(Err{*t->error_});
      } else {
        w->complete(std::optional<std::string>());
      }
    }
  }
}

void Engine::arm_socket(curl_socket_t fd, Socket& s) {
  // Weak: a cached idle connection must not keep the engine alive.
  auto weak = weak_from_this();
  const auto arm = [&](int want, bool& waiting, asio::posix::descriptor_base::wait_type wait, int ready) {
    if (!(s.want & want) || waiting) return;
    waiting = true;
    s.descriptor.async_wait(wait, [weak, fd, id = s.id, ready](asio::error_code ec) {
      if (auto self = weak.lock()) {
        self->on_socket_ready(fd, id, ready, ec);
      }
    });
  };
  arm(CURL_POLL_IN, s.reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  arm(CURL_POLL_OUT, s.writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void Engine::on_socket_ready(curl_socket_t fd, std::uint64_t id, int flag, asio::error_code ec) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second->id != id) return;  // released or fd reused
  Socket& s = *it->second;
  if (flag == CURL_CSELECT_IN) {
    s.reading = false;
  } else {
    s.writing = false;
  }
  if (ec == asio::error::operation_aborted) return;
  if ((s.want & (flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : flag, &running);
  deliver_ready();
  process_done();
  // curl may have dropped or replaced the socket meanwhile.
  it = sockets_.find(fd);
  if (it != sockets_.end() && it->second->id == id) arm_socket(fd, *it->second);
}

void Engine::on_timer_fired() {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  deliver_ready();
  process_done();
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
  auto* e = static_cast<Engine*>(self);
  if (what == CURL_POLL_REMOVE) {
    e->sockets_.erase(fd);
    return 0;
  }
  auto& slot = e->sockets_[fd];
  // No socketp: curl sees this socket for the first time. An entry we still hold under
  // this number belongs to an fd that was closed behind our back; drop it.
  if (slot && socketp == nullptr) slot.reset();
  if (!slot) {
    slot = std::make_unique<Socket>(e->strand_, ++e->next_socket_id_);
    asio::error_code ec;
    slot->descriptor.assign(fd, ec);
    if (ec) {
      e->sockets_.erase(fd);
      return -1;  // curl fails the transfer
    }
    curl_multi_assign(e->multi_, fd, slot.get());
  }
  slot->want = what;
  e->arm_socket(fd, *slot);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* e = static_cast<Engine*>(self);
  if (e->destroying_) return 0;
  if (timeout_ms < 0) {
    e->timer_.cancel();
    return 0;
  }
  // Even a zero timeout is run from the loop, never from inside this callback.
  e->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  e->timer_.async_wait([weak = e->weak_from_this()](asio::error_code ec) {
    if (ec) return;
    if (auto engine = weak.lock()) engine->on_timer_fired();
  });
  return 0;
}

int Engine::on_close_socket(void* self, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(self);
  e->sockets_.erase(fd);
  return ::close(fd);
}

}  // namespace ondrix::httpclient::detail
