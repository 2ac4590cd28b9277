// One request's side of the curl bridge: the head parsed from curl's header lines, the
// body buffered in chunks with back-pressure, the connect check, and the curl code of a
// finished transfer turned into our error. The callbacks run on the shard's strand,
// inside curl calls; recycle() runs on the reader's thread.
#include "httpclient/detail/transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "httpclient/detail/shard.hpp"
#include "url/url.hpp"

namespace ondrix::httpclient::detail {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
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

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

void classify_tunnel_refusal(CURL* easy, Error& err) {
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK || code < 300) {
    return;
  }
  err.kind = Error::Kind::Proxy;
  err.message = "CONNECT tunnel failed, response " + std::to_string(code);
  if (code == 407) err.message += ": proxy authorization required";
  err.proxy_fault = code == 407 ? Error::ProxyFault::Auth : Error::ProxyFault::Tunnel;
  err.proxy_status = static_cast<int>(std::min<long>(code, 999));
}

void classify_proxy_fault(CURLcode code, long socks_result, Error& err) {
  using Fault = Error::ProxyFault;
  if (err.kind != Error::Kind::Proxy || err.proxy_fault != Fault::Unknown) return;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      err.proxy_fault = Fault::NotFound;
      return;
    case CURLE_COULDNT_CONNECT:
      err.proxy_fault = err.os_error == ECONNREFUSED ? Fault::Refused : Fault::Unreachable;
      return;
    case CURLE_PROXY:
      break;
    default:
      return;
  }
  switch (static_cast<CURLproxycode>(socks_result)) {
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_IDENTD:
    case CURLPX_IDENTD_DIFFER:
      err.proxy_fault = Fault::Auth;
      return;
    case CURLPX_REQUEST_FAILED:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_TTL_EXPIRED:
      err.proxy_fault = Fault::Target;
      return;
    default:
      return;
  }
}

void classify_handshake(Error& err) {
  using Handshake = Error::Handshake;
  if (err.kind != Error::Kind::Tls || err.certificate != Error::Certificate::Unknown) return;
  // OpenSSL's text of an error: "error:" and its packed code in eight hex digits, then
  // ':' (curl's own summary before it may hold "error:" too).
  std::optional<unsigned long> found;
  for (std::size_t at = err.message.find("error:"); at != std::string::npos && !found;
       at = err.message.find("error:", at + 1)) {
    const std::string_view code = std::string_view(err.message).substr(at + 6, 9);
    unsigned long packed = 0;
    const auto [stop, ec] = std::from_chars(
        code.data(), code.data() + std::min<std::size_t>(code.size(), 8), packed, 16);
    if (ec == std::errc{} && code.size() == 9 && stop == code.data() + 8 && code[8] == ':')
      found = packed;
  }
  if (!found) return;
  const unsigned long packed = *found;
  if (ERR_GET_LIB(packed) != ERR_LIB_SSL) return;
  const int reason = ERR_GET_REASON(packed);
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
      err.handshake = Handshake::NotTls;
      return;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    // What an old server's TLS 1.0 or 1.1 handshake meets here.
    case SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      err.handshake = Handshake::Version;
      return;
    default:
      break;
  }
  // An alert the peer sent: reasons from SSL_AD_REASON_OFFSET on are the alert's number.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    err.handshake = Handshake::Refused;
}

void classify_certificate(CURL* easy, Error& err) {
  using Certificate = Error::Certificate;
  long result = X509_V_OK;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK) result = X509_V_OK;
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      err.certificate = Certificate::Expired;
      return;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      err.certificate = Certificate::Untrusted;
      return;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      err.certificate = Certificate::WrongName;
      return;
    default:
      break;
  }
  // curl checks the name itself, after a chain that verified.
  if (err.message.find("target host name") != std::string::npos)
    err.certificate = Certificate::WrongName;
}

void name_peer(const std::string& url, Error& err) {
  auto parsed = url::parse(url);
  if (!parsed.ok()) return;
  err.host = std::string(parsed->hostname());
  err.port = parsed->port_or_default().value_or(0);
}

Error make_error(CURLcode code, const char* detail, bool uses_proxy, int os_error) {
  const std::string_view summary = curl_easy_strerror(code);
  std::string_view extra = detail ? trim_ows(detail) : std::string_view{};
  // libcurl's detail often ends with the summary itself: said once.
  std::string message;
  if (extra.empty()) {
    message = summary;
  } else if (extra.find(summary) != std::string_view::npos) {
    message = extra;
  } else {
    message = std::string(summary) + ": " + std::string(extra);
  }
  Error error{kind_of(code, uses_proxy), std::move(message), os_error};
  // A head curl cannot read or will not hold (a line past its 100 KiB), or a body in a
  // coding it cannot undo: the same server sends the same again.
  error.malformed = code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_OUT_OF_MEMORY ||
                    code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_FILESIZE_EXCEEDED;
  return error;
}

// ---------------------------------------------------------------------------------------
// Transfer

Transfer::Transfer(std::shared_ptr<Engine> engine, std::size_t max_buffered,
                   std::chrono::milliseconds idle_timeout,
                   std::chrono::milliseconds first_byte_timeout)
    : engine_(std::move(engine)),
      easy_(curl_easy_init()),
      max_buffered_(std::max<std::size_t>(max_buffered, 1)),
      idle_timeout_(idle_timeout),
      first_byte_timeout_(first_byte_timeout),
      chunk_bytes_(std::min(kChunkBytes, max_buffered_)),
      idle_timer_(engine_->strand()),
      batch_timer_(engine_->strand()) {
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
    // and short-lived exact-size blocks are reused by malloc without faults. A reader
    // that gives buffers back gets a copy of a whole chunk's capacity: it comes back, and
    // from then on chunks go out as they are, without copies.
    std::string piece;
    if (recycles_.load(std::memory_order_relaxed)) piece.reserve(chunk_bytes_);
    piece.assign(chunk);
    chunk.clear();
    spares_.push_back(std::move(chunk));
    return piece;
  }
  return chunk;
}

void Transfer::recycle(std::string buffer) {
  recycles_.store(true, std::memory_order_relaxed);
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

bool Transfer::batch_ready() const {
  return finished_ || paused_ || pending_bytes_ >= std::min(kBatchBytes, chunk_bytes_) ||
         (body_left_ && *body_left_ == 0);
}

void Transfer::drop_body() {
  chunks_.clear();
  pending_bytes_ = 0;
  buffered_.store(0, std::memory_order_relaxed);
}

namespace {

// Two Content-Length values that differ, without chunked framing: the body's end is
// unknown, and taking either of them could report a cut body as complete (RFC 9112 6.3).
bool lengths_disagree(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Transfer-Encoding")) return false;
  }
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Content-Length")) continue;
    const auto v = parse_decimal(trim_ows(value));
    if (!v) continue;
    if (length && *length != *v) return true;
    length = v;
  }
  return false;
}

}  // namespace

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
  t->head_begun_ = true;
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
    if (lengths_disagree(t->headers_)) {
      t->framing_error_ = true;
      return 0;  // curl ends the transfer (and its connection) with a write error
    }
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
    ConnectAttempt attempt{t->url_, primary_ip ? primary_ip : "",
                           static_cast<std::uint16_t>(primary_port), false};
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

}  // namespace ondrix::httpclient::detail
