// Request::allow_connect: every connection a request uses is judged before anything is
// sent on it, new ones before their socket opens, reused ones from the cache too, and
// every redirect hop anew.
#include "httpclient/client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/httpclient/fetch.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::httpclient {
namespace {

// Each test runs one or two requests through a real client against a local server, then compares
// what the hook was asked with what the server received. The hook captures the Recorder by
// pointer, so the Recorder must outlive the request, which holds because get returns only when the
// exchange is over. An attempt is logged before the answer is given, so refused ones are recorded
// too, and changing allow affects later attempts.
struct Recorder {
  std::mutex mutex;
  std::vector<ConnectAttempt> seen;
  bool allow = true;
  std::function<bool(const ConnectAttempt&)> check() {
    return [this](const ConnectAttempt& a) {
      std::lock_guard lock(mutex);
      seen.push_back(a);
      return allow;
    };
  }
};

class ConnectCheck : public ::testing::Test {
 protected:
  test::Fetched get(std::string url, std::function<bool(const ConnectAttempt&)> check, std::optional<std::string> proxy = {}) {
    Request r;
    r.url = std::move(url);
    r.allow_connect = std::move(check);
    r.proxy = std::move(proxy);
    return loop.run(test::fetch(client, std::move(r)));
  }
  ondrix::testing::Loop loop;
  // Declared after loop because it takes the loop's executor: members are built in this order and
  // destroyed in reverse. Sharing one client between calls lets a later get reuse an earlier
  // connection.
  std::shared_ptr<Client> client = std::make_shared<Client>(loop.executor(), Options{});
};

TEST_F(ConnectCheck, SeesThePeerAddressOfEachHop) {
  ondrix::testing::TestServer server;
  ondrix::testing::Resource moved;
  moved.redirect_status = 302;
  moved.location = "/there";
  server.add("/here", moved);
  server.add("/there", ondrix::testing::Resource{.body = "ok"});
  Recorder rec;
  auto f = get(server.url("/here"), rec.check());
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, "ok");
  // A lower bound, so extra checks within a hop would still pass; only the first and last entries
  // are tied to a URL.
  ASSERT_GE(rec.seen.size(), 2u);
  for (const auto& a : rec.seen) {
    EXPECT_EQ(a.address, "127.0.0.1");
    EXPECT_EQ(a.port, server.port());
    EXPECT_FALSE(a.through_proxy);
  }
  EXPECT_EQ(rec.seen.front().url, server.url("/here"));
  EXPECT_EQ(rec.seen.back().url, server.url("/there"));
}

TEST_F(ConnectCheck, ARefusedAddressIsNeverConnectedTo) {
  ondrix::testing::TestServer server;
  server.add("/x", ondrix::testing::Resource{.body = "x"});
  Recorder rec;
  rec.allow = false;
  auto f = get(server.url("/x"), rec.check());
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->kind, Error::Kind::Connect);
  // Counting connections rather than requests shows that the refusal came before the socket
  // opened.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_FALSE(rec.seen.empty());
}

TEST_F(ConnectCheck, AReusedConnectionIsJudgedToo) {
  ondrix::testing::TestServer server;
  server.add("/x", ondrix::testing::Resource{.body = "x"});
  // A null check makes an empty function, so this request goes unjudged and leaves a connection
  // for the second.
  auto first = get(server.url("/x"), nullptr);
  ASSERT_FALSE(first.error);
  Recorder rec;
  rec.allow = false;
  auto second = get(server.url("/x"), rec.check());
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->kind, Error::Kind::Connect);
  // The one request is the first get's; a count of 2 would mean the refused one was sent.
  EXPECT_EQ(server.request_count("/x"), 1u) << "nothing was sent on the cached connection";
}

TEST_F(ConnectCheck, ThroughAProxyTheTargetsHostIsJudged) {
  ondrix::testing::TestServer server;
  server.add("/x", ondrix::testing::Resource{.body = "x"});
  ondrix::testing::Socks4aProxy proxy;
  Recorder rec;
  rec.allow = false;
  auto f = get(server.url("/x"), rec.check(), proxy.url());
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->kind, Error::Kind::Connect);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].address, "127.0.0.1");
  // The port is the target server's, not the proxy's.
  EXPECT_EQ(rec.seen[0].port, server.port());
  EXPECT_TRUE(rec.seen[0].through_proxy);
  EXPECT_EQ(server.request_count("/x"), 0u);
  // Succeeding by the same route shows that the earlier failure came from the hook, not from the
  // proxy.
  rec.allow = true;
  auto g = get(server.url("/x"), rec.check(), proxy.url());
  ASSERT_FALSE(g.error) << g.error->message;
  EXPECT_EQ(g.body, "x");
}

}  // namespace
}  // namespace ondrix::httpclient
