// TestServer: a scripted HTTP/1.1 server for tests, on loopback only.
//
// It binds 127.0.0.1 on a port chosen by the system (and, with Options::ipv6, [::1]),
// optionally speaks TLS with a TestCertificate, and serves Resources registered by path.
// Keep-alive and concurrent connections are handled; every request is logged.
//
// Threads: the server runs its own io_context on one thread of its own. Every public
// member may be called from any thread at any time (state is behind a lock); handlers
// and knobs run on the server thread. Shutdown: the destructor (or stop()) closes the
// listeners and every open connection, wakes stalled and dripping answers, and joins the
// thread; nothing of the server outlives it. Construction failures throw.
//
// Answer rules for a Resource (first match wins):
//  0. `delay` set: every answer below waits that long first (other connections go on).
//  1. `handler` set: it answers alone (raw bytes).
//  2. the first `fail_first` requests to the path get `fail_status` (short text body).
//  3. `redirect_status` set: that status with Location: `location`.
//  4. `stall_head`: the request is read and never answered (until the client closes or
//     the server stops).
//  5. `status` other than 200: that status with the body, no range handling.
//  6. otherwise the representation (body, gzip-encoded when asked) is served: 200 full, or
//     206 for one satisfiable range "bytes=a-b" / "a-" / "-n" when `ranges` is on and
//     If-Range (when sent) matches; an unsatisfiable range gets 416 with
//     Content-Range "bytes */total". Several ranges or bad syntax: 200 full (ignored).
//     If-Range matches only a strong ETag equal to `etag` or a date equal to
//     `last_modified` (a weak ETag never matches).
// HEAD gets the same headers without a body. Faults (drop_after, stall_after, drip)
// apply to the body bytes of whichever answer was chosen in steps 5 and 6.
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

namespace ondrix::testing {

class TestCertificate;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the client sent it.
struct Request {
  std::string method{};
  std::string target{};   // request target as sent ("/f.bin?x=1")
  std::string path{};     // target without the query
  std::string version{};  // "HTTP/1.1"
  HeaderList headers{};   // in order, names as sent
  std::string body{};     // by Content-Length or chunked
  std::uint64_t connection = 0;  // 1-based number of the connection that carried it
  bool tls = false;
  bool ipv6 = false;
  // When the head had been read (the log keeps arrival order; these give the spacing).
  std::chrono::steady_clock::time_point arrived{};

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // All values of headers of that name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
};

// What a custom handler sends: bytes written verbatim, then the connection is closed
// (close = true), held open without reading until the peer closes or the server stops
// (hold_open = true), or kept alive for the next request (both false). reset = true
// ends the connection with a TCP reset (RST) right after the bytes instead.
struct RawReply {
  std::string bytes{};
  bool close = true;
  bool hold_open = false;
  bool reset = false;
};

using Handler = std::function<RawReply(const Request&)>;

enum class BodyLength {
  content_length,  // Content-Length header
  chunked,         // Transfer-Encoding: chunked
  close_delimited  // no length; Connection: close, end of body = end of connection
};

enum class Gzip {
  off,
  when_accepted,  // only when Accept-Encoding lists gzip
  always
};

struct Resource {
  std::string body{};
  int status = 200;  // a fixed status other than 200 answers with the body, no ranges
  std::string content_type = "application/octet-stream";  // empty: header omitted
  std::string content_disposition{};  // sent as is (raw bytes); empty: omitted
  std::string etag{};                 // sent as is: "\"v1\"" or "W/\"v1\""; empty: omitted
  std::string last_modified{};        // HTTP-date text; empty: omitted
  HeaderList headers{};               // extra headers, sent after the others, in order

  bool ranges = true;         // false: a ranged request gets 200 and the full body
  bool accept_ranges = true;  // "Accept-Ranges: bytes" sent or omitted
  bool unknown_total = false;  // 206 Content-Range "bytes a-b/*"
  BodyLength length = BodyLength::content_length;
  Gzip gzip = Gzip::off;

  int redirect_status = 0;  // 301, 302, 303, 307 or 308; 0 = none
  std::string location{};   // a path ("/other") or an absolute URL

  // Faults.
  bool stall_head = false;  // read the request, never answer
  // After N body bytes end the connection cleanly (TLS close_notify, FIN): the client
  // sees a body shorter than announced (Content-Length, or no last chunk).
  std::optional<std::size_t> drop_after{};
  std::optional<std::size_t> stall_after{};  // send N body bytes, then hold silently
  std::size_t drip_bytes = 0;                // slow drip: drip_bytes every drip_every
  std::chrono::milliseconds drip_every{0};
  int fail_first = 0;  // the first K requests to this path get fail_status
  int fail_status = 503;
  // The faults above apply to the first N requests to this path (after any fail_first
  // ones); 0 = to every request. E.g. drop_after = 1000, faulty_requests = 1: the first
  // answer is cut, the retry gets the whole body.
  int faulty_requests = 0;

  // A resource that changes: after `change_after` requests to this path have been
  // answered, the path serves *changes_to (counters restart for the new resource).
  std::shared_ptr<const Resource> changes_to{};
  int change_after = 0;

  Handler handler{};  // custom answer for odd cases; overrides everything above

  // Every answer of this path (fail_first ones and handler replies included) waits this
  // long after its request arrived. The wait is the connection's own timer: other
  // connections are served meanwhile.
  std::chrono::milliseconds delay{0};

  // A resource with a deterministic pseudo-random body of `size` bytes.
  static Resource random(std::size_t size, std::uint32_t seed = 1);
};

// Deterministic pseudo-random bytes (same size and seed, same bytes, on every run).
std::string random_bytes(std::size_t size, std::uint32_t seed = 1);
// gzip-compresses `data` (zlib, gzip wrapper); for tests that check decoded bodies.
std::string gzip_compress(std::string_view data);

struct ServerOptions {
  bool tls = false;
  bool ipv6 = false;  // also listen on [::1] (same port when free, else another)
  const TestCertificate* certificate = nullptr;  // tls without one: shared_certificate()
  // 0: a port chosen by the system. A fixed port only inside a network namespace of the
  // test's own, where no other test can hold it.
  std::uint16_t port = 0;
};

class TestServer {
 public:
  using Options = ServerOptions;

  explicit TestServer(Options options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Registers or replaces the resource at `path` (exact match on the path without query);
  // replacing restarts its request counter. An unknown path answers 404.
  void add(std::string path, Resource resource);
  void replace(std::string path, Resource resource) { add(std::move(path), std::move(resource)); }
  void remove(const std::string& path);

  std::uint16_t port() const;
  std::uint16_t port_v6() const;  // 0 without Options::ipv6
  bool tls() const;
  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string origin() const;
  // origin() + path; path should start with '/'.
  std::string url(std::string_view path = "/") const;
  // Same with another host name for this port, e.g. url_for_host("localhost", "/a").
  std::string url_for_host(std::string_view host, std::string_view path) const;
  // "http://[::1]:PORT6" + path; requires Options::ipv6.
  std::string url_v6(std::string_view path = "/") const;

  // The log: every request received, in arrival order.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  // The Range header of each request to `path`, in order; "" where none was sent.
  std::vector<std::string> range_log(std::string_view path) const;
  void clear_log();
  // Connections accepted so far (keep-alive tests compare with the request count).
  std::uint64_t connection_count() const;
  // Connections open right now.
  std::size_t open_connections() const;

  // Closes everything and joins the server thread; idempotent, called by the destructor.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ondrix::testing
