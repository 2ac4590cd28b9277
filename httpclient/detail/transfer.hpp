// One request/response exchange on one easy handle: its state, the curl callbacks that
// fill it and the one-shot waiters that hand its results to the Client.
//
// Threads: the Client builds and configures a Transfer on its own thread; once started,
// every [strand] field is touched only on its shard's strand (see shard.hpp), the curl
// callbacks included. recycle() and buffered() may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "httpclient/client.hpp"
#include "runtime/asio.hpp"

namespace ondrix::httpclient::detail {

using HeadResult = Result<ResponseHead, Error>;
using BodyResult = Result<std::optional<std::string>, Error>;
using DrainResult = Result<Drained, Error>;

// A one-shot, type-erased completion handler for a pending operation.
template <class R>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the result to the handler's own executor.
  virtual void complete(R result) = 0;
};

template <class R, class Handler>
class WaiterFor final : public Waiter<R> {
 public:
  explicit WaiterFor(Handler h)
      : work_(asio::prefer(asio::get_associated_executor(h),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}
  void complete(R result) override {
    asio::post(work_, [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  asio::any_io_executor work_;  // keeps the handler's context alive until completion
  Handler handler_;
};

template <class R, class Handler>
std::unique_ptr<Waiter<R>> make_waiter(Handler h) {
  return std::make_unique<WaiterFor<R, Handler>>(std::move(h));
}

struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class Engine;

// One request/response exchange on one easy handle. Fields marked [strand] are touched
// only on the engine's strand once the transfer has been started.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Engine> engine, std::size_t max_buffered,
           std::chrono::milliseconds idle_timeout, std::chrono::milliseconds first_byte_timeout);
  ~Transfer();

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  CURL* easy() const { return easy_.get(); }
  char* error_buffer() { return errbuf_; }
  void set_header_list(curl_slist* list) { header_list_.reset(list); }
  void set_uses_proxy(bool v) { uses_proxy_ = v; }
  void set_proxy(std::string host_port) { proxy_ = std::move(host_port); }
  void set_connect_check(std::function<bool(const ConnectAttempt&)> check) {
    connect_check_ = std::move(check);
  }
  bool has_connect_check() const { return static_cast<bool>(connect_check_); }
  void set_request(std::string method, std::string url, bool decoded) {
    method_ = std::move(method);
    url_ = std::move(url);
    decoded_ = decoded;
  }
  std::size_t buffered() const { return buffered_.load(std::memory_order_relaxed); }
  // A consumed chunk's buffer from the reader (any thread); see take_chunk.
  void recycle(std::string buffer);

  // Largest body chunk handed to the reader. Bounded, and reserved at once, so that a
  // chunk never grows by reallocation into a large, freshly faulted allocation.
  static constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
  // A waiting reader gets the body in batches: once this much has gathered (or the whole
  // body, or the buffer is full), else kBatchWait after it began to wait with bytes
  // pending. Over TLS curl hands the body over one 16 KiB record at a time, and a hand-over
  // per record woke the reader's thread for each: most of the CPU on connections that
  // bring a few MiB/s each. A whole chunk per hand-over: each costs the reader a wake-up
  // and a round of its own waits, and at 4 MiB/s a chunk still comes within the wait.
  static constexpr std::size_t kBatchBytes = kChunkBytes;
  static constexpr std::chrono::milliseconds kBatchWait{80};

  // curl callbacks (strand, inside curl calls).
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
  static int on_prereq(void* self, char* primary_ip, char*, int primary_port, int);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

 private:
  friend class Engine;

  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  ResponseHead build_head() const;
  // [strand] Buffer management: see on_write and take_chunk.
  void append_body(const char* data, std::size_t len);
  std::string take_chunk();
  void drop_body();
  // [strand] Ends the drain (sink released first) with `result`.
  void end_drain(DrainResult result);
  // [strand] Heard of once the current curl call returns (Engine::deliver_ready).
  void queue_ready();
  // [strand] Whether a waiting reader gets what is pending now rather than a batch later.
  bool batch_ready() const;

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<CURL, CurlEasyDeleter> easy_;
  std::unique_ptr<curl_slist, CurlSlistDeleter> header_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string method_;
  std::string url_;
  bool decoded_ = false;
  bool uses_proxy_ = false;
  std::string proxy_;  // "host:port" of the proxy, for its errors
  std::function<bool(const ConnectAttempt&)> connect_check_;
  bool connect_refused_ = false;  // [strand] the check refused a connection
  const std::size_t max_buffered_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds first_byte_timeout_;  // until the head's first byte
  // The silence that ends the transfer now: the wait for the head's first byte is longer.
  std::chrono::milliseconds idle_limit() const {
    return head_begun_ ? idle_timeout_ : std::max(idle_timeout_, first_byte_timeout_);
  }

  // [strand]
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_done_ = false;
  bool head_begun_ = false;     // a byte of the head has come
  bool framing_error_ = false;  // the head gave two body lengths (see lengths_disagree)
  // Received body bytes not yet handed out, in order; each chunk holds at most
  // chunk_bytes_ and is reserved to that size once, so appending never reallocates.
  std::deque<std::string> chunks_;
  std::vector<std::string> spares_;  // emptied chunks kept with their capacity for reuse
  static constexpr std::size_t kSpares = 2;
  // Buffers given back by the reader, guarded by their own mutex since the reader runs
  // off the strand. Only buffers of a whole chunk's capacity are kept.
  std::mutex recycled_mutex_;
  std::vector<std::string> recycled_;
  static constexpr std::size_t kRecycled = 2;
  std::atomic<bool> recycles_{false};  // the reader gives buffers back (recycle)
  std::size_t pending_bytes_ = 0;
  std::optional<std::uint64_t> body_left_;  // known rest of the body (sizes the chunks)
  bool ready_queued_ = false;               // in Engine::ready_ (queue_ready)
  const std::size_t chunk_bytes_;
  std::atomic<std::size_t> buffered_{0};
  bool paused_ = false;  // paused by us (back-pressure)
  bool in_multi_ = false;
  bool finished_ = false;
  std::optional<Error> error_;  // set when finished_ with a failure
  std::unique_ptr<Waiter<HeadResult>> head_waiter_;
  std::unique_ptr<Waiter<BodyResult>> chunk_waiter_;
  // The drain's sink and waiter: set and cleared together, so that once the waiter
  // has completed the sink is never called again.
  std::shared_ptr<BodySink> sink_;
  std::unique_ptr<Waiter<DrainResult>> drain_waiter_;
  std::uint64_t drain_op_ = 0;
  std::uint64_t head_op_ = 0;   // id of the pending head wait (for cancellation slots)
  std::uint64_t chunk_op_ = 0;  // id of the pending chunk wait
  asio::steady_timer idle_timer_;
  bool idle_armed_ = false;
  asio::steady_timer batch_timer_;  // [strand] the reader's wait for a batch (kBatchWait)
  bool batch_armed_ = false;
  std::uint64_t batch_wait_ = 0;  // [strand] numbers the deadlines, to tell a stale one
  std::chrono::steady_clock::time_point last_activity_;
};

// What went wrong with the peer's certificate, from the verification result and curl's text.
void classify_certificate(CURL* easy, Error& err);
// Sets the error's host and port from the hop's address.
void name_peer(const std::string& url, Error& err);
// Turns a finished curl code into our error (curl_easy_strerror + error buffer detail).
Error make_error(CURLcode code, const char* detail, bool uses_proxy, int os_error = 0);

// A proxy that answered CONNECT with a refusal: curl reports a receive failure, but the
// proxy decided, and a 407 means its credentials are missing or wrong.
void classify_tunnel_refusal(CURL* easy, Error& err);
// What failed at the proxy (a Kind::Proxy error of a transfer), from curl's code, the
// system's error and curl's SOCKS result (CURLINFO_PROXY_ERROR).
void classify_proxy_fault(CURLcode code, long socks_result, Error& err);
// The handshake's fault of a Kind::Tls error without a certificate fault, from the TLS
// library's packed error code in curl's text ("error:0A00010B:...").
void classify_handshake(Error& err);

}  // namespace ondrix::httpclient::detail
