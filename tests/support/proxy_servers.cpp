/*
 * Implements the two proxies on one shared core: an accept loop on a private io_context and thread
 * starts one coroutine per connection. That coroutine runs a handshake against a timer, and the
 * handshake parses and logs the request, connects the target and answers. When it succeeds,
 * relay() copies bytes both ways, and in either case the client is closed gracefully. All
 * coroutines of a proxy run on its single thread, so connection state needs no lock; only the
 * request log, the counters and the shutdown are shared with callers.
 */
#include "tests/support/proxy_servers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/text.hpp"
#include "runtime/asio.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/graceful_close.hpp"

#include <asio/ssl.hpp>

namespace ondrix::testing {

using asio::ip::tcp;
using namespace ondrix::runtime;  // awaitable operators

namespace {

// Completion token: errors come back as values; a closed peer is normal here.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Checked before each read, so a head buffer can overshoot it by one 4096-byte chunk.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxSocksField = 255;  // user id and host name, each

using TlsStream = asio::ssl::stream<tcp::socket>;


// Accepts decimal digits only, for 1 to 65535. Parsing into an unsigned keeps 65536 from wrapping
// to 0, and comparing `end` refuses trailing text such as "80x".
std::optional<std::uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The only resolution these proxies do: loopback names to 127.0.0.1, nothing else, so a
// test can never make them reach another address.
bool is_loopback_name(std::string_view host) {
  return text::iequals_ascii(host, "localhost") || text::iequals_ascii(host, "localhost.") || host == "127.0.0.1";
}

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view in) {
  // Gives the 6-bit value of a character, or -1 for one outside the alphabet, which includes '='.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  // Each group of four characters holds 24 bits. "cHc=" gives 28, 7, 28 and one pad, so the bits
  // are 0x707700 and the two bytes kept are "pw". Empty input gives an empty string, not nullopt.
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls through to value() and is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        bits <<= 6;
        continue;
      }
      const int v = value(c);
      // The pad test refuses data after padding, as in "ab=c".
      if (v < 0 || pad > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view data) {
  // async_write completes when everything is sent or an error occurs, so no caller has to handle a
  // partial write. The bytes behind `data` must stay alive until then.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  co_return !ec;
}

// Appends what the peer sends next; false once it closed or failed.
template <class Stream>
asio::awaitable<bool> read_more(Stream& stream, std::string& buffer) {
  std::array<char, 4096> chunk{};
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
  buffer.append(chunk.data(), n);
  // Bytes that arrive together with an error still count as progress; the caller gets to parse
  // them, and the next read reports the end.
  co_return !ec || n > 0;
}

// Copies one direction until the source ends, a write fails or `done` is set. `done` is a
// reference into relay()'s frame and is looked at between reads, for the case where this side is
// busy writing when the other one finishes.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, const bool& done) {
  std::array<char, 16 * 1024> chunk{};
  while (!done) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
    // Written before `ec` is looked at, so that bytes delivered along with an error are not lost.
    if (n > 0 && !co_await write_all(to, std::string_view(chunk.data(), n))) co_return;
    if (ec) co_return;
  }
}

template <class Stream>
asio::awaitable<void> client_to_target(Stream& client, tcp::socket& target, bool& done) {
  co_await pump(client, target, done);
  // The client is done sending: pass the half close on; the target may still answer.
  std::error_code ec;
  // Only the sending side is shut down, because target_to_client() may still be reading the
  // answer. The error is ignored: the target may already be gone.
  target.shutdown(tcp::socket::shutdown_send, ec);
}

template <class Stream>
asio::awaitable<void> target_to_client(tcp::socket& target, Stream& client, bool& done) {
  co_await pump(target, client, done);
  // The target ended: nothing more can come back, so stop reading from the client.
  done = true;
  std::error_code ec;
  // Wakes a client read that could otherwise wait forever on an idle client. The flag must be set
  // first, since cancel() does nothing for a pump that is between reads.
  lowest_layer(client).cancel(ec);
}

