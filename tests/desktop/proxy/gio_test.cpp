// The configuration-script road of the system proxy through GIO, end to end on loopback:
// the desktop's proxy settings on GSettings' in-process memory backend say "auto" with a
// script address on our TestServer, GIO's desktop resolver asks the PAC runner that the
// private session bus (dbus-run-session) starts, and the answers come back through
// desktop_auto_lookup, read_user_proxy_config and the system proxy cache.
//
// Automatic discovery without a script address (WPAD) is never used here: it would look
// up names outside loopback.
#include "apps/desktop/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "engine/download.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/runtime/block_on.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::proxy {
namespace {

constexpr const char* kScriptPath = "/proxy.pac";

// The names end in ".test" and the script never resolves them.
constexpr const char* kScript = R"(function FindProxyForURL(url, host) {
  if (host == "via-proxy.test") return "PROXY 127.0.0.1:3128";
  if (host == "via-socks.test") return "SOCKS5 127.0.0.1:1080";
  if (host == "via-socks-any.test") return "SOCKS 127.0.0.1:1081";
  if (host == "via-socks4.test") return "SOCKS4 127.0.0.1:1082";
  if (host == "via-v6.test") return "PROXY [::1]:3129";
  return "DIRECT";
}
)";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// Everything that must hold before GIO's default resolver is made: it is made once per
// process and reads the settings as they are then.
class ProxyGio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The user's settings are never read or written: the memory backend only.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The desktop resolver is only offered on that desktop.
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);

    server_ = new testing::TestServer();
    testing::Resource pac;
    pac.body = kScript;
    pac.content_type = "application/x-ns-proxy-autoconfig";
    server_->add(kScriptPath, pac);

    if (!schema_installed()) return;
    settings_ = g_settings_new("org.gnome.system.proxy");
    // The script address goes first: "auto" without one would mean WPAD.
    g_settings_set_string(settings_, "autoconfig-url", server_->url(kScriptPath).c_str());
    g_settings_set_string(settings_, "mode", "auto");
  }

  static void TearDownTestSuite() {
    if (settings_) g_object_unref(settings_);
    settings_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "run under a private session bus: dbus-run-session -- <test>";
    ASSERT_NE(settings_, nullptr) << "the desktop's proxy settings schema is not installed";
    GSettingsBackend* backend = nullptr;
    g_object_get(settings_, "backend", &backend, nullptr);
    std::unique_ptr<GSettingsBackend, GObjectUnref> held(backend);
    ASSERT_NE(backend, nullptr);
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend");
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    ASSERT_NE(resolver, nullptr);
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(resolver), "GProxyResolverGnome")
        << "glib-networking's desktop proxy module is missing";
  }

  static bool schema_installed() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
  }

  // The script was fetched from our server, so the answers did not come by accident.
  static void expect_script_fetched() {
    const auto fetched = server_->requests(kScriptPath);
    ASSERT_FALSE(fetched.empty()) << "the PAC runner never fetched the script";
    EXPECT_EQ(fetched.front().method, "GET");
  }

  static testing::TestServer* server_;
  static GSettings* settings_;
};

testing::TestServer* ProxyGio::server_ = nullptr;
GSettings* ProxyGio::settings_ = nullptr;

TEST_F(ProxyGio, DesktopAutoLookupAnswersFromTheScript) {
  struct Case {
    const char* target;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"http://via-proxy.test/x", "127.0.0.1:3128"},
      {"https://via-proxy.test/x", "127.0.0.1:3128"},
      {"ftp://via-proxy.test/x", "127.0.0.1:3128"},
      {"http://via-socks.test/x", "socks=socks5://127.0.0.1:1080"},
      // A bare SOCKS answer is offered as SOCKS5 first, then 4a and 4.
      {"http://via-socks-any.test/x", "socks=socks5://127.0.0.1:1081"},
      {"http://via-socks4.test/x", "socks=127.0.0.1:1082"},
      {"http://via-v6.test/x", "[::1]:3129"},
      {"http://direct.test/x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_auto_lookup(c.target), c.answer) << c.target;
  }
  expect_script_fetched();
}

TEST_F(ProxyGio, TheSystemCacheAnswersThroughTheRealConfiguration) {
  const UserProxyConfig config = read_user_proxy_config();
  EXPECT_EQ(config.auto_config_url, server_->url(kScriptPath));
  ASSERT_FALSE(config.auto_detect);  // never WPAD
  EXPECT_FALSE(config.proxy);

  SystemProxyCache::Sources sources{
      [] { return read_user_proxy_config(); },
      [](std::string_view target, const UserProxyConfig&, const LookupCancel& cancel) {
        return desktop_auto_lookup(target, &cancel);
      },
  };
  // Only a bound for a hung lookup; the first one starts the PAC runner.
  sources.lookup_limit = std::chrono::seconds(60);
  SystemProxyCache cache(std::move(sources));

  struct Case {
    const char* target;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"http://via-proxy.test/x", "http://127.0.0.1:3128"},
      {"https://via-proxy.test/x", "http://127.0.0.1:3128"},
      {"http://via-socks.test/x", "socks5h://127.0.0.1:1080"},
      {"http://via-socks-any.test/x", "socks5h://127.0.0.1:1081"},
      {"http://via-socks4.test/x", "socks4a://127.0.0.1:1082"},
      {"http://via-v6.test/x", "http://[::1]:3129"},
      {"http://direct.test/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.lookup(c.target), c.answer) << c.target;
  }
  expect_script_fetched();

  // The process-wide cache takes the same road.
  EXPECT_EQ(system_proxy_for("http://via-socks.test/y"), "socks5h://127.0.0.1:1080");
  EXPECT_EQ(system_proxy_for("http://direct.test/y"), std::nullopt);
}

