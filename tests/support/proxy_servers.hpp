// Scripted proxies for tests, on loopback only: a SOCKS4/4a proxy and an HTTPS proxy
// (TLS on the listening socket, then HTTP CONNECT or an absolute-form request).
//
// Each proxy binds 127.0.0.1 on a port chosen by the system, logs every request it is
// asked to carry, and relays bytes both ways. It only ever connects to 127.0.0.1: a
// requested name resolves only when it is "localhost" (or "localhost.") or the literal
// "127.0.0.1" (or, for SOCKS, one of the options' site names); every other name or
// address is refused without any lookup.
//
// Threads: a proxy runs its own io_context on one thread of its own; every public member
// may be called from any thread (the log is behind a lock). Time bounds: a client gets
// `handshake_limit` to finish its TLS handshake and its request; a relay lasts until one
// side ends it or the proxy stops. Shutdown: the destructor (or stop()) closes the
// listener and every connection and joins the thread; nothing outlives the object.
// Construction failures throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrix::testing {

class TestCertificate;

// One SOCKS4 request as the client sent it.
struct Socks4Request {
  int command = 0;        // 1 = CONNECT (the only one granted)
  std::string user_id{};  // as sent, without the terminating NUL
  // 4a form (address 0.0.0.x, x != 0): the host name as sent. Plain SOCKS4: the address
  // in dotted form.
  std::string host{};
  bool named = false;  // the 4a form was used
  std::uint16_t port = 0;
  bool granted = false;  // answered 90 (and relayed) rather than 91
};

struct Socks4aOptions {
  // Set: any other user id is refused (reply 91), as an identd-checking proxy would.
  std::optional<std::string> required_user_id{};
  std::chrono::milliseconds handshake_limit{5000};  // for the whole request
  // Names that stand for public sites in a test: carried to 127.0.0.1 like "localhost"
  // (matched exactly, without any lookup).
  std::vector<std::string> site_names{};
};

class Socks4aProxy {
 public:
  explicit Socks4aProxy(Socks4aOptions options = {});
  ~Socks4aProxy();
  Socks4aProxy(const Socks4aProxy&) = delete;
  Socks4aProxy& operator=(const Socks4aProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "socks4a://127.0.0.1:PORT"
  std::vector<Socks4Request> requests() const;
  std::uint64_t connection_count() const;  // TCP connections accepted so far
  std::size_t open_connections() const;    // accepted and not yet finished with
  void stop();  // idempotent; called by the destructor

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One request to the HTTPS proxy, as received over its TLS connection.
struct ProxyRequest {
  std::string request_line{};  // "CONNECT localhost:4433 HTTP/1.1"
  std::string method{};
  std::string target{};  // "localhost:4433" or "http://127.0.0.1:8080/f.bin"
  std::optional<std::string> proxy_authorization{};  // the header's value as sent
  // "user:password" decoded from a Basic Proxy-Authorization, when it decodes.
  std::optional<std::string> credentials{};
  // The proxy's own answer: 200 for an established tunnel, 400/403/405/407/502 for a
  // refusal; 0 when an absolute-form request was forwarded to its target.
  int status = 0;
};

struct HttpsProxyOptions {
  const TestCertificate* certificate = nullptr;  // none: shared_certificate()
  // Both set: every request needs Proxy-Authorization Basic user:password (407 else).
  std::optional<std::string> user{};
  std::optional<std::string> password{};
  std::chrono::milliseconds handshake_limit{5000};  // TLS handshake and request head
};

class HttpsProxy {
 public:
  explicit HttpsProxy(HttpsProxyOptions options = {});
  ~HttpsProxy();
  HttpsProxy(const HttpsProxy&) = delete;
  HttpsProxy& operator=(const HttpsProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:PORT"
  std::vector<ProxyRequest> requests() const;
  std::uint64_t connection_count() const;  // TCP connections accepted so far
  std::size_t open_connections() const;    // accepted and not yet finished with
  std::uint64_t failed_handshakes() const;  // TLS handshakes that did not complete
  void stop();  // idempotent; called by the destructor

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ondrix::testing