// Relays both ways until the target's side has ended (and the client's, or the client's
// read was cut short by it). `pending` goes to the target first.
template <class Stream>
asio::awaitable<void> relay(Stream& client, tcp::socket& target, std::string pending) {
  // `pending` is taken by value, so this frame owns the bytes while they are being written. They
  // go out before the pumps start, which keeps the client's bytes in order.
  if (!pending.empty() && !co_await write_all(target, pending)) co_return;
  bool done = false;
  // && resumes only when both directions have returned, so the references to `done` and to the two
  // streams stay valid for as long as either uses them.
  co_await (client_to_target(client, target, done) && target_to_client(target, client, done));
  std::error_code ec;
  target.close(ec);
}

// The listener, the thread and the accept loop shared by both proxies.
struct Core {
  // Optional so that stop() can destroy the context, and with it the suspended coroutines, while
  // the rest of the object is still there. The acceptor uses the context and has to go first.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  // Written once in start(), before the thread exists, and so readable from any thread without a
  // lock, even after stop().
  std::uint16_t port = 0;
  std::thread thread;
  // Makes a second stop() harmless, and makes a concurrent one wait until the first has finished.
  std::once_flag stopped;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::size_t> open{0};

  using OnConnection = std::function<asio::awaitable<void>(tcp::socket)>;

  // Counted open from accept (by the caller) until the connection's coroutine is gone.
  static asio::awaitable<void> tracked(Core* core, asio::awaitable<void> work) {
    // The count drops in a destructor so that it also happens when the work throws or when the
    // suspended coroutine is destroyed by stop().
    struct Closed {
      std::atomic<std::size_t>& open;
      ~Closed() { --open; }
    } closed{core->open};
    co_await std::move(work);
  }

  static asio::awaitable<void> accept_loop(Core* core, OnConnection on_connection) {
    for (;;) {
      auto [ec, socket] = co_await core->acceptor->async_accept(kTuple);
      if (ec) {
        // Ends the loop when the acceptor is cancelled or closed; other accept errors concern a
        // single connection and must not end the listener.
        if (ec == asio::error::operation_aborted || !core->acceptor->is_open()) co_return;
        continue;  // e.g. the peer reset before accept completed
      }
      ++core->connections;
      // Counted here and not inside tracked(), which may start later, so open_connections()
      // includes a connection as soon as it is accepted.
      ++core->open;
      std::error_code nec;
      socket.set_option(tcp::no_delay(true), nec);
      // Awaitables are lazy: on_connection() only builds the coroutine, and it first runs once
      // spawned, wrapped in tracked(). The loop goes on accepting meanwhile.
      asio::co_spawn(core->io->get_executor(), tracked(core, on_connection(std::move(socket))),
                     asio::detached);
    }
  }

