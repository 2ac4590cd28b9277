#include "apps/desktop/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/i18n.hpp"
#include "media/ytdlp_proxy.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/block_on.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::proxy {
namespace {

namespace ts = ondrix::testing;
using settings::ProxySettings;

struct Fetched {
  std::optional<httpclient::Error> error;
  int status = 0;
  std::string body;
};

asio::awaitable<Fetched> fetch_request(std::shared_ptr<httpclient::Client> client, httpclient::Request req) {
  Fetched f;
  auto response = co_await client->send(std::move(req));
  if (!response) {
    f.error = response.error();
    co_return f;
  }
  f.status = response->head().status;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      f.error = chunk.error();
      co_return f;
    }
    if (!*chunk) co_return f;
    f.body += **chunk;
  }
}

asio::awaitable<Fetched> fetch_coro(std::shared_ptr<httpclient::Client> client, std::string url) {
  httpclient::Request req;
  req.url = std::move(url);
  co_return co_await fetch_request(std::move(client), std::move(req));
}

class ProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file and the desktop settings stay inside the test: never the user's.
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    server_.add("/f", ts::Resource{.body = "payload"});
  }

  Fetched fetch(const std::shared_ptr<httpclient::Client>& client, std::string url) {
    return runtime::testing::block_on(rt_.executor(), fetch_coro(client, std::move(url)));
  }

  std::shared_ptr<httpclient::Client> build(const ProxySettings& p) {
    auto c = build_client(rt_.executor(), p);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : nullptr;
  }

  // Whether the last request the server saw came through a proxy (tinyproxy adds Via).
  bool last_request_proxied() {
    auto log = server_.requests();
    EXPECT_FALSE(log.empty());
    return !log.empty() && log.back().header("Via").has_value();
  }

  static std::string extractor_proxy_for(std::string_view target) {
    auto r = ytdlp::proxy_resolver();
    return r ? (*r)(target) : "<none installed>";
  }

  ts::Sandbox home_{"ondrix-proxy-client"};
  ts::TestServer server_;
  runtime::Runtime rt_{2, 1};
};

ProxySettings manual(std::string kind, std::uint16_t port, std::string user = {},
                     std::string password_enc = {}, std::string bypass = {}) {
  ProxySettings p;
  p.mode = "manual";
  p.kind = std::move(kind);
  p.host = "127.0.0.1";
  p.port = port;
  p.user = std::move(user);
  p.password_enc = std::move(password_enc);
  p.bypass = std::move(bypass);
  return p;
}

TEST_F(ProxyClientTest, HttpProxyWithStoredCredentials) {
  const std::string password = "s3cret";
  ts::Tinyproxy tinyproxy(ts::TinyproxyOptions{.user = "alice", .password = password});
  auto enc = encrypt_password(password);
  ASSERT_TRUE(enc) << enc.error();

  auto client = build(manual("http", tinyproxy.port(), "alice", *enc));
  ASSERT_TRUE(client);
  Fetched f = fetch(client, server_.url("/f"));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "payload");
  EXPECT_TRUE(last_request_proxied());

  // The extractor is told the same proxy, credentials included.
  EXPECT_EQ(extractor_proxy_for(server_.url("/f")),
            "http://alice:s3cret@127.0.0.1:" + std::to_string(tinyproxy.port()));

  // Without the password the proxy refuses.
  auto no_password = build(manual("http", tinyproxy.port(), "alice"));
  ASSERT_TRUE(no_password);
  Fetched refused = fetch(no_password, server_.url("/f"));
  ASSERT_FALSE(refused.error) << refused.error->message;
  // tinyproxy answers 401 to a user it does not accept, 407 to a missing header.
  EXPECT_TRUE(refused.status == 401 || refused.status == 407) << refused.status;
}

