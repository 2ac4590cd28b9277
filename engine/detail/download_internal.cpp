// The helpers that the files of a download share (download_internal.hpp), and the
// engine's pool for blocking file work. Any thread.
#include "engine/detail/download_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "engine/http.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // awaitable operators

namespace {

// Every download awaits its file steps one at a time, and the manager's steps, the media
// merges and the syncs of resume saves share the pool: with a thread per download of a
// full queue, a slow sync or a long merge holds up no other download's step.
constexpr std::size_t kBlockingThreads = 8;

}  // namespace

// Built on the first call and shared from then on. When all its threads are busy, further work
// queues until one is free.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

namespace detail {

// Call it straight after the failing call, since another library call in between may overwrite
// errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Translates the failure in three independent parts (cause, certificate, handshake), each staying
// Unknown unless a case matches. A proxy failure that can be described as one leaves early through
// Error::proxy, which takes neither the certificate nor the handshake detail.
Error network_error(const httpclient::Error& error) {
  using Kind = httpclient::Error::Kind;
  using Cause = Error::Cause;
  Cause cause = Cause::Unknown;
  // The first match wins. A Connect failure with another errno falls through, so a reset while
  // connecting still ends as Reset. Proxy failures are kept out of that last test, so a reset at
  // the proxy is not blamed on the server.
  if (error.kind == Kind::Connect && error.os_error == ECONNREFUSED) {
    cause = Cause::Refused;
  } else if (error.kind == Kind::Resolve) {
    cause = Cause::HostNotFound;
  } else if (error.kind == Kind::Timeout) {
    cause = Cause::Timeout;
  } else if (error.kind == Kind::Tls) {
    cause = Cause::Tls;
  } else if (error.os_error == ECONNRESET && error.kind != Kind::Proxy) {
    cause = Cause::Reset;
  }
  Error::Certificate certificate = Error::Certificate::Unknown;
  switch (error.certificate) {
    case httpclient::Error::Certificate::Untrusted:
      certificate = Error::Certificate::Untrusted;
      break;
    case httpclient::Error::Certificate::Expired:
      certificate = Error::Certificate::Expired;
      break;
    case httpclient::Error::Certificate::WrongName:
      certificate = Error::Certificate::WrongName;
      break;
    case httpclient::Error::Certificate::Unknown:
      break;
  }
  Error::Handshake handshake = Error::Handshake::Unknown;
  switch (error.handshake) {
    case httpclient::Error::Handshake::NotTls:
      handshake = Error::Handshake::NotTls;
      break;
    case httpclient::Error::Handshake::Refused:
      handshake = Error::Handshake::Refused;
      break;
    case httpclient::Error::Handshake::Version:
      handshake = Error::Handshake::Version;
      break;
    case httpclient::Error::Handshake::Unknown:
      break;
  }
  // Stays empty without a host, so that no bare ":0" is reported as the peer.
  std::string peer;
  if (!error.host.empty()) peer = error.host + ":" + std::to_string(error.port);
  // A proxy failure with no proxy named is reported as a plain HTTP error with cause Unknown,
  // except for a Setting fault, which counts even without a name.
  if (error.kind == Kind::Proxy &&
      (!error.proxy.empty() || error.proxy_fault == httpclient::Error::ProxyFault::Setting)) {
    using Fault = httpclient::Error::ProxyFault;
    Cause at_proxy = Cause::ProxyFailed;
    switch (error.proxy_fault) {
      case Fault::NotFound:
        at_proxy = Cause::ProxyNotFound;
        break;
      case Fault::Refused:
        at_proxy = Cause::ProxyRefused;
        break;
      case Fault::Unreachable:
        at_proxy = Cause::ProxyUnreachable;
        break;
      case Fault::Tunnel:
        at_proxy = Cause::ProxyTunnel;
        break;
      case Fault::Auth:
        at_proxy = Cause::ProxyAuth;
        break;
      case Fault::Target:
        at_proxy = Cause::ProxyTarget;
        break;
      case Fault::Setting:
        at_proxy = Cause::ProxySetting;
        break;
      case Fault::Unknown:
        break;
    }
    // Clamped before the narrowing, which would otherwise wrap: -1 becomes 0 and 70000 becomes
    // 999.
    const auto status = static_cast<std::uint16_t>(std::clamp(error.proxy_status, 0, 999));
    return Error::proxy(error.message, at_proxy, error.proxy, std::move(peer), status);
  }
  return Error::http(error.message, cause, std::move(peer), certificate, handshake);
}

Error io_error(std::string_view what, const std::filesystem::path& file, std::error_code ec) {
  return Error::io(std::string(what) + " " + file.string() + ": " + ec.message());
}

// Loops because one call may write less than asked: if 4 of 10 bytes go out at offset 100, the
// next call writes 6 at 104. An interrupted call is repeated. On an error, the bytes already
// written stay in the file, and the caller is not told how many there were.
std::error_code write_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return {};
}

// Appends Range and Accept-Encoding without looking for existing ones, so the headers should have
// gone through engine_headers() first; otherwise a caller's own would be sent twice.
httpclient::Request first_request(const std::string& url, HeaderMap headers, std::uint64_t connections) {
  httpclient::Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.headers.emplace_back("Range", "bytes=0-");
  request.headers.emplace_back("Accept-Encoding", "identity");
  request.decode_content = false;
  // With one connection the first answer is the whole body, read by one writer; with
  // several it is the first segment's, gathered into chunks.
  request.receive_buffer = connections <= 1 ? kStraightReceiveBytes : kChunkedReceiveBytes;
  return request;
}

