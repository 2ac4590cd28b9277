// The client through HTTPS and SOCKS4a proxies (the scripted ones of tests/support).
#include "httpclient/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "tests/httpclient/fetch.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::httpclient {
namespace {

namespace ts = ondrix::testing;
using namespace std::chrono_literals;

using ts::Loop;
using namespace test;  // Fetched, fetch, read_rest, get, kind_name

// "scheme://userinfo@rest" from "scheme://rest".
std::string with_userinfo(std::string url, std::string_view userinfo) {
  return url.insert(url.find("://") + 3, std::string(userinfo) + "@");
}

enum class Kind { socks4a, https };

const char* name_of(Kind k) { return k == Kind::socks4a ? "socks4a" : "https"; }

class ProxyKindsTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBodySize = 300000;

  // Both servers offer the same bytes, made from the same size and seed as body_, so one expected
  // value serves for plain and TLS targets alike. Changing the seed or size in one place means
  // changing it in the other two.
  ProxyKindsTest() : plain_(), secure_(ts::ServerOptions{.tls = true}) {
    plain_.add("/f.bin", ts::Resource::random(kBodySize, 5));
    secure_.add("/f.bin", ts::Resource::random(kBodySize, 5));
  }

  // The single ca_file has to cover two handshakes: the one with an HTTPS proxy and the one with
  // secure_ behind it. Passing false leaves ca_file unset.
  std::shared_ptr<Client> make_client(bool trust_test_certificate = true) {
    Options o;
    o.connect_timeout = 5000ms;
    o.idle_read_timeout = 5000ms;
    if (trust_test_certificate) o.ca_file = ts::shared_certificate().cert_file().string();
    return std::make_shared<Client>(loop_.executor(), std::move(o));
  }

  // Drives the loop until the fetch is over, so a test reads its result synchronously. The proxy
  // travels in the request and not in the client's options, which lets one client go through a
  // different proxy in each case.
  Fetched run_fetch(const std::shared_ptr<Client>& client, std::string url, std::string proxy) {
    Request r;
    r.url = std::move(url);
    r.proxy = std::move(proxy);
    return loop_.run(fetch(client, std::move(r)));
  }

  // Adds up both targets, so an unchanged sum shows that neither of them was reached, whichever
  // one the case was aimed at.
  std::size_t target_requests() const {
    return plain_.request_count("/f.bin") + secure_.request_count("/f.bin");
  }

  Loop loop_;  // declared first: outlives every client of a test
  ts::TestServer plain_;
  ts::TestServer secure_;
  const std::string body_ = ts::random_bytes(kBodySize, 5);
};

// ---------------------------------------------------------------------------------------

TEST_F(ProxyKindsTest, BodiesArriveWholeAndTheProxySeesTheTargetName) {
  ts::Socks4aProxy socks;
  ts::HttpsProxy https;
  auto client = make_client();

  struct Case {
    Kind kind;
    bool tls_target;
    std::string host;
  };
  const Case cases[] = {
      {Kind::socks4a, false, "localhost"}, {Kind::socks4a, true, "localhost"},
      {Kind::socks4a, false, "127.0.0.1"}, {Kind::https, false, "localhost"},
      {Kind::https, true, "localhost"},    {Kind::https, true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    ts::TestServer& server = c.tls_target ? secure_ : plain_;
    const std::string url = server.url_for_host(c.host, "/f.bin");
    SCOPED_TRACE(std::string(name_of(c.kind)) + " -> " + url);
    // The servers live for the whole test and their counts grow from case to case, so each case
    // compares with the count taken just before its own fetch.
    const std::size_t before = server.request_count("/f.bin");
    Fetched f = run_fetch(client, url, c.kind == Kind::socks4a ? socks.url() : https.url());
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.head.status, 200);
    EXPECT_EQ(f.head.final_url, url);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 300000 bytes of
    // binary.
    EXPECT_TRUE(f.body == body_) << "body of " << f.body.size() << " bytes differs";
    EXPECT_EQ(server.request_count("/f.bin"), before + 1);

    const std::string port = std::to_string(server.port());
    if (c.kind == Kind::socks4a) {
      // Every exchange above opened its own SOCKS connection: one log entry each.
      auto seen = socks.requests();
      ASSERT_FALSE(seen.empty());
      const ts::Socks4Request& last = seen.back();
      // 4a: the name travels to the proxy, it is not resolved here.
      EXPECT_TRUE(last.named);
      EXPECT_EQ(last.host, c.host);
      EXPECT_EQ(last.port, server.port());
      // Command 1 is CONNECT in the SOCKS4 protocol.
      EXPECT_EQ(last.command, 1);
      EXPECT_TRUE(last.granted);
    } else {
      auto seen = https.requests();
      ASSERT_FALSE(seen.empty());
      const ts::ProxyRequest& last = seen.back();
      // A TLS target is reached through a tunnel, so the proxy sees just "CONNECT host:port". A
      // plain target is asked of the proxy itself, with the full URL in the request line.
      if (c.tls_target) {
        EXPECT_EQ(last.request_line, "CONNECT " + c.host + ":" + port + " HTTP/1.1");
        EXPECT_EQ(last.status, 200);
      } else {
        EXPECT_EQ(last.request_line, "GET " + url + " HTTP/1.1");
      }
      EXPECT_FALSE(last.proxy_authorization);
    }
  }
}

