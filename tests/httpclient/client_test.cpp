// The HTTP client against the scripted loopback server and real proxies: requests, bodies,
// redirects, back-pressure, timeouts and teardown. One file past the usual length: the cases
// share one server fixture and its helpers, and split by topic would repeat them.
#include "httpclient/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/timer.hpp"
#include "tests/httpclient/fetch.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::httpclient {
namespace {

namespace ts = ondrix::testing;
using namespace std::chrono_literals;
using namespace ondrix::runtime;  // awaitable operators
using Clock = std::chrono::steady_clock;

// The most curl hands to one write callback (CURL_MAX_WRITE_SIZE).
constexpr std::size_t kCurlChunk = 16 * 1024;

using ts::Loop;
using namespace test;  // Fetched, fetch, read_rest, get, kind_name

class ClientTest : public ::testing::Test {
 protected:
  Options base_options() {
    Options o;
    o.ca_file = ts::shared_certificate().cert_file().string();
    return o;
  }
  std::shared_ptr<Client> make_client(Options o) {
    return std::make_shared<Client>(loop_.executor(), std::move(o));
  }
  Fetched run_fetch(const std::shared_ptr<Client>& c, Request r) {
    return loop_.run(fetch(c, std::move(r)));
  }

  Loop loop_;  // declared first: outlives every client of a test
};

// ---------------------------------------------------------------------------------------
// Plain exchanges

TEST_F(ClientTest, FullAndRangedBodiesOverHttpAndHttps) {
  const std::string body = ts::random_bytes(300000, 7);
  ts::TestServer plain;
  ts::TestServer secure(ts::ServerOptions{.tls = true});
  plain.add("/f.bin", ts::Resource::random(body.size(), 7));
  secure.add("/f.bin", ts::Resource::random(body.size(), 7));
  auto client = make_client(base_options());

  struct Case {
    std::string range;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"", 200, body},
      {"bytes=0-", 206, body},
      {"bytes=100000-", 206, body.substr(100000)},
      {"bytes=10-19", 206, body.substr(10, 10)},
  };
  for (ts::TestServer* server : {&plain, &secure}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(server->url("/f.bin") + " range '" + c.range + "'");
      std::vector<std::pair<std::string, std::string>> headers;
      if (!c.range.empty()) headers.emplace_back("Range", c.range);
      Fetched f = run_fetch(client, get(server->url("/f.bin"), headers));
      ASSERT_FALSE(f.error) << f.error->message;
      EXPECT_EQ(f.head.status, c.status);
      EXPECT_EQ(f.head.final_url, server->url("/f.bin"));
      EXPECT_EQ(f.head.content_length, c.expected.size());
      EXPECT_TRUE(f.body == c.expected) << "body of " << f.body.size() << " bytes differs";
    }
    EXPECT_EQ(server->range_log("/f.bin"),
              (std::vector<std::string>{"", "bytes=0-", "bytes=100000-", "bytes=10-19"}));
  }
}

TEST_F(ClientTest, NginxServesRangesOverHttp1AndHttp2) {
  ts::Nginx nginx;
  const std::string body = ts::random_bytes(3 << 20, 3);
  std::ofstream(nginx.root() / "big.bin", std::ios::binary) << body;
  auto client = make_client(base_options());

  struct Case {
    std::string url;
    std::string protocol;  // as nginx logs it
  };
  const Case cases[] = {{nginx.http_url("/big.bin"), "HTTP/1.1"},
                        {nginx.https_url("/big.bin"), "HTTP/2.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fetched ranged = run_fetch(client, get(c.url, {{"Range", "bytes=1000000-"}}));
    ASSERT_FALSE(ranged.error) << ranged.error->message;
    EXPECT_EQ(ranged.head.status, 206);
    EXPECT_EQ(ranged.head.header("content-range"),
              "bytes 1000000-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
    EXPECT_EQ(ranged.head.content_length, body.size() - 1000000);
    EXPECT_TRUE(ranged.body == body.substr(1000000));

    Fetched full = run_fetch(client, get(c.url));
    ASSERT_FALSE(full.error) << full.error->message;
    EXPECT_EQ(full.head.status, 200);
    EXPECT_TRUE(full.body == body);

    std::string log = ts::read_whole_file(nginx.access_log());
    EXPECT_NE(log.find("\"GET /big.bin " + c.protocol + "\" 206"), std::string::npos) << log;
  }
}

TEST_F(ClientTest, AnswerHeadersKeepOrderAndRepeats) {
  ts::TestServer server;
  ts::Resource r;
  r.body = "x";
  r.headers = {{"X-Multi", "one"}, {"x-multi", "two"}, {"X-Single", " spaced "}};
  server.add("/h", r);
  auto client = make_client(base_options());

  Fetched f = run_fetch(client, get(server.url("/h")));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.head.header_values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(f.head.header("x-multi"), "one");
  EXPECT_EQ(f.head.header("x-single"), "spaced");
  EXPECT_EQ(f.head.header("x-absent"), std::nullopt);
  // Order of the answer is kept: X-Multi before X-Single.
  auto pos = [&](std::string_view name) {
    for (std::size_t i = 0; i < f.head.headers.size(); ++i) {
      if (f.head.headers[i].first == name) return i;
    }
    return f.head.headers.size();
  };
  EXPECT_LT(pos("X-Multi"), pos("x-multi"));
  EXPECT_LT(pos("x-multi"), pos("X-Single"));
}

TEST_F(ClientTest, ContentLengthOnlyWhenExact) {
  ts::TestServer server;
  ts::Resource chunked = ts::Resource::random(5000);
  chunked.length = ts::BodyLength::chunked;
  ts::Resource closed = ts::Resource::random(5000);
  closed.length = ts::BodyLength::close_delimited;
  server.add("/cl", ts::Resource::random(5000));
  server.add("/chunked", chunked);
  server.add("/closed", closed);
  auto client = make_client(base_options());

  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"/cl", 5000}, {"/chunked", std::nullopt}, {"/closed", std::nullopt}};
  for (const auto& [path, length] : cases) {
    SCOPED_TRACE(path);
    Fetched f = run_fetch(client, get(server.url(path)));
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.head.content_length, length);
    EXPECT_EQ(f.body, ts::random_bytes(5000));
  }
}

TEST_F(ClientTest, BodyPassedAsReceivedUnlessDecodingAsked) {
  const std::string plain(20000, 'a');
  const std::string packed = ts::gzip_compress(plain);
  ts::TestServer server;
  ts::Resource when_accepted;
  when_accepted.body = plain;
  when_accepted.gzip = ts::Gzip::when_accepted;
  ts::Resource always = when_accepted;
  always.gzip = ts::Gzip::always;
  server.add("/negotiated", when_accepted);
  server.add("/always", always);

  struct Case {
    const char* path;
    bool decode;
    std::optional<std::string> caller_accept;  // Accept-Encoding given by the caller
    bool accept_sent;
    bool expect_packed;
    bool length_known;
  };
  const Case cases[] = {
      {"/negotiated", false, std::nullopt, false, false, true},
      {"/negotiated", false, "gzip", true, true, true},  // caller's own choice, raw bytes
      {"/negotiated", true, std::nullopt, true, false, false},
      {"/always", false, std::nullopt, false, true, true},
      {"/always", true, std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.decode ? " decode" : " raw") +
                 (c.caller_accept ? " caller-accept" : ""));
    server.clear_log();
    Options o = base_options();
    o.decode_content = c.decode;
    auto client = make_client(o);
    Request r = get(server.url(c.path));
    if (c.caller_accept) r.headers.emplace_back("Accept-Encoding", *c.caller_accept);
    Fetched f = run_fetch(client, r);
    ASSERT_FALSE(f.error) << f.error->message;
    auto log = server.requests(c.path);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Accept-Encoding").has_value(), c.accept_sent);
    EXPECT_TRUE(f.body == (c.expect_packed ? packed : plain));
    if (c.length_known) {
      EXPECT_EQ(f.head.content_length, f.body.size());
    } else {
      EXPECT_EQ(f.head.content_length, std::nullopt);
    }
  }

  // The request's flag overrides the client's option.
  auto client = make_client(base_options());
  Request r = get(server.url("/always"));
  r.decode_content = true;
  Fetched f = run_fetch(client, r);
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, plain);
}