  void start(OnConnection on_connection) {
    // The hint of 1 tells asio that a single thread runs this context.
    io.emplace(1);
    acceptor.emplace(*io);
    // Port 0 lets the system choose a free port, which is read back after binding.
    const tcp::endpoint endpoint = loopback(0);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*io, accept_loop(this, std::move(on_connection)), asio::detached);
    // Started last, when the listener is ready and `port` is set. A client can connect as soon as
    // start() returns. run() may be called again after an exception without a restart, hence the
    // loop; a normal return means that the context was stopped.
    thread = std::thread([this] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A failing connection must not take the proxy down with it.
        }
      }
    });
  }

  void stop() {
    std::call_once(stopped, [this] {
      // Order matters: stop() makes run() return without waiting for connections, and the join
      // guarantees that nothing uses the acceptor or the context when they are destroyed below.
      if (io) io->stop();
      if (thread.joinable()) thread.join();
      // Destroying the context destroys every suspended connection coroutine, which
      // closes its sockets.
      acceptor.reset();
      // The coroutines destroyed here hold references into the proxy's State, which must therefore
      // outlive this call.
      io.reset();
    });
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// SOCKS4 / 4a

struct Socks4aProxy::State {
  Socks4aOptions options;
  // The mutex and the log are declared after the core and so are destroyed before it. That works
  // because the proxy's destructor calls stop() first, after which no connection can record
  // anything.
  Core core;
  mutable std::mutex mutex;
  std::vector<Socks4Request> log;

  void record(const Socks4Request& r) {
    std::lock_guard lock(mutex);
    log.push_back(r);
  }
};

namespace {

// `incomplete` asks the caller for more bytes, `bad` drops the connection, and `done` means that
// `req` and `consumed` are filled in.
enum class Parse { incomplete, bad, done };

// VN CD DSTPORT(2) DSTIP(4) USERID NUL [HOSTNAME NUL when DSTIP is 0.0.0.x, x != 0].
Parse parse_socks4(std::string_view in, Socks4Request& req, std::size_t& consumed) {
  // Parses from the start on each call, so the caller simply retries with a longer buffer. Fields
  // set by an incomplete attempt are overwritten by the next.
  if (in.size() < 8) return Parse::incomplete;
  if (static_cast<unsigned char>(in[0]) != 4) return Parse::bad;
  req.command = static_cast<unsigned char>(in[1]);
  // The port is in network order: bytes 0x11 0x51 give 4433. The casts keep bytes from 0x80 up
  // from being sign-extended.
  req.port = static_cast<std::uint16_t>((static_cast<unsigned char>(in[2]) << 8) |
                                        static_cast<unsigned char>(in[3]));
  const auto ip = [&](int k) { return static_cast<unsigned char>(in[4 + k]); };
  req.named = ip(0) == 0 && ip(1) == 0 && ip(2) == 0 && ip(3) != 0;
  const std::size_t user_end = in.find('\0', 8);
  if (user_end == std::string_view::npos) {
    // Bounds the wait for the NUL: 255 bytes without one may still be completed, 256 are refused,
    // so a client cannot make the buffer grow endlessly.
    return in.size() - 8 > kMaxSocksField ? Parse::bad : Parse::incomplete;
  }
  req.user_id = std::string(in.substr(8, user_end - 8));
  if (!req.named) {
    req.host = std::to_string(ip(0)) + "." + std::to_string(ip(1)) + "." +
               std::to_string(ip(2)) + "." + std::to_string(ip(3));
    // One past the NUL. With the user id "bob" in bytes 8 to 10 the NUL is byte 11, so 12 bytes
    // are consumed.
    consumed = user_end + 1;
    return Parse::done;
  }
  const std::size_t host_end = in.find('\0', user_end + 1);
  if (host_end == std::string_view::npos) {
    // The same bound as for the user id, counted from the byte after its NUL.
    return in.size() - user_end - 1 > kMaxSocksField ? Parse::bad : Parse::incomplete;
  }
  req.host = std::string(in.substr(user_end + 1, host_end - user_end - 1));
  consumed = host_end + 1;
  return Parse::done;
}

// Reads the request, answers it, and connects `target` when granted. Leaves any bytes
// the client sent past the request in `rest`.
asio::awaitable<bool> socks_handshake(Socks4aProxy::State& s, tcp::socket& client,
                                      tcp::socket& target, std::string& rest) {
  std::string buffer;
  Socks4Request req;
  std::size_t consumed = 0;
  for (;;) {
    const Parse p = parse_socks4(buffer, req, consumed);
    // A malformed request is dropped without a reply and without a log entry; only a fully parsed
    // one is recorded below.
    if (p == Parse::bad) co_return false;
    if (p == Parse::done) break;
    if (!co_await read_more(client, buffer)) co_return false;
  }
  // A client may send data without waiting for the reply; it is kept for relay() to pass on first.
  rest = buffer.substr(consumed);

  const auto& sites = s.options.site_names;
  const bool known =
      is_loopback_name(req.host) || std::find(sites.begin(), sites.end(), req.host) != sites.end();
  // The name must match a loopback or site name, and the user id is compared only when the options
  // require one. Port 0 is refused because it cannot be connected to.
  bool granted = req.command == 1 && req.port != 0 && known &&
                 (!s.options.required_user_id || req.user_id == *s.options.required_user_id);
  if (granted) {
    auto [ec] = co_await target.async_connect(loopback(req.port), kTuple);
    granted = !ec;
  }
  req.granted = granted;
  // Recorded before the reply goes out, so a test that has seen the reply finds the request in the
  // log.
  s.record(req);
  // Eight bytes: a zero, 90 for granted or 91 for refused, the port in network order as requested,
  // and an address of zeros.
  const char reply[8] = {0, static_cast<char>(granted ? 90 : 91),
                         static_cast<char>(req.port >> 8), static_cast<char>(req.port & 0xff),
                         0, 0, 0, 0};
  if (!co_await write_all(client, std::string_view(reply, sizeof reply))) co_return false;
  co_return granted;
}

asio::awaitable<void> socks_connection(Socks4aProxy::State* s, tcp::socket client) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket target(ex);
  std::string rest;
  asio::steady_timer timer(ex);
  timer.expires_after(s->options.handshake_limit);
  // || cancels the loser and waits for it to end, so the handshake no longer touches client,
  // target or rest afterwards. Index 0 means that the handshake finished first, and its bool tells
  // whether to relay. The relay runs outside the timer and so has no time limit.
  auto outcome = co_await (socks_handshake(*s, client, target, rest) || timer.async_wait(kTuple));
  if (outcome.index() == 0 && std::get<0>(outcome)) {
    co_await relay(client, target, std::move(rest));
  }
  // Reached after a refusal, a timeout and a finished relay alike.
  co_await graceful_close(client);
}

}  // namespace