TEST_F(ProxyClientTest, Socks5ProxyResolvesNamesItself) {
  // ':' and '@' in the password must reach the proxy exactly as typed.
  const std::string password = "s:cr@t";
  ts::Microsocks socks(ts::MicrosocksOptions{.user = "bob", .password = password});
  auto enc = encrypt_password(password);
  ASSERT_TRUE(enc);
  auto client = build(manual("socks5", socks.port(), "bob", *enc));
  ASSERT_TRUE(client);
  // The name is handed to the proxy (socks5h), which resolves it.
  Fetched f = fetch(client, server_.url_for_host("localhost", "/f"));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, "payload");
  EXPECT_EQ(extractor_proxy_for("https://video.example/"),
            "socks5h://bob:s%3Acr%40t@127.0.0.1:" + std::to_string(socks.port()));

  auto wrong = build(manual("socks5", socks.port(), "bob"));
  ASSERT_TRUE(wrong);
  Fetched refused = fetch(wrong, server_.url_for_host("localhost", "/f"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, httpclient::Error::Kind::Proxy);
}

TEST_F(ProxyClientTest, ABypassedHostGoesDirect) {
  ts::Tinyproxy tinyproxy;
  auto client = build(manual("http", tinyproxy.port(), {}, {}, "localhost"));
  ASSERT_TRUE(client);

  Fetched direct = fetch(client, server_.url_for_host("localhost", "/f"));
  ASSERT_FALSE(direct.error) << direct.error->message;
  EXPECT_EQ(direct.body, "payload");
  EXPECT_FALSE(last_request_proxied());
  EXPECT_EQ(extractor_proxy_for(server_.url_for_host("localhost", "/f")), "");

  Fetched proxied = fetch(client, server_.url("/f"));
  ASSERT_FALSE(proxied.error) << proxied.error->message;
  EXPECT_EQ(proxied.body, "payload");
  EXPECT_TRUE(last_request_proxied());
  EXPECT_EQ(extractor_proxy_for(server_.url("/f")), tinyproxy.url());
}

TEST_F(ProxyClientTest, ModeNoneIgnoresTheEnvironment) {
  // A live proxy in the environment for the whole request: a client that read it would
  // go through tinyproxy, which the server sees as its Via header.
  ts::Tinyproxy tinyproxy;
  ::setenv("http_proxy", tinyproxy.url().c_str(), 1);
  ::setenv("all_proxy", tinyproxy.url().c_str(), 1);
  ProxySettings none;
  none.mode = "none";
  auto client = build(none);
  Fetched f;
  if (client) f = fetch(client, server_.url("/f"));
  const bool proxied = client && last_request_proxied();
  const std::string extractor = extractor_proxy_for(server_.url("/f"));
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ASSERT_TRUE(client);
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, "payload");
  EXPECT_FALSE(proxied);
  EXPECT_EQ(extractor, "");
}

// The one test of this binary that asks the process-wide system cache: its environment
// must be in place before the first lookup.
TEST_F(ProxyClientTest, ModeSystemFollowsTheEnvironment) {
  ts::Tinyproxy tinyproxy;
  ::setenv("http_proxy", tinyproxy.url().c_str(), 1);
  ::setenv("no_proxy", "localhost", 1);
  ProxySettings system;  // the default mode
  auto client = build(system);
  ASSERT_TRUE(client);
  // The system answer is awaited, never waited for on a runtime thread.
  EXPECT_TRUE(client->options().proxy_lookup);

  Fetched proxied = fetch(client, server_.url("/f"));
  Fetched direct = fetch(client, server_.url_for_host("localhost", "/f"));
  const bool direct_was_proxied = last_request_proxied();
  const std::string extractor_proxied = extractor_proxy_for(server_.url("/f"));
  const std::string extractor_direct = extractor_proxy_for(server_.url_for_host("localhost", "/f"));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");

  ASSERT_FALSE(proxied.error) << proxied.error->message;
  ASSERT_FALSE(direct.error) << direct.error->message;
  EXPECT_EQ(proxied.body, "payload");
  EXPECT_EQ(direct.body, "payload");
  auto log = server_.requests("/f");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].header("Via").has_value());
  EXPECT_FALSE(direct_was_proxied);
  EXPECT_EQ(extractor_proxied, tinyproxy.url());
  EXPECT_EQ(extractor_direct, "");
}