TEST_F(ClientTest, PostSendsItsBody) {
  ts::TestServer server;
  server.add("/post", ts::Resource{.body = "ok"});
  auto client = make_client(base_options());
  Request r = get(server.url("/post"), {{"Content-Type", "text/plain"}});
  r.method = "POST";
  r.body = "payload";
  Fetched f = run_fetch(client, r);
  ASSERT_FALSE(f.error) << f.error->message;
  auto log = server.requests("/post");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "payload");
}

// ---------------------------------------------------------------------------------------
// Refusals and failures

TEST_F(ClientTest, RefusesAddressesItCannotUse) {
  auto client = make_client(base_options());
  struct Case {
    std::string url;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", Error::Kind::UnsupportedScheme},
      {"file:///etc/passwd", Error::Kind::UnsupportedScheme},
      {"gopher://127.0.0.1:70/", Error::Kind::UnsupportedScheme},
      {"/relative/path", Error::Kind::InvalidUrl},
      {"not an address", Error::Kind::InvalidUrl},
      {"http://", Error::Kind::InvalidUrl},
      {"http://127.0.0.1:99999/", Error::Kind::InvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fetched f = run_fetch(client, get(c.url));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), kind_name(c.kind)) << f.error->message;
    EXPECT_FALSE(f.error->message.empty());
  }
}

TEST_F(ClientTest, RefusesHeadersThatWouldInjectLines) {
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "x"});
  auto client = make_client(base_options());
  const std::vector<std::pair<std::string, std::string>> bad[] = {
      {{"X-A", "v\r\nInjected: 1"}},
      {{"X-A", "v\nInjected: 1"}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    SCOPED_TRACE(headers[0].first);
    Fetched f = run_fetch(client, get(server.url("/x"), headers));
    ASSERT_TRUE(f.error);
    EXPECT_FALSE(f.got_head);
  }
  Request bad_method = get(server.url("/x"));
  bad_method.method = "GET /other HTTP/1.1\r\nX:";
  EXPECT_TRUE(run_fetch(client, bad_method).error);
  EXPECT_EQ(server.requests().size(), 0u);

  // An empty value is still sent as a header of its own.
  Fetched f = run_fetch(client, get(server.url("/x"), {{"X-Empty", ""}}));
  ASSERT_FALSE(f.error) << f.error->message;
  auto log = server.requests("/x");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("X-Empty"), "");
}

TEST_F(ClientTest, ConnectRefusedNamesTheAddressAndTheCauseOnce) {
  const std::uint16_t port = ts::free_loopback_port();
  auto client = make_client(base_options());
  Fetched f = run_fetch(client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(kind_name(f.error->kind), "Connect");
  EXPECT_EQ(f.error->os_error, ECONNREFUSED);
  EXPECT_NE(f.error->message.find("127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << f.error->message;
  // libcurl's summary ends its detail: the text says it once.
  const std::string summary = "Couldn't connect to server";
  const auto first = f.error->message.find(summary);
  ASSERT_NE(first, std::string::npos) << f.error->message;
  EXPECT_EQ(f.error->message.find(summary, first + 1), std::string::npos) << f.error->message;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to
// it hangs in the handshake.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0) {
      throw std::runtime_error("listener");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue; the connects that do not fit stay pending (non-blocking).
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ClientTest, ConnectLimitAndCancelDuringConnect) {
  FullListener full;
  {
    Options o = base_options();
    o.connect_timeout = 300ms;
    auto client = make_client(o);
    Fetched f = run_fetch(client, get(full.url()));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), "Timeout") << f.error->message;
  }
  {
    auto client = make_client(base_options());  // 30 s connect limit
    const auto start = Clock::now();
    auto winner = loop_.run([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer stop(co_await asio::this_coro::executor, 200ms);
      auto result = co_await (client->send(get(full.url())) || stop.async_wait(asio::use_awaitable));
      co_return result.index();
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST_F(ClientTest, TlsPeerIsVerified) {
  ts::TestCertificate stranger;
  ts::TestCertificate expired(ts::CertOptions{.expired = true});
  ts::TestCertificate other_name(
      ts::CertOptions{.common_name = "other.test", .dns_names = {"other.test"}, .ip_addresses = {}});
  struct Case {
    const char* what;
    const ts::TestCertificate* served;
    const ts::TestCertificate* trusted;
  };
  const Case cases[] = {
      {"not trusted", &stranger, &ts::shared_certificate()},
      {"expired", &expired, &expired},
      {"wrong host", &other_name, &other_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TestServer server(ts::ServerOptions{.tls = true, .certificate = c.served});
    server.add("/x", ts::Resource{.body = "secret"});
    Options o;
    o.ca_file = c.trusted->cert_file().string();
    auto client = make_client(o);
    Fetched f = run_fetch(client, get(server.url("/x")));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), "Tls") << f.error->message;
    EXPECT_FALSE(f.got_head);
  }
}

// ---------------------------------------------------------------------------------------
// Redirects

TEST_F(ClientTest, CredentialsDroppedWhenRedirectLeavesTheOrigin) {
  ts::TestServer server;
  ts::TestServer other;
  server.add("/b", ts::Resource{.body = "landed"});
  other.add("/b", ts::Resource{.body = "landed"});
  auto client = make_client(base_options());

  struct Case {
    const char* what;
    std::string location;
    ts::TestServer* landing;
    bool kept;
  };
  const Case cases[] = {
      {"same origin, relative", "/b", &server, true},
      {"same origin, absolute", server.url("/b"), &server, true},
      {"other host name", server.url_for_host("localhost", "/b"), &server, false},
      {"other port", other.url("/b"), &other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_log();
    other.clear_log();
    server.add("/a", ts::Resource{.redirect_status = 302, .location = c.location});
    Fetched f = run_fetch(client, get(server.url("/a"), {{"Cookie", "sid=1"},
                                                         {"Authorization", "Basic dTpw"},
                                                         {"Proxy-Authorization", "Basic eDp5"},
                                                         {"X-Other", "kept"}}));
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.head.status, 200);
    EXPECT_EQ(f.body, "landed");
    auto landed = c.landing->requests("/b");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(f.head.final_url, c.location[0] == '/' ? server.url("/b") : c.location);
    EXPECT_EQ(landed[0].header("X-Other"), "kept");
    for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"}) {
      EXPECT_EQ(landed[0].header(name).has_value(), c.kept) << name;
    }
  }
}

TEST_F(ClientTest, RedirectStatusDecidesTheMethod) {
  ts::TestServer server;
  server.add("/target", ts::Resource{.body = "done"});
  auto client = make_client(base_options());
  struct Case {
    int status;
    std::string method;
    std::string expected_method;
    std::string expected_body;
  };
  const Case cases[] = {
      {301, "POST", "GET", ""},       {302, "POST", "GET", ""},
      {303, "POST", "GET", ""},       {307, "POST", "POST", "data"},
      {308, "POST", "POST", "data"},  {302, "GET", "GET", ""},
      {307, "PUT", "PUT", "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    server.clear_log();
    server.add("/from", ts::Resource{.redirect_status = c.status, .location = "/target"});
    Request r = get(server.url("/from"));
    r.method = c.method;
    if (c.method != "GET") {
      r.body = "data";
      r.headers.emplace_back("Content-Type", "text/plain");
    }
    Fetched f = run_fetch(client, r);
    ASSERT_FALSE(f.error) << f.error->message;
    auto landed = server.requests("/target");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, c.expected_method);
    EXPECT_EQ(landed[0].body, c.expected_body);
    EXPECT_EQ(landed[0].header("Content-Type").has_value(), !c.expected_body.empty());
  }
}

TEST_F(ClientTest, RedirectLimitIsEnforced) {
  ts::TestServer server;
  server.add("/r1", ts::Resource{.redirect_status = 301, .location = "/r2"});
  server.add("/r2", ts::Resource{.redirect_status = 302, .location = "/r3"});
  server.add("/r3", ts::Resource{.redirect_status = 307, .location = "/end"});
  server.add("/end", ts::Resource{.body = "end"});
  server.add("/loop", ts::Resource{.redirect_status = 302, .location = "/loop"});
  Options o = base_options();
  o.max_redirects = 3;
  auto client = make_client(o);

  Fetched ok = run_fetch(client, get(server.url("/r1")));
  ASSERT_FALSE(ok.error) << ok.error->message;
  EXPECT_EQ(ok.body, "end");
  EXPECT_EQ(ok.head.final_url, server.url("/end"));

  Fetched loop = run_fetch(client, get(server.url("/loop")));
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(kind_name(loop.error->kind), "TooManyRedirects");
  EXPECT_EQ(server.request_count("/loop"), 4u);  // the first request and 3 redirects
}

// By default a chain of up to 20 hops is followed (mirrors and download pages chain
// several); the 21st redirect ends the request.
TEST_F(ClientTest, DefaultRedirectLimitIsTwentyHops) {
  ts::TestServer server;
  const auto chain = [&](const std::string& name, int hops) {
    for (int i = 0; i < hops; ++i)
      server.add("/" + name + std::to_string(i),
                 ts::Resource{.redirect_status = i % 2 == 0 ? 302 : 301,
                              .location = i + 1 < hops ? "/" + name + std::to_string(i + 1) : "/" + name + "-end"});
    server.add("/" + name + "-end", ts::Resource{.body = name});
    return server.url("/" + name + "0");
  };
  auto client = make_client(base_options());
  for (const int hops : {15, 20}) {
    SCOPED_TRACE(hops);
    const std::string name = "c" + std::to_string(hops) + "-";
    Fetched f = run_fetch(client, get(chain(name, hops)));
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.body, name);
    EXPECT_EQ(f.head.final_url, server.url("/" + name + "-end"));
  }
  Fetched over = run_fetch(client, get(chain("c21-", 21)));
  ASSERT_TRUE(over.error);
  EXPECT_EQ(kind_name(over.error->kind), "TooManyRedirects");
  EXPECT_EQ(server.request_count("/c21--end"), 0u);
}

TEST_F(ClientTest, RedirectToAnotherSchemeIsRefused) {
  ts::TestServer server;
  server.add("/ftp", ts::Resource{.redirect_status = 302, .location = "ftp://127.0.0.1/x"});
  server.add("/file", ts::Resource{.redirect_status = 301, .location = "file:///etc/passwd"});
  auto client = make_client(base_options());
  for (const char* path : {"/ftp", "/file"}) {
    SCOPED_TRACE(path);
    Fetched f = run_fetch(client, get(server.url(path)));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), "UnsupportedScheme") << f.error->message;
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheAnswer) {
  ts::TestServer server;
  server.add("/nowhere", ts::Resource{.body = "moved", .status = 302});
  auto client = make_client(base_options());
  Fetched f = run_fetch(client, get(server.url("/nowhere")));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.head.status, 302);
  EXPECT_EQ(f.body, "moved");
}

