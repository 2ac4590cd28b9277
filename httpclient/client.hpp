// The HTTP client: libcurl's multi interface driven by the Asio runtime.
//
// A request (`Client::send`) completes when the head of the final answer arrives, after
// our own redirect handling; the body is then pulled chunk by chunk with
// `Response::next_chunk`. Only http and https are spoken, also for redirects.
//
// Threads: every member of Client and Response may be called from any runtime thread.
// All curl calls for one transfer run on one strand (the client spreads transfers over a
// few curl multi handles, each with its own strand); awaiting coroutines resume on their
// own executor. One Response is read by one coroutine at a time (a second
// next_chunk() while one is pending fails with Kind::Other).
//
// Back-pressure: a Response buffers at most `Options::max_buffered` bytes plus one curl
// chunk; beyond that the transfer is paused until the reader drains the buffer. A
// paused transfer does not count as idle. A body chunk holds at most 256 KiB (and at
// most max_buffered): what arrived so far once 128 KiB of it, the whole body or a full
// buffer are in, or 40 ms after the reader began to wait, else the oldest buffered piece.
//
// Time limits: `connect_timeout` covers name resolution, connect, proxy and TLS set-up;
// `idle_read_timeout` ends a transfer that receives nothing for that long once its head
// has begun; before the head's first byte `first_byte_timeout` applies instead (servers
// that prepare an answer may think for minutes). There is no total time limit.
//
// Cancellation:
// - `send()` and `next_chunk()` honour Asio per-operation cancellation (any type), so
//   `co_await (client->send(r) || stop.changed())` ends the request at once, also during
//   connect or while waiting for the head. They then complete with Error::Kind::Cancelled.
// - `Response::cancel()` ends the transfer at once; a pending or later `next_chunk()`
//   completes with Cancelled. Destroying a Response cancels its transfer.
// - Destroying the Client cancels every transfer in flight (their Responses then report
//   Cancelled); Responses may outlive the Client safely.
// A cancelled transfer is removed from curl's multi handle right away (on the strand).
// Clients and Responses must be destroyed before the io_context they run on.
//
// Proxies: per request, `Request::proxy` if set, otherwise `Options::proxy_lookup(url)`
// (awaited), otherwise `Options::proxy_for(url)`, otherwise direct; re-decided for every
// redirect hop. Accepted proxy URLs: http://, https://, socks5h://, socks4a:// with
// optional user:pass@ (percent-decoded); text without a scheme is an http:// proxy.
// Anything else fails the request with Kind::Proxy (never a silent direct connection).
// A proxy that refuses the tunnel (CONNECT answered with 300 or more) fails the request
// with Kind::Proxy and "CONNECT tunnel failed, response N", followed by ": proxy
// authorization required" for a 407; a plain http request through a proxy gets the proxy's answer as the response. libcurl's
// own proxy discovery (http_proxy, no_proxy, ... in the environment) is always off.
//
// Redirects are followed here, not by curl: 301, 302, 303, 307 and 308 with a Location,
// at most Options::max_redirects, to http and https only. Cookie, Authorization and
// Proxy-Authorization are dropped when the origin (scheme, host, port) changes; 301/302/
// 303 turn a POST into a GET without body.
//
// Requests whose method or header names are not HTTP tokens, or whose header values hold
// CR, LF or NUL, are refused (Kind::Other) before anything is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::httpclient {