// A script server that never answers costs one lookup its limit, not the program its
// threads: the runtime's only thread runs other work meanwhile, the caller gets the static
// step at the limit, GIO's lookup is cancelled then (so the pool's only thread takes the
// next key's lookup before that one's limit), and the answer is kept.
TEST_F(ProxyGio, AHungScriptServerCostsOneLookupItsLimit) {
  testing::TestServer hung;
  testing::Resource never;
  never.stall_head = true;
  hung.add("/hung.pac", never);
  // The settings' change reaches GIO's resolver through the default main context.
  auto set_script = [](const std::string& address) {
    g_settings_set_string(settings_, "autoconfig-url", address.c_str());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  set_script(hung.url("/hung.pac"));
  struct Restore {
    decltype(set_script)& set;
    ~Restore() { set(server_->url(kScriptPath)); }
  } const restore{set_script};

  std::mutex mutex;
  std::vector<std::string> log;
  auto note = [&](std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  };
  auto logged = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  asio::thread_pool pool(1);
  runtime::Runtime rt(1, 1);
  SystemProxyCache::Sources sources{
      [&] {
        UserProxyConfig c;
        c.auto_config_url = hung.url("/hung.pac");
        c.proxy = "st:1";
        return c;
      },
      [&](std::string_view target, const UserProxyConfig&, const LookupCancel& cancel) {
        note("start " + std::string(target));
        auto answer = desktop_auto_lookup(target, &cancel);
        note("end " + std::string(target));
        return answer;
      },
  };
  sources.lookup_limit = std::chrono::seconds(1);
  sources.pool = &pool;
  SystemProxyCache cache(std::move(sources));

  auto first = asio::co_spawn(rt.executor(), cache.lookup_async("http://via-proxy.test/a"), asio::use_future);
  ASSERT_TRUE(runtime::testing::eventually([&] { return logged("start http://via-proxy.test/a"); }));
  auto other = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> {
        co_await runtime::sleep(std::chrono::milliseconds(1));
        co_return 7;
      }(),
      asio::use_future);
  ASSERT_EQ(other.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  ASSERT_EQ(first.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), "http://st:1") << "the static step at the limit";

  auto second = asio::co_spawn(rt.executor(), cache.lookup_async("http://via-socks.test/b"), asio::use_future);
  ASSERT_EQ(second.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(second.get(), "http://st:1");
  EXPECT_TRUE(logged("end http://via-proxy.test/a")) << "the first lookup still holds the pool's thread";
  EXPECT_TRUE(logged("start http://via-socks.test/b"));

  EXPECT_EQ(cache.lookup("http://via-proxy.test/again"), "http://st:1");
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(log.begin(), log.end(), "start http://via-proxy.test/a"), 1) << "the answer is kept";
}

// The process's automatic lookups stalled on a script server that never answers hold
// none of the engine's file threads: a file step posted meanwhile runs while every
// lookup still waits.
TEST_F(ProxyGio, StalledProcessLookupsLeaveTheFilePoolFree) {
  testing::TestServer hung;
  testing::Resource never;
  never.stall_head = true;
  hung.add("/stalled.pac", never);
  g_settings_set_string(settings_, "autoconfig-url", hung.url("/stalled.pac").c_str());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  struct Restore {
    ~Restore() {
      g_settings_set_string(settings_, "autoconfig-url", server_->url(kScriptPath).c_str());
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  } const restore;

  runtime::Runtime rt(2, 1);
  // More lookups than the file pool has threads, each for a host of its own.
  std::vector<std::future<std::optional<std::string>>> lookups;
  for (int n = 0; n < 16; ++n) {
    lookups.push_back(asio::co_spawn(
        rt.executor(), system_proxy_lookup("http://stalled-" + std::to_string(n) + ".test/x"), asio::use_future));
  }
  ASSERT_TRUE(runtime::testing::eventually([&] { return !hung.requests("/stalled.pac").empty(); }))
      << "no lookup reached the script server";

  std::promise<void> ran;
  asio::post(download::blocking_pool(), [&ran] { ran.set_value(); });
  // Well within the lookups' own limit, after which they would free the threads anyway.
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the file step waited for the lookups";
  for (auto& l : lookups) {
    EXPECT_EQ(l.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a lookup ended early";
  }
  // Their limit ends them (the runtime must outlive them).
  for (auto& l : lookups) ASSERT_EQ(l.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
}

// The SOCKS version the automatic answer names survives the proxy list.
TEST(ProxyGioAnswerForm, SocksVersionFromTheAnswer) {
  struct Case {
    const char* list;
    const char* answer;
  };
  const Case cases[] = {
      {"socks=socks5://s:1080", "socks5h://s:1080"},
      {"socks=socks5h://s:1080", "socks5h://s:1080"},
      {"socks=socks4://s:1080", "socks4a://s:1080"},
      {"socks=s:1080", "socks4a://s:1080"},
      {"socks=socks5x://s:1080", "socks4a://s:1080"},
      {"http=p:1;socks=socks5://s:1080", "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proxy_list(c.list, "http"), c.answer) << c.list;
  }
}

}  // namespace
}  // namespace ondrix::proxy
