/*
 * Runs the helper peers end to end: a test creates a peer object, sends curl requests to it or
 * through it, and compares the answers with what was put there. The proxy tests use a TestServer
 * as the target, and its request count tells whether a request really got through. Tests that
 * check shutdown copy the port or pid out of an inner scope, so that they can probe it once the
 * peer's destructor has run.
 */
#include "tests/support/peers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "tests/support/certs.hpp"
#include "tests/support/curl_fetch.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::testing {
namespace {

using selftest::fetch;
using selftest::FetchOptions;

// The shutdown checks in the later tests rely on accepts_connections() answering false for a port
// without a listener, which is pinned down here.
TEST(Peers, FreePortIsBindableAndNotListening) {
  const auto port = free_loopback_port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(accepts_connections(port));
}

TEST(Peers, NginxServesHttpAndHttp2OverTls) {
  // The length comes back below as the total in Content-Range, and random content makes a shifted
  // or cut body show up in the comparison.
  const std::string body = random_bytes(200000, 11);
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  {
    Nginx nginx;
    http_port = nginx.http_port();
    https_port = nginx.https_port();
    Sandbox scratch;
    scratch.write_file(nginx.root() / "dir/file.bin", body);

    auto plain = fetch(nginx.http_url("/dir/file.bin"));
    ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, body);
    EXPECT_EQ(plain.http_version, CURL_HTTP_VERSION_1_1);

    FetchOptions tls;
    tls.ca_file = nginx.certificate().cert_file().string();
    tls.http2 = true;
    // Both ends of an HTTP range are inclusive, so 100-199 is 100 bytes, the same as substr(100,
    // 100).
    tls.headers = {"Range: bytes=100-199"};
    auto secure = fetch(nginx.https_url("/dir/file.bin"), tls);
    ASSERT_EQ(secure.code, CURLE_OK) << secure.error;
    EXPECT_EQ(secure.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(secure.status, 206);
    EXPECT_EQ(secure.header("Content-Range"), "bytes 100-199/200000");
    EXPECT_EQ(secure.body, body.substr(100, 100));

    // nginx logs a request when it has finished with it, which may be after fetch() has returned,
    // so the log is polled instead of read once.
    EXPECT_TRUE(wait_until([&] {
      return read_whole_file(nginx.access_log()).find("/dir/file.bin") != std::string::npos;
    }));
  }
  // The peer is gone with its object.
  EXPECT_FALSE(accepts_connections(http_port));
  EXPECT_FALSE(accepts_connections(https_port));
}

TEST(Peers, NginxServesAGivenFolderWithExtraConfig) {
  Sandbox site;
  site.write_file("index.html", "<p>hi</p>");
  Nginx nginx({.root = site.path(),
               .https = false,
               .extra_server_config = "location = /moved { return 302 /index.html; }"});
  EXPECT_EQ(nginx.https_port(), 0);
  FetchOptions follow;
  // Without following, the result would be the 302 itself and not the page it points to.
  follow.follow = true;
  auto r = fetch(nginx.http_url("/moved"), follow);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "<p>hi</p>");
  EXPECT_EQ(r.header("Content-Type"), "text/html");
}

TEST(Peers, TinyproxyPassesRequestsToTheServer) {
  TestServer srv;
  srv.add("/via", Resource{.body = "through the proxy"});
  std::uint16_t port = 0;
  {
    Tinyproxy proxy;
    port = proxy.port();
    FetchOptions o;
    o.proxy = proxy.url();
    auto r = fetch(srv.url("/via"), o);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, "through the proxy");
    // Must be an ASSERT: the next line indexes the first request, which does not exist when
    // nothing arrived.
    ASSERT_EQ(srv.request_count("/via"), 1u);
    EXPECT_TRUE(srv.requests("/via")[0].header("Via").has_value());
    EXPECT_TRUE(wait_until([&] { return proxy.log().find("/via") != std::string::npos; }))
        << proxy.log();
  }
  EXPECT_FALSE(accepts_connections(port));
}

TEST(Peers, TinyproxyAsksForCredentialsWhenConfigured) {
  TestServer srv;
  srv.add("/a", Resource{.body = "ok"});
  Tinyproxy proxy({.user = "alice", .password = "s3cret"});
  FetchOptions o;
  o.proxy = proxy.url();
  auto refused = fetch(srv.url("/a"), o);
  EXPECT_EQ(refused.status, 407);
  o.proxy_userpwd = "alice:s3cret";
  auto allowed = fetch(srv.url("/a"), o);
  ASSERT_EQ(allowed.code, CURLE_OK) << allowed.error;
  EXPECT_EQ(allowed.body, "ok");
  // A count of one shows that the 407 came from the proxy and that the refused request did not
  // reach the server.
  EXPECT_EQ(srv.request_count("/a"), 1u);
}

TEST(Peers, MicrosocksRelaysWithAndWithoutCredentials) {
  TestServer srv;
  srv.add("/s", Resource{.body = "socks"});
  std::uint16_t port = 0;
  {
    Microsocks socks;
    port = socks.port();
    FetchOptions o;
    // With socks5h curl hands the host name to the proxy instead of resolving it itself.
    o.proxy = "socks5h://127.0.0.1:" + std::to_string(socks.port());
    auto r = fetch(srv.url("/s"), o);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, "socks");
  }
  EXPECT_FALSE(accepts_connections(port));

  Microsocks guarded({.user = "bob", .password = "pw"});
  FetchOptions o;
  o.proxy = "socks5h://127.0.0.1:" + std::to_string(guarded.port());
  // The refusal happens in the SOCKS exchange, before any HTTP, so it shows as a curl error and
  // not as a status.
  EXPECT_NE(fetch(srv.url("/s"), o).code, CURLE_OK);
  o.proxy = "socks5h://bob:pw@127.0.0.1:" + std::to_string(guarded.port());
  auto r = fetch(srv.url("/s"), o);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "socks");
  // One request through the open proxy and one with credentials; the refused one is not among
  // them.
  EXPECT_EQ(srv.request_count("/s"), 2u);
}

TEST(Peers, ChildProcessIsStoppedAndReaped) {
  int pid = 0;
  {
    // Sleeps far longer than the test takes, so the child ends because the destructor stops it.
    ChildProcess child({"/bin/sleep", "600"});
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  // Reaped: the pid no longer names our child.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A killed but unreaped child is still a zombie that kill() finds, so ESRCH shows that it was
  // waited for as well.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ondrix::testing
