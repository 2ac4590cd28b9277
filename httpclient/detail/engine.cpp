#include "httpclient/detail/engine.hpp"

#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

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

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error::Kind kind_of(CURLcode code, bool uses_proxy) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Kind::UnsupportedScheme;
    case CURLE_URL_MALFORMAT:
      return Error::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::Kind::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Error::Kind::Proxy;
    case CURLE_COULDNT_CONNECT:
      // With a proxy the only peer curl connects to is the proxy.
      return uses_proxy ? Error::Kind::Proxy : Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::Kind::TooManyRedirects;
    case CURLE_ABORTED_BY_CALLBACK:
      return Error::Kind::Cancelled;
    case CURLE_PARTIAL_FILE:
      return Error::Kind::ShortBody;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return Error::Kind::Protocol;
    default:
      return Error::Kind::Other;
  }
}

// A proxy that answered CONNECT with a refusal: curl reports a receive failure, but the
// proxy decided, and a 407 means its credentials are missing or wrong.
void classify_tunnel_refusal(CURL* easy, Error& err) {
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK || code < 300) {
    return;
  }
  err.kind = Error::Kind::Proxy;
  err.message = "CONNECT tunnel failed, response " + std::to_string(code);
  if (code == 407) err.message += ": proxy authorization required";
}

}  // namespace

