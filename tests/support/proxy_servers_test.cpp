/*
 * Drives two test proxies, one SOCKS4a and one HTTPS, over real loopback sockets, with a
 * TestServer behind them as the target. A test opens a connection to the proxy, sends a
 * handwritten request, reads the reply with a time bound, then checks the proxy's own log and what
 * the target saw. The cases of a table run one after another, each on a fresh connection, so the
 * last log entry belongs to the case at hand. Refused cases matter as much as granted ones: the
 * target's request count shows that none of them got through.
 */
#include "tests/support/proxy_servers.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <limits>

#include "runtime/asio.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

#include <asio/ssl.hpp>

namespace ondrix::testing {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return s;
}

// Reads until the peer ends the stream or `wanted` bytes arrived, giving up after a few
// seconds (then "timeout" is appended), so a proxy that never answers fails the test
// instead of hanging it. `raw` is the socket under `stream`.
template <class Stream>
std::string read_bounded(Stream& stream, tcp::socket& raw,
                         std::size_t wanted = std::numeric_limits<std::size_t>::max()) {
  // Non-blocking mode makes read_some return would_block instead of waiting, also through a TLS
  // stream on top, so the wait can be done in poll with a limit.
  raw.non_blocking(true);
  // One deadline covers the whole call, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string out;
  std::array<char, 4096> chunk{};
  while (out.size() < wanted) {
    std::error_code ec;
    // Asks for no more than is still missing: with `wanted` 8 and 3 bytes in hand, it asks for 5.
    // What follows stays unread for the next call, which is how a SOCKS reply is split from the
    // relayed data after it.
    const std::size_t n =
        stream.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), wanted - out.size())), ec);
    out.append(chunk.data(), n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out + "timeout";
      pollfd p{raw.native_handle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    // A clean end of stream and a broken connection both land here, and the caller gets what
    // arrived before.
    if (ec) break;
  }
  // Back to blocking, since callers go on to use plain asio::write on the same socket.
  raw.non_blocking(false);
  return out;
}

std::string read_bounded(tcp::socket& s, std::size_t wanted = std::numeric_limits<std::size_t>::max()) {
  return read_bounded(s, s, wanted);
}

std::string socks4_request(int command, std::uint16_t port, std::array<unsigned char, 4> ip,
                           const std::string& user, const std::string& host = {}) {
  // The port goes out high byte first: 8080 is 0x1f90, sent as 0x1f then 0x90.
  std::string r = {4, static_cast<char>(command), static_cast<char>(port >> 8),
                   static_cast<char>(port & 0xff)};
  for (unsigned char b : ip) r += static_cast<char>(b);
  r += user;
  // The user id is ended by a zero byte even when it is empty; a host name, if there is one,
  // follows with a zero byte of its own.
  r += '\0';
  if (!host.empty()) r += host + '\0';
  return r;
}

// An address 0.0.0.x with x not zero is the SOCKS4a sign that a host name follows the user id and
// that the proxy has to resolve it.
constexpr std::array<unsigned char, 4> kNamed{0, 0, 0, 1};
constexpr std::array<unsigned char, 4> kLoopback{127, 0, 0, 1};

