#include "runtime/runtime.hpp"

#include <algorithm>

namespace ondrix::runtime {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads ? blocking_threads : 1) {
  // Half the hardware threads: whenever more than one handler is queued, a thread that
  // takes one wakes a sleeping peer, and with a thread per core those wake-ups between
  // cores cost more than the extra threads bring (measured: 16 connections over HTTPS
  // 20 % faster with half, less CPU everywhere). The other half is left to the blocking
  // pools and the kernel's network work; the HTTP client's shards (cores / 2, at most 4)
  // still each have a thread.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace ondrix::runtime