TEST_F(ProxyKindsTest, CredentialsFromTheProxyUrlReachTheProxyDecoded) {
  // ':' '@' '%' in the names, and a literal "%25" that must not be decoded twice.
  const std::string user_id = "us:er@x%25y";
  ts::Socks4aProxy socks(ts::Socks4aOptions{.required_user_id = user_id});
  ts::HttpsProxy https(ts::HttpsProxyOptions{.user = "u@s%er", .password = "p:a@ss%25w"});
  auto client = make_client();

  struct Case {
    Kind kind;
    std::string userinfo;  // as written in the proxy URL; "" = none
    bool tls_target;
    std::string seen;  // SOCKS user id or decoded Basic credentials the proxy must see
    bool carried;      // the target got the request
  };
  // Decoding happens once: "x%2525y" becomes "x%25y", which matches the required id, while "x%25y"
  // becomes "x%y" and is refused. The row with ":unused" shows that a password in a SOCKS4a URL
  // does not disturb the user id. The refused HTTPS row uses a TLS target, because a plain one
  // would get the 407 as an ordinary answer.
  const Case cases[] = {
      {Kind::socks4a, "us%3Aer%40x%2525y", false, user_id, true},
      {Kind::socks4a, "us%3Aer%40x%2525y:unused", true, user_id, true},
      {Kind::socks4a, "us%3Aer%40x%25y", false, "us:er@x%y", false},
      {Kind::socks4a, "", false, "", false},
      {Kind::https, "u%40s%25er:p%3Aa%40ss%2525w", false, "u@s%er:p:a@ss%25w", true},
      {Kind::https, "u%40s%25er:p%3Aa%40ss%2525w", true, "u@s%er:p:a@ss%25w", true},
      {Kind::https, "u%40s%25er:p%3Aa%40ss%25w", true, "u@s%er:p:a@ss%w", false},
  };
  for (const Case& c : cases) {
    const std::string base = c.kind == Kind::socks4a ? socks.url() : https.url();
    // Without userinfo the bare URL is used, since with_userinfo would still add an "@".
    const std::string proxy = c.userinfo.empty() ? base : with_userinfo(base, c.userinfo);
    ts::TestServer& server = c.tls_target ? secure_ : plain_;
    SCOPED_TRACE(proxy + " -> " + server.url("/f.bin"));
    const std::size_t before = target_requests();
    Fetched f = run_fetch(client, server.url("/f.bin"), proxy);
    if (c.carried) {
      ASSERT_FALSE(f.error) << f.error->message;
      EXPECT_EQ(f.head.status, 200);
      EXPECT_TRUE(f.body == body_);
    } else {
      ASSERT_TRUE(f.error) << "status " << f.head.status;
      EXPECT_EQ(kind_name(f.error->kind), "Proxy") << f.error->message;
      EXPECT_FALSE(f.got_head);
      if (c.kind == Kind::https) {
        // The text callers look for to tell refused credentials from other failures.
        EXPECT_NE(f.error->message.find("proxy authorization required"), std::string::npos)
            << f.error->message;
      }
    }
    // A refused request must leave both targets untouched; an accepted one reaches a target
    // exactly once.
    EXPECT_EQ(target_requests(), before + (c.carried ? 1 : 0));

    if (c.kind == Kind::socks4a) {
      auto seen = socks.requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().user_id, c.seen);
      EXPECT_EQ(seen.back().granted, c.carried);
    } else {
      auto seen = https.requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().credentials, c.seen);
      // Three outcomes are told apart: an accepted tunnel is logged as 200, a plain request that
      // was passed on as 0, and refused credentials as 407.
      EXPECT_EQ(seen.back().status, c.carried ? (c.tls_target ? 200 : 0) : 407);
    }
  }
}

// A plain request through an HTTP(S) proxy is answered by the proxy itself: its 407
// is the answer the caller gets, as with any other status.
TEST_F(ProxyKindsTest, HttpsProxyRefusalOfAPlainRequestIsItsAnswer) {
  ts::HttpsProxy https(ts::HttpsProxyOptions{.user = "user", .password = "right"});
  auto client = make_client();
  // The order counts: the log is read by position below, with the request without credentials
  // first and the wrong password second.
  for (const std::string& proxy :
       {https.url(), with_userinfo(https.url(), "user:wrong")}) {
    SCOPED_TRACE(proxy);
    Fetched f = run_fetch(client, plain_.url("/f.bin"), proxy);
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.head.status, 407);
    EXPECT_EQ(f.head.header("Proxy-Authenticate"), "Basic realm=\"proxy\"");
    EXPECT_TRUE(f.body.empty());
  }
  EXPECT_EQ(target_requests(), 0u);
  auto seen = https.requests();
  // Two fetches give two entries, so the client does not repeat a request after a 407.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].proxy_authorization, std::nullopt);
  EXPECT_EQ(seen[1].credentials, "user:wrong");
}