// ---------------------------------------------------------------------------------------
// Back-pressure and time limits

// Waits until the client has filled its buffer, then watches it for a while.
std::size_t peak_while_reader_idle(const Response& response, std::size_t limit,
                                   std::chrono::milliseconds window) {
  EXPECT_TRUE(ts::wait_until([&] { return response.buffered_bytes() >= limit; }, 20s));
  std::size_t peak = 0;
  const auto end = Clock::now() + window;
  while (Clock::now() < end) {
    peak = std::max(peak, response.buffered_bytes());
    std::this_thread::sleep_for(1ms);
  }
  return peak;
}

TEST_F(ClientTest, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kLimit = 256u << 10;
  ts::Nginx nginx;  // answers at once from a file, so a short idle limit is safe
  const std::string body = ts::random_bytes(kSize, 11);
  std::ofstream(nginx.root() / "huge.bin", std::ios::binary) << body;

  Options o = base_options();
  o.max_buffered = kLimit;
  o.idle_read_timeout = 1s;  // a paused transfer must not count as idle
  auto client = make_client(o);

  for (const std::string& url : {nginx.http_url("/huge.bin"), nginx.https_url("/huge.bin")}) {
    SCOPED_TRACE(url);
    auto response = loop_.run(client->send(get(url)));
    ASSERT_TRUE(response) << kind_name(response.error().kind) << " " << response.error().message;
    // Twice the idle limit with nothing read.
    const std::size_t peak = peak_while_reader_idle(*response, kLimit, 2s);
    EXPECT_GE(peak, kLimit);
    EXPECT_LE(peak, kLimit + kCurlChunk);

    Fetched f = loop_.run(read_rest(*response, Fetched{}));
    ASSERT_FALSE(f.error) << f.error->message;
    ASSERT_EQ(f.body.size(), kSize);
    EXPECT_TRUE(f.body == body);
  }
}

// Data buffered behind a slow reader comes out in bounded chunks, in order, whatever
// the buffer limit; a reader that keeps up gets what arrived so far.
TEST_F(ClientTest, BodyArrivesInBoundedChunks) {
  constexpr std::size_t kSize = 24u << 20;
  constexpr std::size_t kMaxChunk = 256u << 10;
  ts::Nginx nginx;
  const std::string body = ts::random_bytes(kSize, 17);
  std::ofstream(nginx.root() / "c.bin", std::ios::binary) << body;

  struct Case {
    std::size_t max_buffered;
    bool reader_waits;  // let the buffer fill before every read
  };
  for (const Case c : {Case{4u << 20, true}, Case{100u << 10, true}, Case{4u << 20, false}}) {
    Options o = base_options();
    o.max_buffered = c.max_buffered;
    auto client = make_client(o);
    for (const std::string& url : {nginx.http_url("/c.bin"), nginx.https_url("/c.bin")}) {
      SCOPED_TRACE(url + " max_buffered " + std::to_string(c.max_buffered));
      auto response = loop_.run(client->send(get(url)));
      ASSERT_TRUE(response) << response.error().message;
      std::string got;
      std::size_t largest = 0;
      for (;;) {
        if (c.reader_waits) {
          // Full buffer, or the whole rest of the body.
          const std::size_t want = std::min(c.max_buffered, kSize - got.size());
          ASSERT_TRUE(ts::wait_until([&] { return response->buffered_bytes() >= want; }, 20s));
        }
        auto chunk = loop_.run(response->next_chunk());
        ASSERT_TRUE(chunk) << chunk.error().message;
        if (!*chunk) break;
        ASSERT_FALSE((*chunk)->empty());
        largest = std::max(largest, (*chunk)->size());
        got += **chunk;
      }
      EXPECT_LE(largest, std::min(kMaxChunk, c.max_buffered));
      if (c.reader_waits) {
        EXPECT_EQ(largest, std::min(kMaxChunk, c.max_buffered));
      }
      ASSERT_EQ(got.size(), kSize);
      EXPECT_TRUE(got == body);
    }
  }
}