struct Options {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_read_timeout{60000};
  // The wait for the first byte of an answer's head, once the connection is up.
  std::chrono::milliseconds first_byte_timeout{180000};
  int max_redirects = 20;
  std::string user_agent;  // empty: no User-Agent header unless the request gives one
  std::optional<std::string> ca_file;  // replaces the system store (tests)
  // PEM certificates trusted besides the store above (the updater's own anchors).
  std::string extra_ca_pem;
  // Only https, for the first address and every redirect: an http hop fails with
  // Kind::UnsupportedScheme before anything is sent to it.
  bool https_only = false;
  // Proxy URL for a target address, "" = direct; an empty function = direct for all.
  // Called on the caller's thread before each hop; it may block briefly.
  std::function<std::string(std::string_view url)> proxy_for;
  // The same choice for answers that may take long (automatic detection): when set it is
  // used instead of proxy_for, co_awaited by the request's coroutine before each hop, so
  // it must suspend rather than block. Cancelling the request cancels the await; an
  // exception other than a cancellation fails the request with Kind::Proxy.
  std::function<asio::awaitable<std::string>(std::string url)> proxy_lookup;
  // Hosts that bypass the chosen proxy, in libcurl's NO_PROXY syntax; "" = none.
  std::string no_proxy;
  // Per transfer. 512 KiB keeps 16 parallel transfers within a few MiB while the
  // kernel's socket buffers absorb the reader's pauses.
  std::size_t max_buffered = std::size_t{512} << 10;
  // Ask for and decode compressed bodies (Accept-Encoding set by the client). Off: no
  // Accept-Encoding unless the request's headers carry one, and the body as received.
  bool decode_content = false;
};

// One connection a request is about to use, as Request::allow_connect sees it.
struct ConnectAttempt {
  std::string url;  // the hop's address
  // Direct: the numeric address of the peer ("127.0.0.1", "::1"). Through a proxy: the
  // target's host as written, brackets removed (an IP literal or a name).
  std::string address;
  std::uint16_t port = 0;  // the peer's port (through a proxy, the target's)
  bool through_proxy = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty (e.g. POST); dropped when a redirect turns it into GET
  std::optional<std::string> proxy;  // overrides Options' proxy choice for this request; "" = direct
  std::optional<bool> decode_content;  // overrides Options::decode_content
  // Consulted for every connection of every hop before anything is sent on it. Direct:
  // for each address before its socket is opened (so a refused address is never even
  // connected to), and again for a reused connection. Through a proxy: once per hop with
  // the target's host. false fails the request with Kind::Connect. Runs on the client's
  // threads; it must be quick and thread-safe. Empty: every connection is allowed.
  std::function<bool(const ConnectAttempt&)> allow_connect;
  // Bytes read from the socket at once (0: libcurl's 16 KiB, at most 512 KiB). Larger
  // suits a body drained straight into a file: fewer reads and polls per byte.
  std::size_t receive_buffer = 0;
  // Requests of one affinity (other than 0) go to one of the client's connection caches,
  // so that each finds the connection the one before it left; 0: the least loaded cache.
  std::uint64_t affinity = 0;
};

struct Error {
  enum class Kind {
    InvalidUrl,
    UnsupportedScheme,
    Connect,
    Resolve,
    Timeout,
    Tls,
    Proxy,
    TooManyRedirects,
    Cancelled,
    Protocol,
    ShortBody,  // the connection ended cleanly before the body's announced end
    Other
  };
  Kind kind = Kind::Other;
  // The client's error text, e.g. "Failed to connect to 127.0.0.1 port 1 after 0 ms:
  // Couldn't connect to server" (libcurl's detail, its summary only when the detail lacks it).
  std::string message;
  // The system's error number behind a failed connect, send or receive (ECONNREFUSED,
  // ECONNRESET, ...); 0 when none is known. Callers tell the common causes apart by it.
  int os_error = 0;
  // The host (as in the address, brackets kept) and port of the hop that failed, for a
  // failure of a transfer; empty and 0 for a request refused before it started.
  std::string host{};
  std::uint16_t port = 0;
  // What the peer's certificate check found (Kind::Tls).
  enum class Certificate { Unknown, Untrusted, Expired, WrongName };
  Certificate certificate = Certificate::Unknown;
  // What went wrong in a handshake without a certificate fault (Kind::Tls), from the TLS
  // library's error code: the peer answered in plain text (NotTls), sent an alert
  // (Refused), or shares no protocol version with us (Version).
  enum class Handshake { Unknown, NotTls, Refused, Version };
  Handshake handshake = Handshake::Unknown;
  // The "host:port" of the proxy the hop went through; empty when direct or not known.
  std::string proxy{};
  // What failed at the proxy (Kind::Proxy): its name did not resolve, its port refused
  // or could not be reached, it answered CONNECT with `proxy_status` (Tunnel) or asked
  // for credentials (Auth), it could not reach the target (Target: a SOCKS reply), or the
  // proxy setting or its automatic choice could not be used (Setting).
  enum class ProxyFault { Unknown, NotFound, Refused, Unreachable, Tunnel, Auth, Target, Setting };
  ProxyFault proxy_fault = ProxyFault::Unknown;
  int proxy_status = 0;
  // The answer's own form is at fault (a head that cannot be read or is too large):
  // asking the same server again gets the same answer.
  bool malformed = false;
};