Socks4aProxy::Socks4aProxy(Socks4aOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The coroutines use a raw pointer. It stays valid because the destructor runs stop() before
  // state_ is released. The options are set before start() because a connection may read them at
  // once.
  State* raw = state_.get();
  state_->core.start([raw](tcp::socket socket) { return socks_connection(raw, std::move(socket)); });
}

Socks4aProxy::~Socks4aProxy() { stop(); }

void Socks4aProxy::stop() { state_->core.stop(); }

std::uint16_t Socks4aProxy::port() const { return state_->core.port; }

std::string Socks4aProxy::url() const { return "socks4a://127.0.0.1:" + std::to_string(port()); }

std::vector<Socks4Request> Socks4aProxy::requests() const {
  // The copy is made under the lock, so the caller gets a snapshot that later requests do not
  // change.
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::uint64_t Socks4aProxy::connection_count() const { return state_->core.connections.load(); }

std::size_t Socks4aProxy::open_connections() const { return state_->core.open.load(); }

// ---------------------------------------------------------------------------------------
// HTTPS proxy

struct HttpsProxy::State {
  HttpsProxyOptions options;
  // Optional because an ssl::context cannot be default-constructed; the constructor fills it
  // before the listener starts.
  std::optional<asio::ssl::context> ssl;
  Core core;
  std::atomic<std::uint64_t> failed_handshakes{0};
  mutable std::mutex mutex;
  std::vector<ProxyRequest> log;

  void record(const ProxyRequest& r) {
    std::lock_guard lock(mutex);
    log.push_back(r);
  }
};

namespace {

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Takes the head without its closing blank line. Gives nullopt for a malformed request line, a
// version other than HTTP/1.x, or a header without a name or colon, which the caller answers with
// 400.
std::optional<Head> parse_request_head(std::string_view text) {
  Head head;
  const auto line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  // Splits at the first and last space: "CONNECT localhost:4433 HTTP/1.1" has them at 7 and 22,
  // leaving the target between. A line with a single space has sp1 == sp2 and is refused.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (head.method.empty() || head.target.empty() || head.version.rfind("HTTP/1.", 0) != 0) {
    return std::nullopt;
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{}
                                                              : text.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (h.empty()) continue;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.headers.emplace_back(std::string(h.substr(0, colon)), std::string(text::trim(h.substr(colon + 1))));
  }
  return head;
}

std::optional<std::string> header_of(const Head& head, std::string_view name) {
  // The first match wins when a header is repeated.
  for (const auto& [n, v] : head.headers) {
    if (text::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

// "host:port" (CONNECT's authority form). Bracketed IPv6 literals come back with their
// brackets, so they never pass as a loopback name.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(std::string_view authority,
                                                                     std::uint16_t default_port) {
  // An '@' would mean user information in front of the host, which is not supported here.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // A last colon inside brackets belongs to the IPv6 address: "[::1]" has no port, while
  // "[::1]:80" has one.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    // A default of 0 means that the port is mandatory, as it is for CONNECT.
    if (default_port == 0) return std::nullopt;
    return std::pair{std::string(authority), default_port};
  }
  auto port = parse_port(authority.substr(colon + 1));
  if (!port || colon == 0) return std::nullopt;
  return std::pair{std::string(authority.substr(0, colon)), *port};
}

// Each line in `extra_headers` must bring its own CRLF. The empty body and the close match what
// follows a refusal: the connection ends.
std::string answer(int status, std::string_view reason, std::string_view extra_headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra_headers) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Hop-by-hop and proxy-only headers, not passed on to the target.
bool is_proxy_header(std::string_view name) {
  return text::iequals_ascii(name, "Proxy-Authorization") || text::iequals_ascii(name, "Proxy-Connection") ||
         text::iequals_ascii(name, "Connection") || text::iequals_ascii(name, "Keep-Alive");
}

// Logs the request with the proxy's refusal and sends that answer; always false.
asio::awaitable<bool> refuse_request(HttpsProxy::State& s, TlsStream& client, ProxyRequest& req,
                                     int status, std::string_view reason, std::string_view extra) {
  req.status = status;
  s.record(req);
  // A named local, because write_all() only holds a view and the bytes must live until the write
  // is done.
  const std::string text = answer(status, reason, extra);
  co_await write_all(client, text);
  co_return false;
}

// TLS handshake, one request, the proxy's answer. Connects `target` and leaves in
// `pending` what is to be sent to it when the request is to be carried.
asio::awaitable<bool> https_handshake(HttpsProxy::State& s, TlsStream& client, tcp::socket& target,
                                      std::string& pending) {
  auto [hec] = co_await client.async_handshake(asio::ssl::stream_base::server, kTuple);
  // A failed handshake is only counted; there is no request to log.
  if (hec) {
    ++s.failed_handshakes;
    co_return false;
  }
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !co_await read_more(client, buffer)) co_return false;
  }
  // A view into `buffer`, which must not be changed from here on. `rest` is a copy of its own:
  // early tunnel data or the start of a request body.
  const std::string_view head_text = std::string_view(buffer).substr(0, head_end);
  const std::string rest = buffer.substr(head_end + 4);

  ProxyRequest req;
  // Filled in before parsing, so that even a request answered with 400 is logged with its first
  // line.
  req.request_line = std::string(head_text.substr(0, head_text.find("\r\n")));
  auto refuse = [&](int status, std::string_view reason, std::string_view extra = {}) {
    return refuse_request(s, client, req, status, reason, extra);
  };
  const auto head = parse_request_head(head_text);
  if (!head) co_return co_await refuse(400, "Bad Request");
  req.method = head->method;
  req.target = head->target;
  req.proxy_authorization = header_of(*head, "Proxy-Authorization");
  if (req.proxy_authorization) {
    const std::string_view value = text::trim(*req.proxy_authorization);
    const auto sp = value.find(' ');
    if (sp != std::string_view::npos && text::iequals_ascii(value.substr(0, sp), "Basic")) {
      // Stays empty when the value does not decode, which the check below treats like a missing
      // header.
      req.credentials = base64_decode(text::trim(value.substr(sp + 1)));
    }
  }
  // Applies only when both options are set. An empty optional differs from every string, so a
  // request without usable credentials gets 407 too.
  if (s.options.user && s.options.password &&
      req.credentials != *s.options.user + ":" + *s.options.password) {
    co_return co_await refuse(407, "Proxy Authentication Required",
                              "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
  }

  std::optional<std::pair<std::string, std::uint16_t>> where;
  std::string forwarded;
  if (text::iequals_ascii(head->method, "CONNECT")) {
    where = split_authority(head->target, 0);
    if (!where) co_return co_await refuse(400, "Bad Request");
    pending = rest;
  } else {
    // Absolute form: "http://host[:port]/path?query", passed on in origin form.
    constexpr std::string_view scheme = "http://";
    const std::string_view t = head->target;
    if (t.size() <= scheme.size() || !text::iequals_ascii(t.substr(0, scheme.size()), scheme)) {
      co_return co_await refuse(405, "Method Not Allowed");
    }
    const std::string_view after = t.substr(scheme.size());
    const auto path_at = after.find_first_of("/?");
    where = split_authority(after.substr(0, path_at), 80);
    if (!where) co_return co_await refuse(400, "Bad Request");
    std::string path = path_at == std::string_view::npos ? "/" : std::string(after.substr(path_at));
    if (path.front() == '?') path.insert(0, "/");
    forwarded = head->method + " " + path + " " + head->version + "\r\n";
    for (const auto& [name, value] : head->headers) {
      // Dropping the client's Connection header leaves the "close" added below as the only one,
      // and the proxy's credentials are not passed on.
      if (!is_proxy_header(name)) forwarded += name + ": " + value + "\r\n";
    }
    // One request per relayed connection: the target closes after answering.
    forwarded += "Connection: close\r\n\r\n";
    // Body bytes that came with the head follow it directly; relay() carries the remainder.
    pending = forwarded + rest;
  }
  if (!is_loopback_name(where->first)) co_return co_await refuse(403, "Forbidden");
  auto [cec] = co_await target.async_connect(loopback(where->second), kTuple);
  if (cec) co_return co_await refuse(502, "Bad Gateway");

  // The 200 may be sent only once the target is connected, because the client starts its tunnel
  // right after it.
  if (text::iequals_ascii(head->method, "CONNECT")) {
    req.status = 200;
    s.record(req);
    co_return co_await write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  // Nothing is sent to the client here: the target's own response is relayed, and the logged
  // status stays 0.
  s.record(req);
  co_return true;
}

asio::awaitable<void> https_connection(HttpsProxy::State* s, tcp::socket socket) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream client(std::move(socket), *s->ssl);
  tcp::socket target(ex);
  std::string pending;
  asio::steady_timer timer(ex);
  timer.expires_after(s->options.handshake_limit);
  auto outcome =
      co_await (https_handshake(*s, client, target, pending) || timer.async_wait(kTuple));
  // Relays only when the handshake beat the timer and returned true. The limit covers the TLS
  // handshake, the request and the connect to the target, not the relay.
  if (outcome.index() == 0 && std::get<0>(outcome)) {
    co_await relay(client, target, std::move(pending));
  }
  co_await graceful_close(client);
}

}  // namespace