// A reader may give each used chunk back; later chunks then travel in those buffers.
// Whatever the reader left in a buffer (here: junk over its whole capacity) must never
// show up in the body, and buffers that cannot be reused are simply dropped.
TEST_F(ClientTest, RecycledBuffersCarryNoOldBytes) {
  constexpr std::size_t kSize = 8u << 20;
  ts::Nginx nginx;
  const std::string body = ts::random_bytes(kSize, 23);
  std::ofstream(nginx.root() / "r.bin", std::ios::binary) << body;
  Options o = base_options();
  o.max_buffered = 512u << 10;
  auto client = make_client(o);

  for (const bool reader_waits : {true, false}) {
    for (const std::string& url : {nginx.http_url("/r.bin"), nginx.https_url("/r.bin")}) {
      SCOPED_TRACE(url + (reader_waits ? " full chunks" : " as they come"));
      auto response = loop_.run(client->send(get(url)));
      ASSERT_TRUE(response) << response.error().message;
      response->recycle(std::string(16, 'S'));  // too small to reuse
      response->recycle(std::string(1u << 20, 'J'));  // a foreign buffer full of junk
      std::string got;
      for (;;) {
        if (reader_waits) {
          const std::size_t want = std::min<std::size_t>(o.max_buffered, kSize - got.size());
          ASSERT_TRUE(ts::wait_until([&] { return response->buffered_bytes() >= want; }, 20s));
        }
        auto chunk = loop_.run(response->next_chunk());
        ASSERT_TRUE(chunk) << chunk.error().message;
        if (!*chunk) break;
        std::string used = std::move(**chunk);
        got += used;
        used.resize(used.capacity(), 'X');
        response->recycle(std::move(used));
      }
      ASSERT_EQ(got.size(), kSize);
      EXPECT_TRUE(got == body);
      response->recycle(std::string(1u << 20, 'E'));  // after the end: dropped, no harm
    }
  }
}

// A sink collecting the body, which may end or refuse at a given size. Any call after
// its drain has completed counts as late.
struct Collector final : BodySink {
  std::size_t end_at = std::string::npos;
  std::size_t refuse_at = std::string::npos;
  std::string got;
  bool over = false;
  std::atomic<int> late{0};
  std::atomic<std::size_t> seen{0};  // got.size(), for other threads
  Take take(const char* data, std::size_t size) override {
    if (over) {
      ++late;
      return Take::End;
    }
    if (got.size() >= refuse_at) {
      over = true;
      return Take::Refuse;
    }
    got.append(data, size);
    seen.store(got.size());
    if (got.size() >= end_at) {
      over = true;
      return Take::End;
    }
    return Take::All;
  }
};

std::string drained_name(const Result<Drained, Error>& r) {
  if (!r) return "error " + kind_name(r.error().kind) + ": " + r.error().message;
  switch (*r) {
    case Drained::BodyEnded: return "BodyEnded";
    case Drained::SinkEnded: return "SinkEnded";
    case Drained::SinkRefused: return "SinkRefused";
  }
  return "?";
}