struct ResponseHead {
  int status = 0;
  // Every header of the final answer, in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string final_url;  // address of the final answer after redirects
  // Body length, only when exactly known: one valid Content-Length, no chunked framing
  // and no decoding transform of the body (0 for HEAD, 204 and 304).
  std::optional<std::uint64_t> content_length;

  // First value of a header (name compared ASCII case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// Takes a body straight from the receive path (Response::drain), with no copy into
// chunks and no hand-over to the reader per piece.
class BodySink {
 public:
  enum class Take {
    All,     // the piece is taken: go on
    End,     // nothing more is wanted: the rest of the body is dropped, the transfer ends
    Refuse,  // not this piece: it and the rest of the body go to next_chunk()
  };
  virtual ~BodySink() = default;
  // One received piece (libcurl hands them over in at most 16 KiB), in order. Runs on a
  // client thread, never twice at once for one transfer; it may block briefly (a file
  // write), which holds up the other transfers of that thread meanwhile.
  virtual Take take(const char* data, std::size_t size) = 0;
  // The client call that handed over pieces has returned (same thread as take): a sink
  // that gathers pieces into larger writes writes them now, so that none waits for a
  // next piece that may be long in coming. End ends the drain as from take.
  virtual Take delivered() { return Take::All; }
};

// How a drain ended without an error.
enum class Drained {
  BodyEnded,    // the whole body went to the sink
  SinkEnded,    // the sink answered End (the transfer is ended)
  SinkRefused,  // the sink answered Refuse: read the rest with next_chunk()
};

namespace detail {
class Pool;
class Transfer;
}  // namespace detail

// Move-only; owns the transfer. Destroying it cancels the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  const ResponseHead& head() const;

  // Next piece of the body; nullopt = the body ended normally. After an error or the
  // end, further calls give the same outcome.
  asio::awaitable<Result<std::optional<std::string>, Error>> next_chunk();

  // Ends the transfer at once; thread-safe.
  void cancel();

  // Optional: gives the buffer of a chunk whose bytes were used back to the transfer, so
  // that later chunks are handed over in reused memory, without a copy and without fresh
  // allocations (which page-fault). Any thread; buffers that do not fit are dropped.
  void recycle(std::string buffer);

  // Hands the body to `sink` as it is received (what is buffered already first) until
  // the body ends, the sink ends or refuses, or the transfer fails. Honours
  // per-operation cancellation like next_chunk() (the transfer then ends). Once it has
  // completed, in any way, the transfer never calls `sink` again. Not while a
  // next_chunk() is pending (nor the other way round).
  asio::awaitable<Result<Drained, Error>> drain(std::shared_ptr<BodySink> sink);

  // Body bytes received and not yet handed to the reader (test hook).
  std::size_t buffered_bytes() const;

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Transfer> transfer, ResponseHead head);
  std::shared_ptr<detail::Transfer> transfer_;
  ResponseHead head_;
};

// Used through std::shared_ptr<Client>.
class Client {
 public:
  Client(asio::any_io_executor ex, Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const;

  // Completes when the head of the final answer (after redirects) has arrived. The
  // returned awaitable keeps what it needs alive: it may be awaited after the Client is
  // gone (it then fails with Cancelled).
  asio::awaitable<Result<Response, Error>> send(Request req);

 private:
  static asio::awaitable<Result<Response, Error>> run(std::shared_ptr<detail::Pool> pool,
                                                      Request req);
  std::shared_ptr<detail::Pool> pool_;
};

// Checks a proxy URL the way send() would use it ("" = direct is valid).
Result<void, Error> check_proxy_url(std::string_view proxy_url);

}  // namespace ondrix::httpclient