HttpsProxy::HttpsProxy(HttpsProxyOptions options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  const TestCertificate& cert =
      s.options.certificate ? *s.options.certificate : shared_certificate();
  // The certificate and key are loaded before start(), so a bad file throws while there is no
  // listener or thread yet.
  s.ssl.emplace(asio::ssl::context::tls_server);
  s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
  s.ssl->use_certificate_chain_file(cert.cert_file().string());
  s.ssl->use_private_key_file(cert.key_file().string(), asio::ssl::context::pem);
  State* raw = state_.get();
  s.core.start([raw](tcp::socket socket) { return https_connection(raw, std::move(socket)); });
}

// Joins the thread before state_ goes away, which the raw pointer handed to the connections relies
// on.
HttpsProxy::~HttpsProxy() { stop(); }

void HttpsProxy::stop() { state_->core.stop(); }

std::uint16_t HttpsProxy::port() const { return state_->core.port; }

std::string HttpsProxy::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::vector<ProxyRequest> HttpsProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::uint64_t HttpsProxy::connection_count() const { return state_->core.connections.load(); }

std::size_t HttpsProxy::open_connections() const { return state_->core.open.load(); }

std::uint64_t HttpsProxy::failed_handshakes() const { return state_->failed_handshakes.load(); }

}  // namespace ondrix::testing