// The body goes to a sink as received, in order and whole, also what was buffered
// before the drain (a paused transfer goes on). A sink that refuses leaves the rest,
// that very piece included, to next_chunk(); one that ends ends the transfer, and the
// cut body never reads as complete.
TEST_F(ClientTest, DrainHandsTheBodyToASink) {
  constexpr std::size_t kSize = 8u << 20;
  ts::Nginx nginx;
  const std::string body = ts::random_bytes(kSize, 29);
  std::ofstream(nginx.root() / "s.bin", std::ios::binary) << body;
  Options o = base_options();
  o.max_buffered = 512u << 10;
  auto client = make_client(o);

  struct Case {
    const char* name;
    std::size_t end_at;
    std::size_t refuse_at;
    bool buffer_first;  // let the buffer fill (and the transfer pause) before the drain
    const char* outcome;
  };
  const Case cases[] = {
      {"whole", std::string::npos, std::string::npos, false, "BodyEnded"},
      {"whole after a full buffer", std::string::npos, std::string::npos, true, "BodyEnded"},
      {"refused mid-body", std::string::npos, (3u << 20) + 1, false, "SinkRefused"},
      {"refused within the buffered bytes", std::string::npos, 100'000, true, "SinkRefused"},
      {"ended mid-body", (2u << 20) + 7, std::string::npos, false, "SinkEnded"},
      {"ended within the buffered bytes", 200'000, std::string::npos, true, "SinkEnded"},
  };
  for (const Case& c : cases) {
    for (const std::string& url : {nginx.http_url("/s.bin"), nginx.https_url("/s.bin")}) {
      SCOPED_TRACE(std::string(c.name) + " " + url);
      auto response = loop_.run(client->send(get(url)));
      ASSERT_TRUE(response) << response.error().message;
      if (c.buffer_first) {
        ASSERT_TRUE(ts::wait_until([&] { return response->buffered_bytes() >= o.max_buffered; }, 20s));
      }
      auto sink = std::make_shared<Collector>();
      sink->end_at = c.end_at;
      sink->refuse_at = c.refuse_at;
      const auto drained = loop_.run(response->drain(sink));
      EXPECT_EQ(drained_name(drained), c.outcome);
      const std::string taken = sink->got;
      ASSERT_LE(taken.size(), kSize);
      EXPECT_TRUE(body.compare(0, taken.size(), taken) == 0) << "the sink got other bytes";
      Fetched rest = loop_.run(read_rest(*response, Fetched{}));
      if (std::string_view(c.outcome) == "SinkEnded") {
        EXPECT_GE(taken.size(), c.end_at);
        EXPECT_TRUE(rest.error.has_value()) << "a body the sink ended read as complete";
      } else {
        ASSERT_FALSE(rest.error) << rest.error->message;
        EXPECT_EQ(taken.size() + rest.body.size(), kSize);
        EXPECT_TRUE(taken + rest.body == body);
      }
      EXPECT_EQ(sink->late.load(), 0) << "the sink was called after its drain";
    }
  }
}

// A drain raced by a stop ends at once, ends the transfer, and never calls its sink
// again; a second read while the drain is pending is refused.
TEST_F(ClientTest, StopRacingADrainEndsItAtOnce) {
  ts::TestServer server;
  ts::Resource stalled = ts::Resource::random(1 << 20);
  stalled.stall_after = 100'000;
  server.add("/stalled", stalled);
  auto client = make_client(base_options());
  auto response = loop_.run(client->send(get(server.url("/stalled"))));
  ASSERT_TRUE(response) << response.error().message;
  auto sink = std::make_shared<Collector>();
  auto second = std::make_shared<std::optional<std::string>>();
  auto winner = loop_.run([&]() -> asio::awaitable<std::size_t> {
    // Named, so that its captures outlive the coroutine it makes.
    auto beside = [&]() -> asio::awaitable<void> {
      // Started after the drain, on the same strand: refused beside it.
      auto c = co_await response->next_chunk();
      *second = c ? std::string("a chunk") : c.error().message;
      // The stop comes once the bytes before the stall are in, the drain still waiting.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && sink->seen.load() < 100'000; ++i) {
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    auto r = co_await (response->drain(sink) || beside());
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(*second, "another read is already pending");
  EXPECT_EQ(sink->got, stalled.body.substr(0, 100'000));
  auto again = loop_.run(response->next_chunk());
  ASSERT_FALSE(again);
  EXPECT_EQ(kind_name(again.error().kind), "Cancelled");
  auto redrain = loop_.run(response->drain(sink));
  EXPECT_EQ(drained_name(redrain), "error Cancelled: Request cancelled");
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(sink->late.load(), 0);
  EXPECT_EQ(sink->got.size(), 100'000u) << "the sink was called after its drain";
}

// A sink that keeps the pieces of a delivery back until it hears the delivery is over.
struct Gatherer final : BodySink {
  std::string pending;
  std::string got;
  std::atomic<std::size_t> seen{0};  // got.size(), for other threads
  std::size_t end_after = std::string::npos;
  Take take(const char* data, std::size_t size) override {
    pending.append(data, size);
    return Take::All;
  }
  Take delivered() override {
    got += pending;
    pending.clear();
    seen.store(got.size());
    return got.size() >= end_after ? Take::End : Take::All;
  }
};

// Every delivery of pieces ends with the sink hearing of it, also the bytes buffered
// before the drain, so that a sink gathering pieces never keeps bytes back while the
// server is silent; a sink that ends there ends the drain and the transfer.
TEST_F(ClientTest, ASinkHearsOfEveryDeliveryBeforeTheServerFallsSilent) {
  ts::TestServer server;
  ts::Resource stalled = ts::Resource::random(1 << 20, 31);
  stalled.stall_after = 100'001;
  server.add("/stalled", stalled);
  auto client = make_client(base_options());
  for (const bool buffer_first : {false, true}) {
    for (const bool end_there : {false, true}) {
      SCOPED_TRACE(std::string(buffer_first ? "buffered first" : "drained at once") + (end_there ? ", ended" : ""));
      auto response = loop_.run(client->send(get(server.url("/stalled"))));
      ASSERT_TRUE(response) << response.error().message;
      if (buffer_first) {
        ASSERT_TRUE(ts::wait_until([&] { return response->buffered_bytes() == *stalled.stall_after; }, 20s));
      }
      auto sink = std::make_shared<Gatherer>();
      if (end_there) sink->end_after = *stalled.stall_after;
      auto outcome = std::make_shared<std::string>("pending");
      const auto winner = loop_.run([&]() -> asio::awaitable<std::size_t> {
        auto watch = [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          // Ended: the drain's own end decides; else the drain waits for the stalled rest.
          for (int i = 0; i < 1000 && (end_there || sink->seen.load() < *stalled.stall_after); ++i) {
            tick.expires_after(10ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
        };
        auto r = co_await (response->drain(sink) || watch());
        if (r.index() == 0) *outcome = drained_name(std::get<0>(r));
        co_return r.index();
      }());
      EXPECT_EQ(sink->got.size(), *stalled.stall_after) << "bytes kept back during the silence";
      EXPECT_TRUE(sink->got == stalled.body.substr(0, sink->got.size())) << "the sink got other bytes";
      if (end_there) {
        EXPECT_EQ(winner, 0u);
        EXPECT_EQ(*outcome, "SinkEnded");
        auto rest = loop_.run(response->next_chunk());
        EXPECT_FALSE(rest) << "a body the sink ended went on";
      } else {
        EXPECT_EQ(winner, 1u) << *outcome;
      }
    }
  }
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }));
}

// A response kept unread (a download's probe waits for its first worker) must not hold
// up other transfers to the same server.
TEST_F(ClientTest, UnreadResponseDoesNotBlockOthersToTheSameServer) {
  constexpr std::size_t kSize = 16u << 20;
  constexpr std::size_t kLimit = 128u << 10;
  ts::Nginx nginx;
  const std::string body = ts::random_bytes(kSize, 5);
  std::ofstream(nginx.root() / "f.bin", std::ios::binary) << body;
  Options o = base_options();
  o.max_buffered = kLimit;
  auto client = make_client(o);

  for (const std::string& url : {nginx.http_url("/f.bin"), nginx.https_url("/f.bin")}) {
    SCOPED_TRACE(url);
    auto held = loop_.run(client->send(get(url)));
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(ts::wait_until([&] { return held->buffered_bytes() >= kLimit; }));
    Fetched other = run_fetch(client, get(url, {{"Range", "bytes=1000-"}}));
    ASSERT_FALSE(other.error) << other.error->message;
    EXPECT_TRUE(other.body == body.substr(1000));
    Fetched rest = loop_.run(read_rest(*held, Fetched{}));
    ASSERT_FALSE(rest.error) << rest.error->message;
    EXPECT_TRUE(rest.body == body);
  }
}

TEST_F(ClientTest, IdleLimitEndsStalledTransfers) {
  ts::TestServer server;
  ts::Resource half = ts::Resource::random(1 << 20);
  half.stall_after = 512 << 10;
  server.add("/half", half);
  server.add("/silent", ts::Resource{.stall_head = true});
  Options o = base_options();
  o.idle_read_timeout = 300ms;
  o.first_byte_timeout = 300ms;
  auto client = make_client(o);

  Fetched body = run_fetch(client, get(server.url("/half")));
  ASSERT_TRUE(body.error);
  EXPECT_EQ(kind_name(body.error->kind), "Timeout") << body.error->message;
  EXPECT_EQ(body.head.status, 200);
  EXPECT_EQ(body.body.size(), 512u << 10);  // what came before the stall is delivered
  EXPECT_TRUE(body.body == ts::random_bytes(1 << 20).substr(0, 512 << 10));

  Fetched head = run_fetch(client, get(server.url("/silent")));
  ASSERT_TRUE(head.error);
  EXPECT_EQ(kind_name(head.error->kind), "Timeout") << head.error->message;
  EXPECT_FALSE(head.got_head);
}

// The wait for a head's first byte has its own, longer limit: a server that thinks
// before it answers is waited for, one that says nothing past the limit is not; once the
// head has begun the idle limit applies again.
TEST_F(ClientTest, TheFirstByteOfAHeadHasALongerLimit) {
  ts::TestServer server;
  ts::Resource late = ts::Resource::random(1000);
  late.delay = 1s;
  server.add("/late", late);
  ts::Resource late_then_stalled = ts::Resource::random(1 << 20);
  late_then_stalled.delay = 1s;
  late_then_stalled.stall_after = 1000;
  server.add("/stalled", late_then_stalled);
  server.add("/silent", ts::Resource{.stall_head = true});
  Options o = base_options();
  o.idle_read_timeout = 300ms;
  o.first_byte_timeout = 2s;
  auto client = make_client(o);

  Fetched answered = run_fetch(client, get(server.url("/late")));
  ASSERT_FALSE(answered.error) << answered.error->message;
  EXPECT_EQ(answered.body, ts::random_bytes(1000));

  const auto began = std::chrono::steady_clock::now();
  Fetched stalled = run_fetch(client, get(server.url("/stalled")));
  ASSERT_TRUE(stalled.error);
  EXPECT_EQ(kind_name(stalled.error->kind), "Timeout") << stalled.error->message;
  EXPECT_EQ(stalled.body.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s + 1s);  // not a first-byte wait after the head

  Fetched silent = run_fetch(client, get(server.url("/silent")));
  ASSERT_TRUE(silent.error);
  EXPECT_EQ(kind_name(silent.error->kind), "Timeout") << silent.error->message;
  EXPECT_NE(silent.error->message.find("2000 ms"), std::string::npos) << silent.error->message;
}

TEST_F(ClientTest, SlowButSteadyBodyIsNotIdle) {
  ts::TestServer server;
  ts::Resource drip = ts::Resource::random(4000);
  drip.drip_bytes = 500;
  drip.drip_every = 100ms;  // 0.8 s in all, each gap well under the idle limit
  server.add("/drip", drip);
  Options o = base_options();
  o.idle_read_timeout = 400ms;
  auto client = make_client(o);
  Fetched f = run_fetch(client, get(server.url("/drip")));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, ts::random_bytes(4000));
}

// A body that comes in many small pieces reaches a waiting reader in batches, not one
// hand-over per piece: 64 pieces of 1,000 bytes every 5 ms come out in far fewer chunks,
// whole and in order, the last one as soon as the body is complete.
TEST_F(ClientTest, SmallPiecesReachAWaitingReaderInBatches) {
  ts::TestServer server;
  ts::Resource drip = ts::Resource::random(64'000, 31);
  drip.drip_bytes = 1'000;
  drip.drip_every = 5ms;
  server.add("/drip", drip);
  auto client = make_client(base_options());
  auto response = loop_.run(client->send(get(server.url("/drip"))));
  ASSERT_TRUE(response) << response.error().message;
  std::string got;
  int chunks = 0;
  for (;;) {
    auto chunk = loop_.run(response->next_chunk());
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    ++chunks;
    got += **chunk;
  }
  EXPECT_TRUE(got == ts::random_bytes(64'000, 31));
  EXPECT_LE(chunks, 16) << "a hand-over for almost every piece";
}

// The transfers run on the client's own threads, never on the caller's: curl's callbacks
// (here the connect check) run where the caller's context is not run, and every chunk
// comes back to the reader on its own executor. On the caller's threads each socket
// event took a trip through its queue and woke further threads.
TEST_F(ClientTest, TransfersRunOffTheCallersThreadsAndChunksComeBackOnTheReaders) {
  ts::TestServer server;
  server.add("/file", ts::Resource::random(1'000'000, 41));
  auto client = make_client(base_options());
  const auto caller = *loop_.executor().target<asio::io_context::executor_type>();
  std::atomic<int> checks{0};
  std::atomic<int> checks_on_caller{0};
  Request request = get(server.url("/file"));
  request.allow_connect = [&](const ConnectAttempt&) {
    ++checks;
    if (caller.running_in_this_thread()) ++checks_on_caller;
    return true;
  };
  struct Read {
    std::string body;
    int chunks = 0;
    int chunks_off_reader = 0;
    std::optional<Error> error;
  };
  Read read = loop_.run([&]() -> asio::awaitable<Read> {
    Read out;
    auto response = co_await client->send(std::move(request));
    if (!response) {
      out.error = response.error();
      co_return out;
    }
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!caller.running_in_this_thread()) ++out.chunks_off_reader;
      if (!chunk) {
        out.error = chunk.error();
        break;
      }
      if (!*chunk) break;
      ++out.chunks;
      out.body += **chunk;
    }
    co_return out;
  }());
  ASSERT_FALSE(read.error) << read.error->message;
  EXPECT_TRUE(read.body == ts::random_bytes(1'000'000, 41));
  EXPECT_GT(read.chunks, 0);
  EXPECT_EQ(read.chunks_off_reader, 0);
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(checks_on_caller.load(), 0) << "curl ran on the caller's threads";
}

// ---------------------------------------------------------------------------------------
// Cancellation

TEST_F(ClientTest, StopRacingAStalledHeadEndsAtOnce) {
  ts::TestServer server;
  server.add("/silent", ts::Resource{.stall_head = true});
  auto client = make_client(base_options());

  auto start = Clock::now();
  auto winner = loop_.run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer stop(co_await asio::this_coro::executor, 100ms);
    auto result = co_await (client->send(get(server.url("/silent"))) ||
                            stop.async_wait(asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(Clock::now() - start, 2s);
  // The transfer left the multi handle: its connection is closed.
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(server.request_count("/silent"), 1u);
}

TEST_F(ClientTest, CancellationSignalEndsSendWithCancelled) {
  ts::TestServer server;
  server.add("/silent", ts::Resource{.stall_head = true});
  auto client = make_client(base_options());

  asio::cancellation_signal signal;
  std::promise<Result<Response, Error>> done;
  asio::co_spawn(loop_.executor(), Loop::optional_of(client->send(get(server.url("/silent")))),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr, std::optional<Result<Response, Error>> r) {
                       done.set_value(std::move(*r));
                     }));
  ASSERT_TRUE(ts::wait_until([&] { return server.request_count("/silent") == 1; }));
  const auto start = Clock::now();
  asio::post(loop_.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto result_future = done.get_future();
  ASSERT_EQ(result_future.wait_for(2s), std::future_status::ready);
  const auto latency = Clock::now() - start;
  auto result = result_future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_name(result.error().kind), "Cancelled");
  RecordProperty("cancel_latency_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }));
}

TEST_F(ClientTest, CancelDuringBody) {
  ts::TestServer server;
  ts::Resource stalled = ts::Resource::random(1 << 20);
  stalled.stall_after = 1000;
  server.add("/stalled", stalled);
  auto client = make_client(base_options());

  // Response::cancel from another thread while a read waits.
  {
    auto response = loop_.run(client->send(get(server.url("/stalled"))));
    ASSERT_TRUE(response) << response.error().message;
    auto first = loop_.run(response->next_chunk());  // the bytes before the stall
    ASSERT_TRUE(first && *first);
    std::promise<Result<std::optional<std::string>, Error>> done;
    asio::co_spawn(loop_.executor(),
                   [&]() -> asio::awaitable<void> {
                     // Drain whatever is left before the stall, then wait.
                     for (;;) {
                       auto c = co_await response->next_chunk();
                       if (!c || !*c) {
                         done.set_value(std::move(c));
                         co_return;
                       }
                     }
                   },
                   asio::detached);
    ASSERT_TRUE(ts::wait_until([&] { return response->buffered_bytes() == 0; }));
    response->cancel();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_name(r.error().kind), "Cancelled");
    auto again = loop_.run(response->next_chunk());
    ASSERT_FALSE(again);
    EXPECT_EQ(kind_name(again.error().kind), "Cancelled");
  }

  // A read raced by a stop: the transfer ends and stays ended.
  {
    auto response = loop_.run(client->send(get(server.url("/stalled"))));
    ASSERT_TRUE(response) << response.error().message;
    auto winner = loop_.run([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer stop(co_await asio::this_coro::executor, 300ms);
      for (;;) {
        auto r = co_await (response->next_chunk() || stop.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return 1;
        auto& chunk = std::get<0>(r);
        if (!chunk || !*chunk) co_return 0;
      }
    }());
    EXPECT_EQ(winner, 1u);
    auto again = loop_.run(response->next_chunk());
    ASSERT_FALSE(again);
    EXPECT_EQ(kind_name(again.error().kind), "Cancelled");
  }
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }));
}

TEST_F(ClientTest, DestroyingTheClientCancelsEverything) {
  ts::TestServer server;
  server.add("/silent", ts::Resource{.stall_head = true});
  ts::Resource stalled = ts::Resource::random(1 << 20);
  stalled.stall_after = 1000;
  server.add("/stalled", stalled);
  auto client = make_client(base_options());

  auto response = loop_.run(client->send(get(server.url("/stalled"))));
  ASSERT_TRUE(response) << response.error().message;

  constexpr int kStalled = 3;
  std::vector<std::promise<Result<Response, Error>>> done(kStalled);
  for (auto& d : done) {
    asio::co_spawn(loop_.executor(), Loop::optional_of(client->send(get(server.url("/silent")))),
                   [&d](std::exception_ptr, std::optional<Result<Response, Error>> r) {
                     d.set_value(std::move(*r));
                   });
  }
  // An awaitable made before the client goes, awaited after.
  auto late = client->send(get(server.url("/silent")));
  ASSERT_TRUE(ts::wait_until([&] { return server.request_count("/silent") == kStalled; }));

  client.reset();
  for (auto& d : done) {
    auto f = d.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_name(r.error().kind), "Cancelled");
  }
  auto body = loop_.run(read_rest(*response, Fetched{}));
  ASSERT_TRUE(body.error);
  EXPECT_EQ(kind_name(body.error->kind), "Cancelled");
  auto late_result = loop_.run(std::move(late));
  ASSERT_FALSE(late_result);
  EXPECT_EQ(kind_name(late_result.error().kind), "Cancelled");
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }));
}

// The io_context may shut down before the cancellations posted by ~Response and
// ~Client run (a runtime stopped right after its last download). The transfers in flight
// must still end: their connections close and nothing stays behind.
TEST(ClientTeardown, ContextShutdownEndsTransfersWhoseCancelNeverRan) {
  ts::TestServer server;
  server.add("/silent", ts::Resource{.stall_head = true});
  ts::Resource stalled = ts::Resource::random(1 << 20);
  stalled.stall_after = 100000;
  server.add("/stalled", stalled);
  Options o;
  o.max_buffered = 64 << 10;
  {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto client = std::make_shared<Client>(io.get_executor(), o);
    std::vector<std::future<std::optional<Result<Response, Error>>>> bodies;
    for (int i = 0; i < 3; ++i) {
      bodies.push_back(asio::co_spawn(io, Loop::optional_of(client->send(get(server.url("/stalled")))),
                                      asio::use_future));
    }
    // Never answered: stays waiting for its head inside the client.
    asio::co_spawn(io, Loop::optional_of(client->send(get(server.url("/silent")))), asio::detached);
    std::vector<Response> responses;
    for (auto& b : bodies) {
      ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
      auto r = b.get();
      ASSERT_TRUE(*r) << (*r).error().message;
      responses.push_back(std::move(**r));
    }
    ASSERT_TRUE(ts::wait_until([&] { return server.request_count("/silent") == 1; }));
    ASSERT_TRUE(ts::wait_until([&] { return responses[0].buffered_bytes() > 0; }));
    ASSERT_EQ(server.open_connections(), 4u);

    io.stop();
    runner.join();
    responses.clear();  // their cancels are queued and never run
    client.reset();
  }  // the io_context goes
  EXPECT_TRUE(ts::wait_until([&] { return server.open_connections() == 0; }, 10s))
      << server.open_connections() << " connections left open";
}

TEST_F(ClientTest, ManyTransfersAtOnce) {
  ts::TestServer server;
  constexpr int kCount = 24;
  for (int i = 0; i < kCount; ++i) {
    server.add("/f" + std::to_string(i), ts::Resource::random(200000 + i * 1000, i + 1));
  }
  Options o = base_options();
  o.max_buffered = 64 << 10;  // many pause/resume cycles at once
  auto client = make_client(o);
  std::vector<std::future<Fetched>> results;
  for (int i = 0; i < kCount; ++i) {
    results.push_back(asio::co_spawn(loop_.executor(),
                                     fetch(client, get(server.url("/f" + std::to_string(i)))),
                                     asio::use_future));
  }
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready);
    Fetched f = results[i].get();
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_TRUE(f.body == ts::random_bytes(200000 + i * 1000, i + 1));
  }
}

