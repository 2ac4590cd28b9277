// The curl bridge: libcurl multi handles driven by Asio, one per shard.
//
// Design note. curl's multi_socket interface tells us which sockets to watch
// (CURLMOPT_SOCKETFUNCTION) and when to call it back (CURLMOPT_TIMERFUNCTION). Each
// watched socket gets a posix::stream_descriptor used only for readiness waits; the
// descriptor never owns the fd (curl closes it through CURLOPT_CLOSESOCKETFUNCTION,
// where we release the descriptor first so epoll never keeps a stale entry).
// Every curl call and every callback runs on the engine's loop (one thread of its own,
// see engine.cpp), so neither the multi handle nor any easy handle is ever touched by
// two threads; results are posted to the waiting coroutine's own executor. Callbacks only record
// state and post completions; handles are added/removed only outside curl calls.
//
// Lifetime: the Engine is shared by the Client and by every Transfer (so by every
// Response); it lives until the last of them is gone. Client destruction calls
// shutdown(), which aborts every transfer in flight. When the io_context shuts down
// first (its queued handlers then never run), a service on the context tears every
// engine down instead (Engine::teardown).
//
// Files: the Pool of shards here; one shard in shard.hpp (shard.cpp), its multi-handle
// loop in multi_loop.cpp, one request in transfer.hpp (transfer.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "httpclient/client.hpp"
#include "httpclient/detail/shard.hpp"
#include "runtime/asio.hpp"

namespace ondrix::httpclient::detail {

// The client's engines ("shards"): each has its own multi handle, connection cache and
// loop thread, so the receive path of different transfers (TLS decryption, copying into
// chunks) runs on several threads at once. A new transfer goes to the shard with the
// fewest live transfers (ties in turn). Thread-safe.
class Pool {
 public:
  Pool(asio::any_io_executor ex, Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const Options& options() const { return *opts_; }
  // The shard of `affinity` when it is not 0, else the least loaded one.
  std::shared_ptr<Engine> pick(std::uint64_t affinity = 0);
  // Shuts every shard down (see Engine::shutdown).
  void shutdown();

 private:
  std::shared_ptr<const Options> opts_;
  std::vector<std::shared_ptr<Engine>> shards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ondrix::httpclient::detail
