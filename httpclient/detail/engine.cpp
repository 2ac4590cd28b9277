// The engine's front door: the Pool that makes the shards and picks one for each new
// transfer, and the io_context service that runs the shards' loops and tears the shards
// down when the context shuts down first. pick() and shutdown() may be called from any
// thread.
#include "httpclient/detail/engine.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace ondrix::httpclient::detail {

namespace {

// Enough shards to spread TLS and copying over a few cores, few enough that small
// clients keep most requests on one connection cache.
std::size_t shard_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

// The shards' loops of one io_context, shared by all its clients: loop i runs shard i of
// each. A loop is an io_context of its own run by one thread. On the caller's pool of
// threads every socket event and every hand-over went through the pool's queue, where a
// thread that takes a handler while others are queued wakes a sleeping peer: most of the
// CPU on connections that bring a few MiB/s each went to those wake-ups. On its own
// thread a loop sleeps in epoll and wakes for its sockets alone; only the finished
// chunks cross over, posted to the reader's own executor.
//
// Also knows every engine of the context: its shutdown() runs first when the context
// shuts down (services stop in reverse order of creation), while the reactor and the
// timers still work; it stops the loops and ends every engine there (Engine::teardown).
// The loops' contexts (and what is still queued on them) go only with the service,
// after the caller's context dropped its own handlers: those hold transfers, and so
// engines whose timers and descriptors belong to the loops.
class Loops final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Loops(asio::execution_context& ctx) : service(ctx) {
    const std::size_t n = shard_count();
    loops_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->thread = std::thread([context = &loop->context] { context->run(); });
      loops_.push_back(std::move(loop));
    }
  }
  ~Loops() override { stop(); }

  std::size_t size() const { return loops_.size(); }
  asio::any_io_executor executor(std::size_t i) const { return loops_[i]->context.get_executor(); }

  void add(const std::shared_ptr<Engine>& e) {
    std::lock_guard lock(mutex_);
    std::erase_if(engines_, [](const auto& w) { return w.expired(); });
    engines_.push_back(e);
  }

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };

  void stop() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->context.stop();
      if (loop->thread.joinable()) loop->thread.join();
    }
  }

  void shutdown() override {
    stop();
    std::vector<std::weak_ptr<Engine>> engines;
    {
      std::lock_guard lock(mutex_);
      engines.swap(engines_);
    }
    for (auto& w : engines) {
      if (auto e = w.lock()) e->teardown();
    }
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Engine>> engines_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Pool

Pool::Pool(asio::any_io_executor ex, Options opts)
    : opts_(std::make_shared<const Options>(std::move(opts))) {
  auto& loops = asio::use_service<Loops>(asio::query(ex, asio::execution::context));
  shards_.reserve(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    shards_.push_back(std::make_shared<Engine>(loops.executor(i), opts_));
    loops.add(shards_.back());
  }
}

Pool::~Pool() = default;

std::shared_ptr<Engine> Pool::pick(std::uint64_t affinity) {
  if (affinity != 0) return shards_[affinity % shards_.size()];
  // Least loaded; the starting point turns so that ties spread evenly.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  std::size_t best = start % shards_.size();
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    const std::size_t k = (start + i) % shards_.size();
    if (shards_[k]->load() < shards_[best]->load()) best = k;
  }
  return shards_[best];
}

void Pool::shutdown() {
  for (auto& e : shards_) e->shutdown();
}

}  // namespace ondrix::httpclient::detail