// The runtime hands out strands as executors. A client made on one must not run inside
// it: its transfers go on while a task on that strand is busy (nesting there would also
// serialise every shard of the client on that one strand).
TEST_F(ClientTest, ClientMadeOnAStrandDoesNotRunInsideIt) {
  ts::TestServer server;
  server.add("/file", ts::Resource::random(300000, 7));
  const asio::any_io_executor plain = loop_.executor();
  const auto* io_ex = plain.target<asio::io_context::executor_type>();
  ASSERT_NE(io_ex, nullptr);
  const std::vector<std::pair<std::string, asio::any_io_executor>> cases = {
      {"strand of the io_context", asio::make_strand(*io_ex)},
      {"strand of an any_io_executor", asio::make_strand(plain)},
  };
  for (const auto& [name, strand] : cases) {
    SCOPED_TRACE(name);
    auto client = std::make_shared<Client>(strand, base_options());
    // Occupy the strand until the fetch is done (or a deadline passes).
    std::promise<void> started;
    std::promise<bool> finished_while_busy;
    std::shared_future<Fetched> done;
    std::promise<void> go;
    asio::post(strand, [&, go_future = go.get_future().share()] {
      started.set_value();
      go_future.wait();
      finished_while_busy.set_value(done.wait_for(30s) == std::future_status::ready);
    });
    started.get_future().wait();
    done = asio::co_spawn(plain, fetch(client, get(server.url("/file"))), asio::use_future).share();
    go.set_value();
    auto busy = finished_while_busy.get_future();
    ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(busy.get()) << "the transfer waited for the strand it was made on";
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const Fetched& f = done.get();
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_TRUE(f.body == ts::random_bytes(300000, 7));
  }
}

