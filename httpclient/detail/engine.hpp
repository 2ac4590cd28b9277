// The curl bridge: one multi handle driven by Asio.
//
// Design note. curl's multi_socket interface tells us which sockets to watch
// (CURLMOPT_SOCKETFUNCTION) and when to call it back (CURLMOPT_TIMERFUNCTION). Each
// watched socket gets a posix::stream_descriptor used only for readiness waits; the
// descriptor never owns the fd (curl closes it through CURLOPT_CLOSESOCKETFUNCTION,
// where we release the descriptor first so epoll never keeps a stale entry).
// Every curl call and every callback runs on the engine's strand, so neither the multi
// handle nor any easy handle is ever touched by two threads. Callbacks only record
// state and post completions; handles are added/removed only outside curl calls.
//
// Lifetime: the Engine is shared by the Client and by every Transfer (so by every
// Response); it lives until the last of them is gone. Client destruction calls
// shutdown(), which aborts every transfer in flight. When the io_context shuts down
// first (its queued handlers then never run), a service on the context tears every
// engine down instead (Engine::teardown).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
           std::chrono::milliseconds idle_timeout);
  ~Transfer();

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  CURL* easy() const { return easy_.get(); }
  char* error_buffer() { return errbuf_; }
  void set_header_list(curl_slist* list) { header_list_.reset(list); }
  void set_uses_proxy(bool v) { uses_proxy_ = v; }
  void set_connect_check(std::function<bool(const ConnectAttempt&)> check) { connect_check_ = std::move(check); }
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

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<CURL, CurlEasyDeleter> easy_;
  std::unique_ptr<curl_slist, CurlSlistDeleter> header_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string method_;
  std::string url_;
  bool decoded_ = false;
  bool uses_proxy_ = false;
  std::function<bool(const ConnectAttempt&)> connect_check_;
  bool connect_refused_ = false;  // [strand] the check refused a connection
  const std::size_t max_buffered_;
  const std::chrono::milliseconds idle_timeout_;

  // [strand]
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_done_ = false;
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
  std::size_t pending_bytes_ = 0;
  std::optional<std::uint64_t> body_left_;  // known rest of the body (sizes the chunks)
  bool ready_queued_ = false;  // in Engine::ready_ (queue_ready)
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
  std::chrono::steady_clock::time_point last_activity_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::any_io_executor ex, std::shared_ptr<const Options> opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Options& options() const { return *opts_; }
  // Transfers alive on this engine (for spreading new ones over the shards).
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // All of these may be called from any thread; they post to the strand.
  // start(): adds the transfer to the multi handle; the waiter gets the head.
  void start(std::shared_ptr<Transfer> t, std::unique_ptr<Waiter<HeadResult>> w,
             std::uint64_t op);
  void next_chunk(std::shared_ptr<Transfer> t, std::unique_ptr<Waiter<BodyResult>> w,
                  std::uint64_t op);
  // Hands the body to `sink` (see Response::drain).
  void drain(std::shared_ptr<Transfer> t, std::shared_ptr<BodySink> sink,
             std::unique_ptr<Waiter<DrainResult>> w, std::uint64_t op);
  // Ends the transfer now with `err` (buffered bytes are dropped).
  void abort(std::shared_ptr<Transfer> t, Error err);
  // Aborts only when the given operation is still the pending one (slot cancellation).
  void cancel_head_op(std::shared_ptr<Transfer> t, std::uint64_t op);
  void cancel_chunk_op(std::shared_ptr<Transfer> t, std::uint64_t op);
  void cancel_drain_op(std::shared_ptr<Transfer> t, std::uint64_t op);
  // Aborts every transfer and refuses new ones.
  void shutdown();
  // Ends everything at once, without the strand: for the io_context's shutdown, when no
  // thread runs handlers any more and queued ones (a posted shutdown() or abort()) will
  // never run. Transfers and the engine refer to each other until a transfer leaves the
  // multi handle, so without this they would never be freed.
  void teardown();

  std::uint64_t new_op_id() { return next_op_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Sets the options shared by every easy handle (callbacks, strand-bound data).
  void prepare(Transfer& t);

 private:
  friend class Transfer;
  struct Socket;

  // [strand]
  void do_abort(const std::shared_ptr<Transfer>& t, Error err);
  void remove(Transfer& t);
  void process_done();
  void deliver_ready();
  void maybe_resume(const std::shared_ptr<Transfer>& t);
  void arm_idle(const std::shared_ptr<Transfer>& t);
  void on_idle(const std::shared_ptr<Transfer>& t);
  void arm_socket(curl_socket_t fd, Socket& s);
  void on_socket_ready(curl_socket_t fd, std::uint64_t id, int flag, asio::error_code ec);
  void on_timer_fired();
  Error error_from(CURLcode code, const Transfer& t) const;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t fd);

  // Chunk buffers of ended transfers, kept for the next ones (any thread): a fresh
  // chunk-sized buffer is faulted in page by page on its first fill, a kept one is not,
  // which for many short transfers was most of the cost of receiving their bodies.
  std::string take_buffer();
  void keep_buffers(std::vector<std::string>& buffers);
  static constexpr std::size_t kKeptBuffers = 4;

  const std::shared_ptr<const Options> opts_;
  std::atomic<std::size_t> load_{0};
  std::mutex kept_mutex_;
  std::vector<std::string> kept_;
  asio::strand<asio::any_io_executor> strand_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Transfers that got body data for a waiting reader or a drain's sink during the
  // current curl call.
  std::vector<std::shared_ptr<Transfer>> ready_;
  std::uint64_t next_socket_id_ = 0;
  std::atomic<std::uint64_t> next_op_{0};
  bool closed_ = false;
  bool destroying_ = false;
};

// The client's engines ("shards"): each has its own multi handle, connection cache and
// strand, so the receive path of different transfers (TLS decryption, copying into
// chunks) runs on several threads at once. A new transfer goes to the shard with the
// fewest live transfers (ties in turn). Thread-safe.
class Pool {
 public:
  Pool(asio::any_io_executor ex, Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const Options& options() const { return *opts_; }
  std::shared_ptr<Engine> pick();
  // Shuts every shard down (see Engine::shutdown).
  void shutdown();

 private:
  std::shared_ptr<const Options> opts_;
  std::vector<std::shared_ptr<Engine>> shards_;
  std::atomic<std::size_t> next_{0};
};

// Turns a finished curl code into our error (curl_easy_strerror + error buffer detail).
Error make_error(CURLcode code, const char* detail, bool uses_proxy);

}  // namespace ondrix::httpclient::detail