TEST(Socks4aProxy, GrantsOnlyLoopbackTargetsAndRelays) {
  TestServer server;
  server.add("/x", Resource{.body = "relayed"});
  Socks4aProxy proxy(Socks4aOptions{.required_user_id = "me"});
  const std::uint16_t port = server.port();
  // A port without a listener, so that an allowed target can still fail at the connect.
  const std::uint16_t closed = free_loopback_port();
  asio::io_context io;

  struct Case {
    const char* what;
    std::string request;
    bool granted;
    std::string host;  // as logged
  };
  const Case cases[] = {
      {"4a localhost", socks4_request(1, port, kNamed, "me", "localhost"), true, "localhost"},
      {"4a loopback literal", socks4_request(1, port, kNamed, "me", "127.0.0.1"), true, "127.0.0.1"},
      {"plain SOCKS4 loopback", socks4_request(1, port, kLoopback, "me"), true, "127.0.0.1"},
      {"other address", socks4_request(1, port, {10, 0, 0, 1}, "me"), false, "10.0.0.1"},
      {"other name", socks4_request(1, port, kNamed, "me", "example.com"), false, "example.com"},
      {"near-loopback name", socks4_request(1, port, kNamed, "me", "127.0.0.2"), false, "127.0.0.2"},
      {"wrong user id", socks4_request(1, port, kNamed, "you", "localhost"), false, "localhost"},
      {"BIND", socks4_request(2, port, kNamed, "me", "localhost"), false, "localhost"},
      {"nobody listening", socks4_request(1, closed, kNamed, "me", "localhost"), false, "localhost"},
  };
  std::size_t granted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket s = connect_to(io, proxy.port());
    asio::write(s, asio::buffer(c.request));
    const std::string reply = read_bounded(s, 8);
    ASSERT_EQ(reply.size(), 8u) << reply;
    EXPECT_EQ(reply[0], 0);
    // SOCKS4 answers 90 for granted and 91 for rejected; the byte before it is 0, not the protocol
    // version 4.
    EXPECT_EQ(static_cast<unsigned char>(reply[1]), c.granted ? 90 : 91);
    if (c.granted) {
      ++granted;
      // From here the same socket carries plain HTTP to the target. "Connection: close" makes the
      // target end the stream, which lets the unbounded read below return before its deadline.
      asio::write(s, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
      const std::string answer = read_bounded(s);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      EXPECT_EQ(answer.substr(answer.size() - 7), "relayed");
    } else {
      EXPECT_EQ(read_bounded(s), "");  // refused: closed after the reply
    }
    auto log = proxy.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().host, c.host);
    EXPECT_EQ(log.back().granted, c.granted);
  }
  // Three of the nine cases are granted, so the target sees three requests while the proxy logs
  // all nine.
  EXPECT_EQ(server.request_count("/x"), granted);
  EXPECT_EQ(proxy.requests().size(), std::size(cases));
}

TEST(Socks4aProxy, SilentClientIsCutOffAndStopClosesEverything) {
  TestServer server;
  std::uint16_t port = 0;
  asio::io_context io;
  // Declared outside the inner block so that this client socket outlives the proxy and can observe
  // its shutdown.
  tcp::socket relayed(io);
  {
    Socks4aProxy proxy(Socks4aOptions{.handshake_limit = 200ms});
    port = proxy.port();
    tcp::socket silent = connect_to(io, port);
    // The 200 ms handshake limit is far below the 5 s of the read; had the proxy kept the
    // connection, the result would be "timeout" instead of an empty string.
    EXPECT_EQ(read_bounded(silent), "");  // closed by the proxy, not by our read limit

    relayed = connect_to(io, port);
    asio::write(relayed, asio::buffer(socks4_request(1, server.port(), kNamed, "", "localhost")));
    const std::string reply = read_bounded(relayed, 8);
    ASSERT_EQ(reply.size(), 8u) << reply;
    ASSERT_EQ(reply[1], 90);
    // Waits until the target has the connection open, so that the end of the block tears down a
    // relay running on both sides.
    ASSERT_TRUE(wait_until([&] { return server.open_connections() == 1; }));
  }
  EXPECT_EQ(read_bounded(relayed), "");
  EXPECT_FALSE(accepts_connections(port));
  // The target notices the closed connection on its own time, hence a wait and not a direct check.
  EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }));
}