// ---------------------------------------------------------------------------------------
// Proxies

TEST_F(ClientTest, HttpProxyCarriesPlainAndTunnelledRequests) {
  ts::Tinyproxy proxy;
  ts::TestServer plain;
  ts::TestServer secure(ts::ServerOptions{.tls = true});
  plain.add("/via", ts::Resource{.body = "plain", .status = 203});
  secure.add("/via", ts::Resource{.body = "secure", .status = 203});
  auto client = make_client(base_options());

  for (ts::TestServer* server : {&plain, &secure}) {
    SCOPED_TRACE(server->url("/via"));
    Request r = get(server->url("/via"));
    r.proxy = proxy.url();
    Fetched f = run_fetch(client, r);
    ASSERT_FALSE(f.error) << f.error->message;
    // The target's answer, not the proxy's "Connection established".
    EXPECT_EQ(f.head.status, 203);
    EXPECT_EQ(f.body, server == &plain ? "plain" : "secure");
    EXPECT_EQ(server->request_count("/via"), 1u);
  }
  const std::string log = proxy.log();
  EXPECT_NE(log.find("GET " + plain.url("/via")), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(secure.port())), std::string::npos)
      << log;
  // Plain requests through the proxy carry its Via header.
  auto seen = plain.requests("/via");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);
}

TEST_F(ClientTest, ProxyChosenPerTargetAndOverriddenPerRequest) {
  ts::Tinyproxy proxy;
  ts::TestServer server;
  server.add("/proxied", ts::Resource{.body = "p"});
  server.add("/direct", ts::Resource{.body = "d"});
  Options o = base_options();
  const std::string proxy_url = proxy.url();
  o.proxy_for = [proxy_url](std::string_view url) {
    return url.find("/proxied") != std::string_view::npos ? proxy_url : std::string();
  };
  auto client = make_client(o);

  ASSERT_FALSE(run_fetch(client, get(server.url("/proxied"))).error);
  ASSERT_FALSE(run_fetch(client, get(server.url("/direct"))).error);
  Request forced_direct = get(server.url("/proxied"));
  forced_direct.proxy = "";
  ASSERT_FALSE(run_fetch(client, forced_direct).error);

  auto proxied = server.requests("/proxied");
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_TRUE(proxied[0].header("Via").has_value());
  EXPECT_FALSE(proxied[1].header("Via").has_value());
  auto direct = server.requests("/direct");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_FALSE(direct[0].header("Via").has_value());
}

// The asynchronous choice: awaited for every hop, ahead of proxy_for, behind the
// request's own proxy.
TEST_F(ClientTest, AsyncProxyLookupDecidesEachHop) {
  ts::Tinyproxy proxy;
  ts::TestServer server;
  server.add("/start", ts::Resource{.redirect_status = 302, .location = "/landing"});
  server.add("/landing", ts::Resource{.body = "landed"});
  Options o = base_options();
  // proxy_for names a proxy that accepts nothing: used, it would fail every request.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_loopback_port());
  o.proxy_for = [dead](std::string_view) { return dead; };
  auto asked = std::make_shared<std::vector<std::string>>();
  auto asked_mutex = std::make_shared<std::mutex>();
  const std::string proxy_url = proxy.url();
  o.proxy_lookup = [asked, asked_mutex, proxy_url](std::string url) -> asio::awaitable<std::string> {
    {
      std::lock_guard g(*asked_mutex);
      asked->push_back(url);
    }
    // Really suspends before answering.
    co_await runtime::sleep(1ms);
    co_return url.find("/start") != std::string::npos ? proxy_url : std::string();
  };
  auto client = make_client(o);

  Fetched f = run_fetch(client, get(server.url("/start")));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, "landed");
  {
    std::lock_guard g(*asked_mutex);
    EXPECT_EQ(*asked, (std::vector<std::string>{server.url("/start"), server.url("/landing")}));
  }
  auto start = server.requests("/start");
  auto landing = server.requests("/landing");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_TRUE(start[0].header("Via").has_value());
  EXPECT_FALSE(landing[0].header("Via").has_value());

  // The request's own choice wins, and the lookup is not even asked.
  Request forced = get(server.url("/start"));
  forced.proxy = "";
  ASSERT_FALSE(run_fetch(client, forced).error);
  start = server.requests("/start");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_FALSE(start[1].header("Via").has_value());
  std::lock_guard g(*asked_mutex);
  EXPECT_EQ(asked->size(), 2u);  // the forced choice holds for the redirect hop too
}