TEST_F(ProxyKindsTest, HttpsProxyCertificateIsVerified) {
  // Made with default options and absent from the shared CA file, so verification has to fail on
  // the issuer.
  ts::TestCertificate stranger;
  // This one is accepted as an issuer through its own file; only its names are wrong, which
  // isolates the name check. Both certificates are declared ahead of the loop because the proxies
  // receive plain pointers to them.
  ts::TestCertificate other_name(
      ts::CertOptions{.common_name = "other.test", .dns_names = {"other.test"}, .ip_addresses = {}});
  struct Case {
    const char* what;
    const ts::TestCertificate* served;  // nullptr: the shared test certificate
    std::optional<std::string> ca_file;
    bool ok;
  };
  const std::string shared_ca = ts::shared_certificate().cert_file().string();
  const Case cases[] = {
      {"trusted through ca_file", nullptr, shared_ca, true},
      {"system store only", nullptr, std::nullopt, false},
      {"not the trusted certificate", &stranger, shared_ca, false},
      {"trusted but for another name", &other_name, other_name.cert_file().string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new proxy for each case starts its connection count and request log at zero.
    ts::HttpsProxy https(ts::HttpsProxyOptions{.certificate = c.served});
    Options o;
    o.connect_timeout = 5000ms;
    // Set by hand because a case may need another CA file or none, where make_client can only
    // offer the shared one or none.
    o.ca_file = c.ca_file;
    auto client = std::make_shared<Client>(loop_.executor(), std::move(o));
    const std::size_t before = target_requests();
    // A plain target: only the proxy's certificate is checked.
    Fetched f = run_fetch(client, plain_.url("/f.bin"), https.url());
    if (c.ok) {
      ASSERT_FALSE(f.error) << f.error->message;
      EXPECT_TRUE(f.body == body_);
      EXPECT_EQ(https.requests().size(), 1u);
      EXPECT_EQ(target_requests(), before + 1);
    } else {
      ASSERT_TRUE(f.error) << "status " << f.head.status;
      EXPECT_EQ(kind_name(f.error->kind), "Tls") << f.error->message;
      EXPECT_FALSE(f.got_head);
      // The client reached the proxy and stopped at its certificate: no request sent.
      // (curl checks the name after the handshake, so that one completes.)
      EXPECT_EQ(https.connection_count(), 1u);
      // The proxy notices the closed connection a little later. Waiting for that first means no
      // request can still arrive once the log is read as empty.
      EXPECT_TRUE(ts::wait_until([&] { return https.open_connections() == 0; }));
      EXPECT_TRUE(https.requests().empty());
      EXPECT_EQ(target_requests(), before);
    }
  }
}

// The proxy resolves the target's name (SOCKS4a, CONNECT); a name it refuses fails the
// request as a proxy error, and the client never looked the name up itself.
TEST_F(ProxyKindsTest, NameRefusedByTheProxyIsAProxyError) {
  ts::Socks4aProxy socks;
  ts::HttpsProxy https;
  auto client = make_client();
  // The ".invalid" ending is reserved and does not resolve, so a local lookup could not succeed
  // either.
  const std::string host = "unresolvable.invalid";
  const std::string port = std::to_string(secure_.port());
  // The target is https for both kinds: an HTTPS proxy then gets a CONNECT, whose refusal is an
  // error, whereas its refusal of a plain request would come back as a normal response.
  for (Kind kind : {Kind::socks4a, Kind::https}) {
    SCOPED_TRACE(name_of(kind));
    Fetched f = run_fetch(client, "https://" + host + ":" + port + "/f.bin",
                          kind == Kind::socks4a ? socks.url() : https.url());
    ASSERT_TRUE(f.error);
    EXPECT_EQ(kind_name(f.error->kind), "Proxy") << f.error->message;
    // Callers recognise refused credentials by the word "authorization", so a refused name must
    // not contain it.
    EXPECT_EQ(f.error->message.find("authorization"), std::string::npos) << f.error->message;
  }
  auto socks_seen = socks.requests();
  ASSERT_EQ(socks_seen.size(), 1u);
  EXPECT_TRUE(socks_seen[0].named);
  EXPECT_EQ(socks_seen[0].host, host);
  EXPECT_FALSE(socks_seen[0].granted);
  auto https_seen = https.requests();
  ASSERT_EQ(https_seen.size(), 1u);
  EXPECT_EQ(https_seen[0].request_line, "CONNECT " + host + ":" + port + " HTTP/1.1");
  EXPECT_EQ(https_seen[0].status, 403);
  EXPECT_EQ(target_requests(), 0u);
}

}  // namespace
}  // namespace ondrix::httpclient