bool stop_requested(const Control& control) { return control.get() || control.is_closed(); }

asio::awaitable<void> control_ready(Control& control) { co_await control.async_ready(asio::use_awaitable); }

std::string_view default_user_agent() { return "Ondrix/" ONDRIX_VERSION; }

// Names are compared without regard to case, and repeated headers of other names are kept in
// order. The caller's User-Agent is kept whatever its value, as only its presence is tested.
HeaderMap engine_headers(const HeaderMap& caller) {
  HeaderMap out;
  out.reserve(caller.size() + 4);
  bool agent = false;
  for (const auto& h : caller) {
    if (text::iequals_ascii(h.first, "Range") || text::iequals_ascii(h.first, "If-Range") ||
        text::iequals_ascii(h.first, "Accept-Encoding"))
      continue;
    agent = agent || text::iequals_ascii(h.first, "User-Agent");
    out.push_back(h);
  }
  if (!agent) out.emplace_back("User-Agent", std::string(default_user_agent()));
  return out;
}

// Each round sends a fresh request, races it against the control channel and classes the result. A
// final answer, a stop or an exhausted run leaves the loop; otherwise it waits and tries again.
// The caller must handle nullopt as a stop, not as an error.
asio::awaitable<Result<std::optional<httpclient::Response>, Error>> ask_first(
    httpclient::Client& client, const std::function<httpclient::Request()>& request, retry::Stage stage,
    retry::Run& run, retry::Waits& waits, Clock& clock, Control& control,
    const std::function<void(std::uint64_t)>& report) {
  for (;;) {
    if (stop_requested(control)) co_return std::nullopt;
    // Named: g++ 12 mishandles temporaries with destructors in a co_await inside a loop.
    auto sending = client.send(request());
    auto stopping = control_ready(control);
    // The side that loses the race is cancelled, so a stop also ends a request still in flight.
    auto raced = co_await (std::move(sending) || std::move(stopping));
    if (raced.index() == 1) co_return std::nullopt;
    auto& answer = std::get<0>(raced);
    retry::Failure failure;
    Error error;
    if (!answer.ok()) {
      failure = retry::of(answer.error(), stage);
      error = network_error(answer.error());
    } else {
      failure = retry::of_status(answer->head());
      // Never means only that retrying is pointless, so an answer with an error status can come
      // back here as a success; the caller has to check the status.
      if (failure.again == retry::Again::Never) co_return std::optional(std::move(answer).value());
      error = Error::status(static_cast<std::uint16_t>(answer->head().status));
    }
    // No wait means the run allows no further try, and the latest failure becomes the result.
    const auto wait = run.next(failure);
    if (!wait) co_return Err{std::move(error)};
    {
      // The answer refers into raced and must not be used after this move; failure and error were
      // filled above for that reason. The inner scope destroys the response before the wait
      // starts.
      auto dropped = std::move(raced);  // a failed answer's connection is let go of during the wait
    }
    const auto waited = co_await retry::wait(clock, waits, *wait, failure.retry_after.has_value(), control, report);
    if (waited == retry::Waited::Stopped) co_return std::nullopt;
    if (waited == retry::Waited::OverBound) co_return Err{std::move(error)};
  }
}

// Looks at every Connection header and inside lists, so "Keep-Alive, Close" counts as closing.
bool connection_closes(const httpclient::ResponseHead& head) {
  for (const std::string& value : head.header_values("Connection")) {
    if (text::ascii_lower(value).find("close") != std::string::npos) return true;
  }
  return false;
}

// Reads only the first Content-Encoding header; " GZIP" becomes "gzip".
std::string content_coding(const httpclient::ResponseHead& head) {
  const auto value = http::first_value(head.headers, "Content-Encoding");
  if (!value) return {};
  std::string coding = text::ascii_lower(text::trim(*value));
  if (coding == "identity") coding.clear();
  return coding;
}

// The bytes are debited before any waiting. Without a limiter, or when there is nothing to wait
// for, it returns true at once and does not look at the control channel.
asio::awaitable<bool> pay(const std::shared_ptr<limiter::Limiter>& limiter, std::uint64_t n, Control& control) {
  if (!limiter || !limiter->debit(n)) co_return true;
  if (!limiter->pending_wait()) co_return true;
  auto which = co_await (limiter->wait_paid() || control_ready(control));
  co_return which.index() == 0;
}

asio::awaitable<std::optional<ChunkResult>> next_chunk_or_control(httpclient::Response& response,
                                                                  Control& control) {
  // Tested first because the buffered path below skips the race: a body that keeps the buffer
  // filled could otherwise hold off a stop for as long as data arrives.
  if (control.is_ready()) co_return std::nullopt;
  if (response.buffered_bytes() > 0) co_return co_await response.next_chunk();
  auto which = co_await (response.next_chunk() || control_ready(control));
  if (which.index() == 1) co_return std::nullopt;
  // The outer optional tells only whether the control channel came first; a failed read is still
  // an engaged result, carrying its error.
  co_return std::move(std::get<0>(which));
}

}  // namespace detail

Error network_error(const httpclient::Error& error) { return detail::network_error(error); }

}  // namespace ondrix::download
