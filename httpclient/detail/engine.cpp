// The engine's front door: the Pool that makes the shards and picks one for each new
// transfer, and the io_context service that tears the shards down when the context
// shuts down first. pick() and shutdown() may be called from any thread.
#include "httpclient/detail/engine.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace ondrix::httpclient::detail {

namespace {

// Knows every engine of one io_context; its shutdown() runs first when the context
// shuts down (services stop in reverse order of creation), while the reactor and the
// timers still work.
class EngineRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit EngineRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Engine>& e) {
    std::lock_guard lock(mutex_);
    std::erase_if(engines_, [](const auto& w) { return w.expired(); });
    engines_.push_back(e);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Engine>> engines;
    {
      std::lock_guard lock(mutex_);
      engines.swap(engines_);
    }
    for (auto& w : engines) {
      if (auto e = w.lock()) e->teardown();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Engine>> engines_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Pool

namespace {

// Enough strands to spread TLS and copying over a few cores, few enough that small
// clients keep most requests on one connection cache.
std::size_t shard_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

}  // namespace

Pool::Pool(asio::any_io_executor ex, Options opts)
    : opts_(std::make_shared<const Options>(std::move(opts))) {
  const std::size_t n = shard_count();
  shards_.reserve(n);
  auto& registry = asio::use_service<EngineRegistry>(asio::query(ex, asio::execution::context));
  for (std::size_t i = 0; i < n; ++i) {
    shards_.push_back(std::make_shared<Engine>(ex, opts_));
    registry.add(shards_.back());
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