Error make_error(CURLcode code, const char* detail, bool uses_proxy) {
  std::string message = curl_easy_strerror(code);
  std::string_view extra = detail ? trim_ows(detail) : std::string_view{};
  if (!extra.empty()) {
    message += ": ";
    message += extra;
  }
  return Error{kind_of(code, uses_proxy), std::move(message)};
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
// Transfer

Transfer::Transfer(std::shared_ptr<Engine> engine, std::size_t max_buffered,
                   std::chrono::milliseconds idle_timeout)
    : engine_(std::move(engine)),
      easy_(curl_easy_init()),
      max_buffered_(std::max<std::size_t>(max_buffered, 1)),
      idle_timeout_(idle_timeout),
      chunk_bytes_(std::min(kChunkBytes, max_buffered_)),
      idle_timer_(engine_->strand()) {
  if (!easy_) throw std::bad_alloc();
  engine_->load_.fetch_add(1, std::memory_order_relaxed);
}

Transfer::~Transfer() {
  for (auto& chunk : chunks_) spares_.push_back(std::move(chunk));
  {
    std::lock_guard lock(recycled_mutex_);
    for (auto& buffer : recycled_) spares_.push_back(std::move(buffer));
  }
  engine_->keep_buffers(spares_);
  engine_->load_.fetch_sub(1, std::memory_order_relaxed);
}

void Transfer::append_body(const char* data, std::size_t len) {
  while (len > 0) {
    if (chunks_.empty() || chunks_.back().size() >= chunk_bytes_) {
      std::string chunk;
      if (!spares_.empty()) {
        chunk.swap(spares_.back());
        spares_.pop_back();
      } else {
        chunk = engine_->take_buffer();
      }
      // A whole chunk at once, unless the rest of the body is known to be smaller.
      std::size_t want = chunk_bytes_;
      if (body_left_ && *body_left_ < want) want = std::max<std::size_t>(*body_left_, len);
      if (chunk.capacity() < want) chunk.reserve(want);
      chunks_.push_back(std::move(chunk));
    }
    std::string& back = chunks_.back();
    const std::size_t n = std::min(len, chunk_bytes_ - back.size());
    back.append(data, n);
    data += n;
    len -= n;
    pending_bytes_ += n;
    if (body_left_) *body_left_ -= std::min<std::uint64_t>(*body_left_, n);
  }
  buffered_.store(pending_bytes_, std::memory_order_relaxed);
}

std::string Transfer::take_chunk() {
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  pending_bytes_ -= chunk.size();
  buffered_.store(pending_bytes_, std::memory_order_relaxed);
  std::string replacement;
  {
    std::lock_guard lock(recycled_mutex_);
    if (!recycled_.empty()) {
      replacement = std::move(recycled_.back());
      recycled_.pop_back();
    }
  }
  if (replacement.capacity() >= chunk_bytes_) {
    // The reader gave a buffer back: hand this one out as it is and keep the other.
    if (spares_.size() < kSpares) spares_.push_back(std::move(replacement));
    return chunk;
  }
  if (spares_.size() < kSpares) {
    // Hand out an exact-size copy and keep the buffer. A buffer handed out by move is
    // freed by the reader on another thread, and glibc gives such blocks back to the
    // kernel often enough that the next chunk page-faults its way through fresh memory
    // (measured: about half of the received bytes). The copy is of data still in cache,
    // and short-lived exact-size blocks are reused by malloc without faults.
    std::string piece(chunk);
    chunk.clear();
    spares_.push_back(std::move(chunk));
    return piece;
  }
  return chunk;
}

void Transfer::recycle(std::string buffer) {
  if (buffer.capacity() < chunk_bytes_) return;
  buffer.clear();
  std::lock_guard lock(recycled_mutex_);
  if (recycled_.size() < kRecycled) recycled_.push_back(std::move(buffer));
}

void Transfer::end_drain(DrainResult result) {
  sink_.reset();
  if (auto w = std::move(drain_waiter_)) w->complete(std::move(result));
}

void Transfer::queue_ready() {
  if (ready_queued_) return;
  ready_queued_ = true;
  engine_->ready_.push_back(shared_from_this());
}

void Transfer::drop_body() {
  chunks_.clear();
  pending_bytes_ = 0;
  buffered_.store(0, std::memory_order_relaxed);
}

ResponseHead Transfer::build_head() const {
  ResponseHead head;
  head.status = status_;
  head.headers = headers_;
  head.final_url = url_;

  // Only an exact body length: one consistent Content-Length, no chunked framing and no
  // decoding transform applied by us.
  std::optional<std::uint64_t> length;
  bool consistent = true;
  bool encoded = false;
  bool chunked = false;
  for (const auto& [name, value] : headers_) {
    if (iequals(name, "Content-Length")) {
      auto v = parse_decimal(trim_ows(value));
      if (!v || (length && *length != *v)) consistent = false;
      if (v) length = v;
    } else if (iequals(name, "Content-Encoding")) {
      if (!iequals(trim_ows(value), "identity")) encoded = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      chunked = true;
    }
  }
  if (method_ == "HEAD" || status_ == 204 || status_ == 304) {
    head.content_length = 0;
  } else if (length && consistent && !chunked && !(encoded && decoded_)) {
    head.content_length = length;
  }
  return head;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  t->touch();
  if (t->head_done_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts a new head (after 1xx interim answers).
    t->headers_.clear();
    t->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      int v = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
      if (ec == std::errc{} && end == code.data() + code.size()) t->status_ = v;
    }
    return len;
  }
  if (line.empty()) {
    if (t->status_ == 0) {
      long code = 0;
      curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
      t->status_ = static_cast<int>(code);
    }
    if (t->status_ >= 100 && t->status_ < 200 && t->status_ != 101) return len;  // interim
    t->head_done_ = true;
    if (auto head = t->build_head(); head.content_length) t->body_left_ = head.content_length;
    if (t->head_waiter_) {
      auto w = std::move(t->head_waiter_);
      w->complete(t->build_head());
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    // Obsolete line folding: continues the previous value.
    auto& value = t->headers_.back().second;
    value += ' ';
    value += trim_ows(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // not a header line; ignore
  t->headers_.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                           std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->sink_) {
    // Straight from curl's receive buffer: nothing is buffered, so nothing pauses.
    t->touch();
    switch (t->sink_->take(data, len)) {
      case BodySink::Take::All:
        if (t->body_left_) *t->body_left_ -= std::min<std::uint64_t>(*t->body_left_, len);
        t->queue_ready();
        return len;
      case BodySink::Take::End:
        t->end_drain(Drained::SinkEnded);
        // The body's last piece: curl completes the transfer as usual and keeps the
        // connection for the next request. Else it ends it with a write error, which
        // nobody reads.
        if (t->body_left_ && *t->body_left_ <= len) {
          *t->body_left_ = 0;
          return len;
        }
        return 0;
      case BodySink::Take::Refuse:
        t->end_drain(Drained::SinkRefused);
        break;  // this piece and the rest as chunks
    }
  }
  // Back-pressure: refuse the chunk once the buffer is full; curl keeps it and hands it
  // over again after curl_easy_pause(CURLPAUSE_CONT). This callback may run from inside
  // that unpause call (Engine::maybe_resume), so all state is consistent before it.
  if (t->pending_bytes_ >= t->max_buffered_) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->touch();
  t->append_body(data, len);
  // A waiting reader is woken once the curl call returns (Engine::deliver_ready), so
  // that everything curl reads in one go travels as one chunk.
  if (t->chunk_waiter_) t->queue_ready();
  return len;
}

int Transfer::on_prereq(void* self, char* primary_ip, char*, int primary_port, int) {
  // The connection (and any proxy tunnel and TLS) is up: from now on silence counts as idle.
  auto* t = static_cast<Transfer*>(self);
  if (t->connect_check_ && !t->uses_proxy_) {
    // A connection taken from the cache never passed on_open_socket for this request.
    ConnectAttempt attempt{t->url_, primary_ip ? primary_ip : "", static_cast<std::uint16_t>(primary_port), false};
    if (!t->connect_check_(attempt)) {
      t->connect_refused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t->touch();
  if (!t->idle_armed_ && t->idle_timeout_.count() > 0) {
    t->engine_->arm_idle(t->shared_from_this());
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN && !t->uses_proxy_) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    if (!t->connect_check_(ConnectAttempt{t->url_, text, port, false})) {
      t->connect_refused_ = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// ---------------------------------------------------------------------------------------
// Engine

struct Engine::Socket {
  Socket(const asio::strand<asio::any_io_executor>& strand, std::uint64_t socket_id)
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

namespace {

// The executor under `ex` when `ex` is a strand: a strand made on top of another one
// runs inside it, which would serialise every shard (and the caller) on one strand.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace

Engine::Engine(asio::any_io_executor ex, std::shared_ptr<const Options> opts)
    : opts_(std::move(opts)), strand_(asio::make_strand(unwrap_strand(ex))), timer_(strand_) {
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

std::shared_ptr<Engine> Pool::pick() {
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

// ---------------------------------------------------------------------------------------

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
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), w = std::move(w),
                       op]() mutable {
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
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), w = std::move(w),
                       op]() mutable {
    if (t->pending_bytes_ > 0) {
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
  });
}

void Engine::drain(std::shared_ptr<Transfer> t, std::shared_ptr<BodySink> sink,
                   std::unique_ptr<Waiter<DrainResult>> w, std::uint64_t op) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), sink = std::move(sink), w = std::move(w),
                       op]() mutable {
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
  asio::post(strand_, [self = shared_from_this(), t = std::move(t), err = std::move(err)]() mutable {
    self->do_abort(t, std::move(err));
  });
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
  remove(*t);
  active_.erase(t->easy());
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
  t->idle_timer_.expires_at(t->last_activity_ + t->idle_timeout_);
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
  if (now - t->last_activity_ >= t->idle_timeout_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->idle_timeout_).count();
    do_abort(t, Error{Error::Kind::Timeout, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                                ": no data received for " + std::to_string(ms) +
                                                " ms"});
    return;
  }
  arm_idle(t);
}

void Engine::deliver_ready() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& t : ready) {
    t->ready_queued_ = false;
    if (t->chunk_waiter_ && t->pending_bytes_ > 0) {
      auto w = std::move(t->chunk_waiter_);
      w->complete(std::optional<std::string>(t->take_chunk()));
    } else if (t->sink_ && t->sink_->delivered() == BodySink::Take::End) {
      t->end_drain(Drained::SinkEnded);
      do_abort(t, Error{Error::Kind::Cancelled, "Request cancelled"});
    }
  }
}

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
    } else if (code != CURLE_OK) {
      t->error_ = make_error(code, t->errbuf_, t->uses_proxy_);
      if (t->uses_proxy_) classify_tunnel_refusal(easy, *t->error_);
    } else if (!t->head_done_) {
      t->error_ = Error{Error::Kind::Protocol, "The server's answer ended before its head"};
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
  if ((s.want & CURL_POLL_IN) && !s.reading) {
    s.reading = true;
    s.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [weak, fd, id = s.id](asio::error_code ec) {
                              if (auto self = weak.lock()) {
                                self->on_socket_ready(fd, id, CURL_CSELECT_IN, ec);
                              }
                            });
  }
  if ((s.want & CURL_POLL_OUT) && !s.writing) {
    s.writing = true;
    s.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                            [weak, fd, id = s.id](asio::error_code ec) {
                              if (auto self = weak.lock()) {
                                self->on_socket_ready(fd, id, CURL_CSELECT_OUT, ec);
                              }
                            });
  }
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

