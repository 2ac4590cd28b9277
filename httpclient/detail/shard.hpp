// One shard of the engine (class Engine): a multi handle with its own strand and
// connection cache, and the transfers running on it. The multi-handle loop that drives
// curl is in multi_loop.cpp, the Pool that spreads transfers over shards in engine.hpp.
//
// Threads: start() and the other operations may be called from any thread and post to
// the shard's loop, an io_context of its own run by one thread (engine.hpp); every multi
// handle call and every member marked [strand] runs there, but for destruction and
// teardown(), when no handler of the shard can run any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "httpclient/client.hpp"
#include "httpclient/detail/transfer.hpp"
#include "runtime/asio.hpp"

namespace ondrix::httpclient::detail {

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // `loop`: the executor of the single-threaded io_context that runs this shard.
  Engine(asio::any_io_executor loop, std::shared_ptr<const Options> opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Options& options() const { return *opts_; }
  // Transfers alive on this engine (for spreading new ones over the shards).
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  // The shard's loop: one thread, so handlers on it run one at a time, as on a strand.
  const asio::any_io_executor& strand() const { return strand_; }

  // All of these may be called from any thread; they post to the strand.
  // start(): adds the transfer to the multi handle; the waiter gets the head.
  void start(std::shared_ptr<Transfer> t, std::unique_ptr<Waiter<HeadResult>> w, std::uint64_t op);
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
  // Completes a waiting reader with the pending bytes once they make a batch
  // (Transfer::batch_ready), else waits for the batch's deadline.
  void hand_over(const std::shared_ptr<Transfer>& t);
  // The deadline of wait number `wait` (Transfer::batch_wait_) is due.
  void on_batch_due(const std::shared_ptr<Transfer>& t, std::uint64_t wait);
  // A batch is handed over (or the transfer ends): its deadline is no longer awaited.
  void end_batch_wait(Transfer& t);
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
  asio::any_io_executor strand_;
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

// A socket curl asked us to watch (multi_loop.cpp). Defined here because the shard owns
// the set of them and drops it when it ends.
struct Engine::Socket {
  Socket(const asio::any_io_executor& strand, std::uint64_t socket_id)
      : descriptor(strand), id(socket_id) {}
  ~Socket() {
    // The fd belongs to curl: stop watching it without closing it.
    if (descriptor.is_open()) (void)descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  std::uint64_t id;
  int want = 0;
  bool reading = false;
  bool writing = false;
};

}  // namespace ondrix::httpclient::detail