TEST_F(ClientTest, AsyncProxyLookupThatFailsFailsTheRequest) {
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "x"});
  struct Case {
    const char* what;
    std::function<asio::awaitable<std::string>(std::string)> lookup;
    std::string message_part;
  };
  const Case cases[] = {
      {"throws", [](std::string) -> asio::awaitable<std::string> {
         throw std::runtime_error("no answer from the resolver");
         co_return std::string();
       },
       "no answer from the resolver"},
      {"names an unusable proxy", [](std::string) -> asio::awaitable<std::string> { co_return "ftp://127.0.0.1:21"; },
       "ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = base_options();
    o.proxy_lookup = c.lookup;
    auto client = make_client(o);
    Fetched f = run_fetch(client, get(server.url("/x")));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), "Proxy");
    EXPECT_NE(f.error->message.find(c.message_part), std::string::npos) << f.error->message;
  }
  EXPECT_EQ(server.request_count("/x"), 0u);  // never a silent direct connection
}

TEST_F(ClientTest, CancellingARequestCancelsItsProxyLookup) {
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "x"});
  Options o = base_options();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  o.proxy_lookup = [started, aborted](std::string) -> asio::awaitable<std::string> {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    started->store(true);
    try {
      co_await never.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      aborted->store(true);
      throw;
    }
    co_return std::string();
  };
  auto client = make_client(o);

  // One strand for the request and the cancel: a cancellation slot is not thread-safe,
  // and on the strand the cancel runs only once the lookup is parked in its wait.
  auto strand = asio::make_strand(loop_.executor());
  asio::cancellation_signal signal;
  std::promise<Result<Response, Error>> done;
  asio::co_spawn(strand, Loop::optional_of(client->send(get(server.url("/x")))),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr, std::optional<Result<Response, Error>> r) {
                       done.set_value(std::move(*r));
                     }));
  ASSERT_TRUE(ts::wait_until([&] { return started->load(); }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto result_future = done.get_future();
  ASSERT_EQ(result_future.wait_for(30s), std::future_status::ready);
  auto result = result_future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_name(result.error().kind), "Cancelled");
  EXPECT_TRUE(aborted->load());
  EXPECT_EQ(server.request_count("/x"), 0u);
}

TEST_F(ClientTest, NoProxyListBypassesTheProxy) {
  ts::Tinyproxy proxy;
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "x"});
  struct Case {
    std::string no_proxy;
    bool via_proxy;
  };
  const Case cases[] = {{"", true}, {"127.0.0.1", false}, {"example.test", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("no_proxy '" + c.no_proxy + "'");
    server.clear_log();
    Options o = base_options();
    o.proxy_for = [url = proxy.url()](std::string_view) { return url; };
    o.no_proxy = c.no_proxy;
    auto client = make_client(o);
    Fetched f = run_fetch(client, get(server.url("/x")));
    ASSERT_FALSE(f.error) << f.error->message;
    auto seen = server.requests("/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Via").has_value(), c.via_proxy);
  }
}

TEST_F(ClientTest, ProxyCredentialsAreDecodedFromTheUrl) {
  ts::Tinyproxy http_proxy(ts::TinyproxyOptions{.user = "user", .password = "s3cret"});
  ts::Microsocks socks(ts::MicrosocksOptions{.user = "user", .password = "p@ss:w"});
  // A literal "%41" must reach the proxy as typed, not as "A".
  ts::Microsocks percent_socks(ts::MicrosocksOptions{.user = "user", .password = "p%41ss"});
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "through"});
  auto client = make_client(base_options());

  auto with_credentials = [](std::string url, std::string_view userinfo) {
    auto at = url.find("://") + 3;
    return url.insert(at, std::string(userinfo) + "@");
  };
  const std::string http_base = http_proxy.url();
  const std::string socks_base = "socks5h" + socks.url().substr(socks.url().find("://"));
  const std::string percent_base =
      "socks5h" + percent_socks.url().substr(percent_socks.url().find("://"));

  // Through the SOCKS proxy the target is named, not resolved here (socks5h).
  struct Case {
    std::string proxy;
    std::string target;
    bool ok;
    int status;  // when ok
  };
  const Case cases[] = {
      {with_credentials(http_base, "user:s%33cret"), server.url("/x"), true, 200},
      {http_base, server.url("/x"), true, 407},
      {with_credentials(socks_base, "user:p%40ss%3Aw"), server.url_for_host("localhost", "/x"),
       true, 200},
      {with_credentials(socks_base, "user:wrong"), server.url("/x"), false, 0},
      {with_credentials(percent_base, "user:p%2541ss"), server.url("/x"), true, 200},
      {with_credentials(percent_base, "user:pAss"), server.url("/x"), false, 0},
      {socks_base, server.url("/x"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " -> " + c.target);
    Request r = get(c.target);
    r.proxy = c.proxy;
    Fetched f = run_fetch(client, r);
    if (c.ok) {
      ASSERT_FALSE(f.error) << f.error->message;
      EXPECT_EQ(f.head.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(f.body, "through");
      }
    } else {
      ASSERT_TRUE(f.error);
      EXPECT_EQ(kind_name(f.error->kind), "Proxy") << f.error->message;
    }
  }
  EXPECT_EQ(server.request_count("/x"), 3u);
}

TEST_F(ClientTest, EnvironmentProxySettingsAreIgnored) {
  ts::Tinyproxy proxy;
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "x"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_loopback_port());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, dead.c_str(), 1);
  }
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  auto client = make_client(base_options());

  Fetched direct = run_fetch(client, get(server.url("/x")));
  Request r = get(server.url("/x"));
  r.proxy = proxy.url();
  Fetched proxied = run_fetch(client, r);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_FALSE(direct.error) << direct.error->message;
  ASSERT_FALSE(proxied.error) << proxied.error->message;
  auto seen = server.requests("/x");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("Via").has_value());
  EXPECT_TRUE(seen[1].header("Via").has_value());  // no_proxy=* did not bypass it
}

TEST(ProxyUrl, CheckedLikeSendUsesIt) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1:3128", true},
      {"https://proxy.test:8443", true},
      {"socks5h://u:p%40x@127.0.0.1:1080", true},
      {"socks4a://127.0.0.1:1080", true},
      {"127.0.0.1:3128", true},  // no scheme: an HTTP proxy
      {"ftp://127.0.0.1:21", false},
      {"socks5h://", false},
      {"http://127.0.0.1:99999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_proxy_url(c.url);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(kind_name(r.error().kind), "Proxy");
    }
  }
}

TEST_F(ClientTest, UnusableProxyFailsTheRequest) {
  ts::TestServer server;
  server.add("/x", ts::Resource{.body = "x"});
  auto client = make_client(base_options());
  const std::string dead_port = std::to_string(ts::free_loopback_port());
  for (const std::string& proxy : std::vector<std::string>{
           "ftp://127.0.0.1:21", "http://127.0.0.1:" + dead_port, "socks5h://127.0.0.1:" + dead_port}) {
    SCOPED_TRACE(proxy);
    Request r = get(server.url("/x"));
    r.proxy = proxy;
    Fetched f = run_fetch(client, r);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), "Proxy") << f.error->message;
  }
  EXPECT_EQ(server.request_count("/x"), 0u);
}

}  // namespace
}  // namespace ondrix::httpclient