TEST_F(ProxyClientTest, AProxyChoiceInTheBaseOptionsIsReplaced) {
  ts::Tinyproxy tinyproxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_loopback_port());
  httpclient::Options base;
  base.proxy_for = [dead](std::string_view) { return dead; };
  base.proxy_lookup = [dead](std::string) -> asio::awaitable<std::string> { co_return dead; };
  ProxySettings none;
  none.mode = "none";
  struct Case {
    const char* what;
    ProxySettings settings;
    bool proxied;
  };
  const Case cases[] = {{"manual", manual("http", tinyproxy.port()), true}, {"none", none, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = make_client(rt_.executor(), c.settings, base);
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(built->client->options().proxy_lookup);
    Fetched f = fetch(built->client, server_.url("/f"));
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.body, "payload");
    EXPECT_EQ(last_request_proxied(), c.proxied);
  }
}

// An automatic lookup that hangs holds no runtime thread: with a single worker thread,
// another request completes meanwhile; the held one then goes through the proxy that the
// lookup named.
TEST_F(ProxyClientTest, AHeldSystemLookupLeavesTheOnlyWorkerThreadFree) {
  ts::Tinyproxy tinyproxy;
  std::atomic<bool> hold{true};
  std::atomic<int> detections{0};
  const std::string named = "127.0.0.1:" + std::to_string(tinyproxy.port());
  SystemProxyCache::Sources sources;
  sources.read_config = [] {
    UserProxyConfig c;
    c.auto_detect = true;
    return c;
  };
  sources.auto_lookup = [&](std::string_view, const UserProxyConfig&,
                            const LookupCancel&) -> std::optional<std::string> {
    ++detections;
    while (hold) std::this_thread::yield();
    return named;
  };
  // Far beyond the test: a lookup that blocked its thread would stall everything.
  sources.lookup_limit = std::chrono::hours(1);
  // The runtime outlives the cache, whose pool wakes the request's coroutine.
  runtime::Runtime rt(1, 1);
  SystemProxyCache cache(std::move(sources));
  // Lets the lookup go when the test ends early: the cache's destructor waits for it.
  struct ReleaseOnExit {
    std::atomic<bool>& hold;
    ~ReleaseOnExit() { hold = false; }
  } const release{hold};
  httpclient::Options o;
  o.proxy_lookup = [&cache](std::string target) -> asio::awaitable<std::string> {
    auto answer = co_await cache.lookup_async(std::move(target));
    co_return answer.value_or(std::string());
  };
  auto client = std::make_shared<httpclient::Client>(rt.executor(), std::move(o));

  auto held = asio::co_spawn(rt.executor(), fetch_coro(client, server_.url("/f")), asio::use_future);
  ASSERT_TRUE(ts::wait_until([&] { return detections == 1; }));

  httpclient::Request direct;
  direct.url = server_.url("/f");
  direct.proxy = "";
  Fetched d = runtime::testing::block_on(rt.executor(), fetch_request(client, direct));
  ASSERT_FALSE(d.error) << d.error->message;
  EXPECT_EQ(d.body, "payload");
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(last_request_proxied());

  hold = false;
  ASSERT_EQ(held.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  Fetched f = held.get();
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.body, "payload");
  EXPECT_TRUE(last_request_proxied());
  EXPECT_EQ(server_.requests("/f").size(), 2u);
  EXPECT_EQ(detections, 1);
}

TEST_F(ProxyClientTest, OnlyTheClientPutInForceInstallsTheExtractorResolver) {
  ytdlp::set_proxy_resolver(
      std::make_shared<const ytdlp::ProxyResolver>([](std::string_view) { return "sentinel"; }));
  auto checked = make_client(rt_.executor(), manual("http", 3128));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(extractor_proxy_for("https://x/"), "sentinel");
  // The check's own resolver already answers what the installed one will.
  EXPECT_EQ((*checked->resolver)("https://x/"), "http://127.0.0.1:3128");

  // A refused setting changes nothing either.
  ProxySettings bad = manual("http", 3128);
  bad.host = "a b";
  auto refused = build_client(rt_.executor(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), i18n::translate(i18n::current_language(), "proxy.badAddress"));
  EXPECT_EQ(extractor_proxy_for("https://x/"), "sentinel");

  put_in_force(*checked);
  EXPECT_EQ(extractor_proxy_for("https://x/"), "http://127.0.0.1:3128");
  ProxySettings none;
  none.mode = "none";
  ASSERT_TRUE(build_client(rt_.executor(), none));
  EXPECT_EQ(extractor_proxy_for("https://x/"), "");
}

}  // namespace
}  // namespace ondrix::proxy