// A TLS client of the HTTPS proxy, trusting the shared test certificate.
class TlsClient {
 public:
  // Connects and completes the handshake before returning; a failure in either throws. Verify mode
  // and callback are set on the stream because it already exists and would not pick up a mode set
  // on the context now. Both have to be in place before the handshake, which is when the
  // certificate is checked.
  explicit TlsClient(std::uint16_t port) : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.load_verify_file(shared_certificate().cert_file().string());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    stream_.next_layer() = connect_to(io_, port);
    stream_.handshake(asio::ssl::stream_base::client);
  }
  void send(std::string_view text) { asio::write(stream_, asio::buffer(text)); }
  // Relies on the proxy closing the connection; otherwise the text ends in "timeout".
  std::string read_to_end() { return read_bounded(stream_, stream_.next_layer()); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

TEST(HttpsProxy, ConnectAndAbsoluteFormReachOnlyLoopback) {
  TestServer server;
  server.add("/x", Resource{.body = "relayed"});
  HttpsProxy proxy;
  const std::string port = std::to_string(server.port());
  const std::string closed = std::to_string(free_loopback_port());
  const std::string inner = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

  struct Case {
    std::string head;
    std::string answer_starts;  // the proxy's own status line, or the target's answer
    int logged_status;
  };
  // The CONNECT case sends the inner request in the same write as the head, so the proxy must pass
  // on bytes that came in behind the blank line. Its expected answer is the proxy's 200 directly
  // followed by the target's. A forwarded GET logs status 0, as the status line then comes from
  // the target. [::1] gets 403 like a foreign host, and a path without a host gets 405.
  const Case cases[] = {
      {"CONNECT localhost:" + port + " HTTP/1.1\r\nHost: x\r\n\r\n" + inner,
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200", 200},
      {"GET http://127.0.0.1:" + port + "/x?q HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n",
       "HTTP/1.1 200", 0},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403", 403},
      {"CONNECT [::1]:" + port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403", 403},
      {"GET http://user@localhost:" + port + "/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405", 405},
      {"CONNECT localhost:" + closed + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502", 502},
      {"nonsense\r\n\r\n", "HTTP/1.1 400", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, c.head.find('\r')));
    TlsClient client(proxy.port());
    client.send(c.head);
    const std::string answer = client.read_to_end();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
    auto log = proxy.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().request_line, c.head.substr(0, c.head.find("\r\n")));
    EXPECT_EQ(log.back().status, c.logged_status);
  }
  // Forwarded in origin form, without the proxy's own headers, one request per connection.
  auto seen = server.requests("/x");
  // Only the first two cases reach the target: seen[0] came through the tunnel, seen[1] was
  // forwarded by the proxy.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/x?q");
  EXPECT_FALSE(seen[1].header("Proxy-Connection"));
  // The client sent no Connection header in this case, so "close" was put in by the proxy.
  EXPECT_EQ(seen[1].header("Connection"), "close");
}

TEST(HttpsProxy, BasicCredentialsAreRequiredAndLogged) {
  TestServer server;
  server.add("/x", Resource{.body = "relayed"});
  // The colon in the password checks that credentials are split at the first colon only:
  // "user:p:w" is user "user" with password "p:w".
  HttpsProxy proxy(HttpsProxyOptions{.user = "user", .password = "p:w"});
  // Left without the closing blank line so that each case can add its header first.
  const std::string request = "GET http://localhost:" + std::to_string(server.port()) +
                              "/x HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string header;  // Proxy-Authorization line or ""
    std::optional<std::string> credentials;
    bool admitted;
  };
  // The scheme name matches in either letter case. Well-formed but wrong credentials are still
  // logged in decoded form, whereas a missing header, undecodable text or another scheme logs
  // none.
  const Case cases[] = {
      {"", std::nullopt, false},
      {"Proxy-Authorization: Basic dXNlcjpwOnc=\r\n", "user:p:w", true},  // user:p:w
      {"Proxy-Authorization: basic dXNlcjpwOnc=\r\n", "user:p:w", true},
      {"Proxy-Authorization: Basic dXNlcjpw\r\n", "user:p", false},  // user:p
      {"Proxy-Authorization: Basic !!!!\r\n", std::nullopt, false},
      {"Proxy-Authorization: Bearer dXNlcjpwOnc=\r\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TlsClient client(proxy.port());
    client.send(request + c.header + "\r\n");
    const std::string answer = client.read_to_end();
    if (c.admitted) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 407", 0), 0u) << answer;
      EXPECT_NE(answer.find("Proxy-Authenticate: Basic"), std::string::npos) << answer;
    }
    auto log = proxy.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().credentials, c.credentials);
    // As with other forwarded requests, an admitted one logs 0 because the proxy wrote no status
    // line itself.
    EXPECT_EQ(log.back().status, c.admitted ? 0 : 407);
  }
  auto seen = server.requests("/x");
  ASSERT_EQ(seen.size(), 2u);
  // The proxy's credentials are not passed on to the target.
  EXPECT_FALSE(seen[0].header("Proxy-Authorization"));
}

}  // namespace
}  // namespace ondrix::testing
