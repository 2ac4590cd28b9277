#include "apps/desktop/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tests/runtime/block_on.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::proxy {
namespace {

using settings::ProxySettings;

std::string text_of(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

// Points the per-user data folder (and so the key file) at a sandbox for one test.
class KeyHome {
 public:
  KeyHome() { use(); }
  void use() const { ::setenv("XDG_DATA_HOME", sandbox_.path().c_str(), 1); }
  const testing::Sandbox& sandbox() const { return sandbox_; }

 private:
  testing::Sandbox sandbox_{"ondrix-proxy-key"};
};

ProxySettings manual(std::string kind, std::string host, std::uint16_t port, std::string user = {},
                     std::string password_enc = {}) {
  ProxySettings p;
  p.mode = "manual";
  p.kind = std::move(kind);
  p.host = std::move(host);
  p.port = port;
  p.user = std::move(user);
  p.password_enc = std::move(password_enc);
  return p;
}

std::string manual_text(const ProxySettings& p) {
  auto u = manual_url(p);
  if (!u) return "error: " + u.error();
  return proxy_text(*u);
}

TEST(ProxyManualUrl, EachKindWithAndWithoutCredentials) {
  KeyHome home;
  struct Case {
    const char* kind;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* password;  // typed, then stored protected; nullptr = none stored
    const char* text;
  };
  const Case cases[] = {
      {"http", "proxy.example", 3128, "", nullptr, "http://proxy.example:3128"},
      {"https", "proxy.example", 443, "", nullptr, "https://proxy.example:443"},
      {"socks5", "10.0.0.2", 1080, "", nullptr, "socks5h://10.0.0.2:1080"},
      {"http", "[::1]", 8080, "", nullptr, "http://[::1]:8080"},
      {"http", "Proxy.EXAMPLE", 80, "", nullptr, "http://proxy.example:80"},
      // No user: no credentials at all, whatever passwordEnc holds.
      {"http", "p", 8080, "", "secret", "http://p:8080"},
      {"http", "p", 8080, "alice", nullptr, "http://alice@p:8080"},
      {"http", "p", 8080, "alice", "s3cret", "http://alice:s3cret@p:8080"},
      {"socks5", "p", 1080, "bob", "pw", "socks5h://bob:pw@p:1080"},
      {"https", "p", 8443, "u", "pw", "https://u:pw@p:8443"},
      // Userinfo characters are percent-encoded; '%' travels as %25 so that the client's
      // decoding gives back exactly what was typed.
      {"http", "p", 8080, "a@b:c", "p@ss:w/rd", "http://a%40b%3Ac:p%40ss%3Aw%2Frd@p:8080"},
      {"http", "p", 8080, "u", "50%41 off", "http://u:50%2541%20off@p:8080"},
      {"http", "p", 8080, "\xc3\xa9lodie", "\xe2\x82\xac", "http://%C3%A9lodie:%E2%82%AC@p:8080"},
  };
  for (const auto& c : cases) {
    std::string enc;
    if (c.password) {
      auto e = encrypt_password(c.password);
      ASSERT_TRUE(e) << e.error();
      enc = *e;
    }
    EXPECT_EQ(manual_text(manual(c.kind, c.host, c.port, c.user, enc)), c.text) << c.host << " " << c.user;
  }
}

TEST(ProxyManualUrl, HostsThatAreNoPlainHostAreRefused) {
  // Each of these would otherwise be read as a path, query, user or a different port.
  for (const char* host : {"", "a b", "a/b", "a\\b", "a?b", "a#b", "user@a", " a", "a\t", "::1",
                           "a:3128", "[::1"}) {
    EXPECT_EQ(manual_text(manual("http", host, 8080)), "error: " + text_of("proxy.badAddress")) << host;
  }
}

TEST(ProxyPassword, RoundTripsAndIsNeverClearText) {
  KeyHome home;
  const std::string password = "correct horse \xe2\x80\x94 battery";
  auto enc = encrypt_password(password);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->find("horse"), std::string::npos);
  EXPECT_EQ(enc->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sealing twice gives different blobs (fresh nonce) that both open.
  auto again = encrypt_password(password);
  ASSERT_TRUE(again);
  EXPECT_NE(*enc, *again);

  auto u = manual_url(manual("http", "p", 1, "u", *enc));
  ASSERT_TRUE(u) << u.error();
  auto u2 = manual_url(manual("http", "p", 1, "u", *again));
  ASSERT_TRUE(u2);
  EXPECT_EQ(u->password(), u2->password());
  EXPECT_EQ(u->password(), "correct%20horse%20%E2%80%94%20battery");

  // The key file is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(secret_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(ProxyPassword, ConcurrentFirstUsesAgreeOnOneKey) {
  KeyHome home;
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto e = encrypt_password("pw" + std::to_string(i));
      if (e) blobs[i] = *e;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto u = manual_url(manual("http", "p", 1, "u", blobs[i]));
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->password(), "pw" + std::to_string(i));
  }
  // No temporary key file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(secret_key_path().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// A password that no longer opens is an error to show, never a silent "no password".
TEST(ProxyPassword, ABlobOfAnotherKeyCannotBeRead) {
  KeyHome first;
  auto enc = encrypt_password("s3cret");
  ASSERT_TRUE(enc);

  KeyHome second;  // another account: a key of its own
  ASSERT_TRUE(encrypt_password("other"));
  auto u = manual_url(manual("http", "p", 8080, "alice", *enc));
  ASSERT_FALSE(u) << proxy_text(*u);
  EXPECT_EQ(u.error(), text_of("proxy.unreadableSession"));
  EXPECT_FALSE(protect(*enc, Direction::unprotect));

  // A blob flipped by one bit or cut below its seal does not open either.
  first.use();
  std::string tampered = *enc;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  for (const std::string& bad : {tampered, enc->substr(0, 20)}) {
    auto t = manual_url(manual("http", "p", 8080, "alice", bad));
    ASSERT_FALSE(t) << bad << " read as " << proxy_text(*t);
    EXPECT_EQ(t.error(), text_of("proxy.unreadableSession")) << bad;
  }
  auto original = manual_url(manual("http", "p", 8080, "alice", *enc));
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ(proxy_text(*original), "http://alice:s3cret@p:8080");
}

TEST(ProxyPassword, StoredTextsThatCannotBeRead) {
  KeyHome home;
  ASSERT_TRUE(encrypt_password("x"));  // a key exists
  struct Case {
    const char* enc;
    const char* key;
  };
  const Case cases[] = {
      {"abc", "proxy.unreadable"},  // odd length
      {"zz", "proxy.unreadable"},   // not hexadecimal
      {"0g", "proxy.unreadable"},
      {"00 ", "proxy.unreadable"},
  };
  for (const auto& c : cases) {
    auto u = manual_url(manual("http", "p", 8080, "u", c.enc));
    ASSERT_FALSE(u) << c.enc;
    EXPECT_EQ(u.error(), text_of(c.key)) << c.enc;
  }
  // Upper-case hexadecimal is read too.
  auto enc = encrypt_password("Pw");
  ASSERT_TRUE(enc);
  std::string upper = *enc;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto u = manual_url(manual("http", "p", 8080, "u", upper));
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->password(), "Pw");

  // A sealed password that is not UTF-8.
  auto raw = protect(std::string("\xff\xfe", 2), Direction::protect);
  ASSERT_TRUE(raw);
  std::string hex;
  for (unsigned char ch : *raw) {
    static const char* digits = "0123456789abcdef";
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  auto bad = manual_url(manual("http", "p", 8080, "u", hex));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), text_of("proxy.unreadableRetype"));
}

TEST(ProxyPassword, WithoutAKeyNothingOpensAndNothingIsCreated) {
  KeyHome with_key;
  auto enc = encrypt_password("s3cret");
  ASSERT_TRUE(enc);
  KeyHome empty;
  auto u = manual_url(manual("http", "p", 8080, "u", *enc));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), text_of("proxy.unreadableSession"));
  EXPECT_FALSE(std::filesystem::exists(secret_key_path()));
}

TEST(ProxyBypass, MatchesTheWindowsRules) {
  struct Case {
    const char* list;
    const char* target;
    bool bypassed;
  };
  const Case cases[] = {
      {"localhost, 127.0.0.1", "http://127.0.0.1:9000/x", true},
      {"localhost, 127.0.0.1", "https://127.0.0.1/", true},
      {"localhost, 127.0.0.1", "http://127.0.0.2/", false},
      {"localhost, 127.0.0.1", "http://LOCALHOST:1/", true},
      {"<local>", "http://intranet/", true},
      {"<local>", "http://intra.net/", false},
      {"<LOCAL>", "http://intranet/", true},
      {"*.b.c", "http://a.b.c/", true},
      {"*.b.c", "http://b.c/", false},
      {"b.c", "http://b.c/", true},
      {"b.c", "http://a.b.c/", true},
      {"b.c", "http://ab.c/", false},
      {"B.c", "http://WWW.B.C/", true},
      {".b.c", "http://a.b.c/", false},
      {"*.*.b.c", "http://x.b.c/", true},
      {"10.*", "http://10.1.2.3/", true},
      {"10.*", "http://110.1.2.3/", false},
      {"*", "http://anything.example/", true},
      {"a*c.example", "http://abbbc.example/", true},
      {"a*c.example", "http://ab.example/", false},
      {"*example*", "http://www.example.org/", true},
      {" , ;; ,", "http://a/", false},
      {"", "http://a/", false},
      {"a.example;b.example c.example,d.example", "http://c.example/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"::1", "http://[::1]:8080/", false},
      {"[fe80::1]", "http://[FE80::1]/", true},
      // The port of an entry is not a rule of its own: the whole entry is a host pattern.
      {"a.example:8080", "http://a.example:8080/", false},
      {"*", "not a url", false},
      {"*", "mailto:a@b", false},
      // Wildcards step over whole UTF-8 characters; hosts are in their ASCII form.
      {"*.xn--bcher-kva.example", "http://www.b\xc3\xbc" "cher.example/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassed(c.list, c.target), c.bypassed) << "[" << c.list << "] " << c.target;
  }
}

TEST(ProxyBypass, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true},     {"abc", "abcd", false},  {"*", "", true},
      {"a*", "a", true},        {"*a", "ba", true},      {"*a", "ab", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXc", false}, {"**", "x.y", true},
      {"?", "a", false},        {"*\xc3\xa9", "caf\xc3\xa9", true},
      // A star that must give back what it took, and one that may not end inside a
      // character: "\xc3*\xa9" would match "\xc3\xa9" only by splitting the "\xc3\xa9".
      {"*ab*ab", "abXabab", true}, {"a*ba*b", "abab", true}, {"*.x*.y", "a.x.b.x.y", true},
      {"\xc3*\xa9", "\xc3\xa9", false}, {"*x", "\xc3\xa9x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.host), c.match) << c.pattern << " ~ " << c.host;
  }
}

// Many stars against a long host that almost matches: a search that tries every split
// for every star never ends here; one pass with a single back-tracking point does.
TEST(ProxyBypass, ManyStarsAgainstALongHost) {
  const std::string host(200, 'a');
  EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", host));
  EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", host));
  EXPECT_FALSE(bypassed("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "http://" + std::string(60, 'a') + ".test/"));
}

TEST(ProxyList, ParsesTheWindowsForm) {
  struct Case {
    const char* list;
    const char* scheme;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"http=p1:8080;https=p2:8443", "https", "http://p2:8443"},
      {"http=p1:8080;https=p2:8443", "http", "http://p1:8080"},
      {"http=p1:8080;https=p2:8443", "ftp", std::nullopt},
      {"http=p1:8080;https=p2:8443;p9:1", "ftp", "http://p9:1"},
      {"http=p1:8080;socks=s1:1080", "ftp", "socks4a://s1:1080"},
      {"p3:3128", "http", "http://p3:3128"},
      {"p3:3128", "https", "http://p3:3128"},
      {"socks=s1:1080", "https", "socks4a://s1:1080"},
      {"http=https://p1:8080", "http", "http://p1:8080"},
      {"  http=p1:1  ;  ; https=p2:2 ", "https", "http://p2:2"},
      {"http=p1:1 https=p2:2", "https", "http://p2:2"},
      {"HTTP=p1:1", "http", std::nullopt},  // the scheme is case-sensitive
      {"p3:3128;http=p1:1", "http", "http://p1:1"},  // a named entry wins over a bare one
      {"socks=s:1;p3:3", "http", "http://p3:3"},     // a bare entry wins over socks
      {"", "http", std::nullopt},
      {"ftp=f:21", "http", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proxy_list(c.list, c.scheme), c.answer) << c.list << " / " << c.scheme;
  }
}

TEST(ProxySystemConfig, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    UserProxyConfig config;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "http://127.0.0.1:3128"}},
       {false, std::nullopt, "http=http://127.0.0.1:3128", std::nullopt}},
      {{{"HTTP_PROXY", "h:1"}, {"http_proxy", "l:2"}}, {false, std::nullopt, "http=l:2", std::nullopt}},
      {{{"http_proxy", "   "}, {"HTTPS_PROXY", "s:1"}}, {false, std::nullopt, "https=s:1", std::nullopt}},
      {{{"all_proxy", "socks5h://s:1080/"}}, {false, std::nullopt, "socks=socks5://s:1080", std::nullopt}},
      {{{"all_proxy", "socks5://s:1080"}}, {false, std::nullopt, "socks=socks5://s:1080", std::nullopt}},
      {{{"ALL_PROXY", "socks4a://s:1080"}}, {false, std::nullopt, "socks=s:1080", std::nullopt}},
      {{{"all_proxy", "http://a:8"}, {"http_proxy", "h:1"}}, {false, std::nullopt, "http=h:1;http://a:8", std::nullopt}},
      {{{"http_proxy", "h:1"}, {"no_proxy", "localhost, .corp.example,::1,*"}},
       {false, std::nullopt, "http=h:1", "localhost;corp.example;[::1];*"}},
  };
  for (const auto& c : cases) {
    auto got = config_from_environment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.config.proxy);
    EXPECT_EQ(got.bypass, c.config.bypass);
    EXPECT_FALSE(got.auto_detect);
    EXPECT_FALSE(got.auto_config_url);
  }
  // What the conversions produce reads back through the static list and bypass rules.
  auto c = config_from_environment([](const char* name) -> const char* {
    if (std::string_view(name) == "https_proxy") return "http://user:pw@p:3128";
    if (std::string_view(name) == "no_proxy") return ".corp.example";
    return nullptr;
  });
  ASSERT_TRUE(c.proxy && c.bypass);
  EXPECT_EQ(parse_proxy_list(*c.proxy, "https"), "http://user:pw@p:3128");
  EXPECT_TRUE(bypassed(*c.bypass, "https://corp.example/"));
  EXPECT_TRUE(bypassed(*c.bypass, "https://a.corp.example/"));
  EXPECT_FALSE(bypassed(*c.bypass, "https://corp.example.org/"));
}

TEST(ProxySystemConfig, FromTheDesktopSettings) {
  DesktopProxySettings d;
  d.mode = "none";
  d.http = {"h", 3128};
  EXPECT_FALSE(config_from_desktop(d));  // "none" leaves the decision to the environment

  d.mode = "manual";
  d.https = {"s", 8443};
  d.socks = {"", 1080};  // no host: no entry
  d.ignore_hosts = {"localhost", "127.0.0.0/8", "::1", "*.local"};
  auto m = config_from_desktop(d);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->auto_detect);
  EXPECT_EQ(m->proxy, "http=h:3128;https=s:8443");
  EXPECT_EQ(m->bypass, "localhost;127.0.0.0/8;[::1];*.local");

  d.mode = "auto";
  auto wpad = config_from_desktop(d);
  ASSERT_TRUE(wpad);
  EXPECT_TRUE(wpad->auto_detect);
  EXPECT_FALSE(wpad->auto_config_url);
  d.autoconfig_url = "http://127.0.0.1:1/proxy.pac";
  auto pac = config_from_desktop(d);
  ASSERT_TRUE(pac);
  EXPECT_FALSE(pac->auto_detect);
  EXPECT_EQ(pac->auto_config_url, "http://127.0.0.1:1/proxy.pac");
}

// The desktop road through real GSettings, on the in-process memory backend only, so
// that the user's own settings are never read or written.
TEST(ProxySystemConfig, DesktopSettingsComeBeforeTheEnvironment) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "the desktop's proxy settings schema is not installed";
  g_settings_schema_unref(schema);
  GSettings* s = g_settings_new("org.gnome.system.proxy");
  GSettingsBackend* backend = nullptr;
  g_object_get(s, "backend", &backend, nullptr);
  ASSERT_NE(backend, nullptr);
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend");
  g_object_unref(backend);

  ::setenv("http_proxy", "env:1", 1);
  ::unsetenv("no_proxy");
  ASSERT_TRUE(g_settings_set_string(s, "mode", "none"));
  EXPECT_EQ(read_user_proxy_config().proxy, "http=env:1");

  GSettings* http = g_settings_get_child(s, "http");
  ASSERT_TRUE(g_settings_set_string(http, "host", "desk"));
  ASSERT_TRUE(g_settings_set_int(http, "port", 3128));
  const gchar* ignore[] = {"localhost", "::1", nullptr};
  ASSERT_TRUE(g_settings_set_strv(s, "ignore-hosts", ignore));
  ASSERT_TRUE(g_settings_set_string(s, "mode", "manual"));
  auto manual = read_user_proxy_config();
  EXPECT_EQ(manual.proxy, "http=desk:3128");
  EXPECT_EQ(manual.bypass, "localhost;[::1]");
  EXPECT_FALSE(manual.auto_detect);

  ASSERT_TRUE(g_settings_set_string(s, "autoconfig-url", "http://127.0.0.1:9/p.pac"));
  ASSERT_TRUE(g_settings_set_string(s, "mode", "auto"));
  auto automatic = read_user_proxy_config();
  EXPECT_EQ(automatic.auto_config_url, "http://127.0.0.1:9/p.pac");
  EXPECT_FALSE(automatic.proxy);

  g_object_unref(http);
  g_object_unref(s);
  ::unsetenv("http_proxy");
}

// A fake configuration source, automatic lookup and clock for the cache.
struct FakeSystem {
  std::mutex mutex;
  UserProxyConfig config;
  std::optional<std::string> auto_answer;
  int config_reads = 0;
  std::atomic<int> auto_calls{0};
  std::atomic<bool> hold{false};
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};  // lookups that ended by their cancellation
  SystemProxyCache::Clock::time_point now{} ;

  SystemProxyCache::Sources sources(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    SystemProxyCache::Sources s;
    s.read_config = [this] {
      std::lock_guard g(mutex);
      ++config_reads;
      return config;
    };
    s.auto_lookup = [this](std::string_view, const UserProxyConfig&, const LookupCancel& cancel) {
      ++auto_calls;
      ++waiting;
      while (hold && !cancel.cancelled()) std::this_thread::yield();
      if (cancel.cancelled()) ++cancelled;
      --waiting;
      std::lock_guard g(mutex);
      return auto_answer;
    };
    s.now = [this] {
      std::lock_guard g(mutex);
      return now;
    };
    s.lookup_limit = limit;
    return s;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard g(mutex);
    now += d;
  }
  void set_config(UserProxyConfig c) {
    std::lock_guard g(mutex);
    config = std::move(c);
  }
};

TEST(ProxySystemCache, ConfigurationFor30sAnswersFor300s) {
  FakeSystem sys;
  sys.config.auto_detect = true;
  sys.auto_answer = "p1:8080";
  SystemProxyCache cache(sys.sources());

  EXPECT_EQ(cache.lookup("http://a.example/x"), "http://p1:8080");
  EXPECT_EQ(cache.lookup("http://a.example:81/other"), "http://p1:8080");  // same key
  EXPECT_EQ(sys.auto_calls, 1);
  EXPECT_EQ(sys.config_reads, 1);
  EXPECT_EQ(cache.lookup("https://a.example/"), "http://p1:8080");  // another scheme: a key of its own
  EXPECT_EQ(sys.auto_calls, 2);

  sys.advance(std::chrono::seconds(29));
  cache.lookup("http://a.example/");
  EXPECT_EQ(sys.config_reads, 1);
  sys.advance(std::chrono::seconds(2));  // 31 s: the configuration is read again, unchanged
  cache.lookup("http://a.example/");
  EXPECT_EQ(sys.config_reads, 2);
  EXPECT_EQ(sys.auto_calls, 2);  // answers survive an unchanged configuration

  sys.advance(std::chrono::seconds(270));  // 301 s after the first answer
  cache.lookup("http://a.example/");
  EXPECT_EQ(sys.auto_calls, 3);
}

TEST(ProxySystemCache, AChangedConfigurationDropsEveryAnswer) {
  FakeSystem sys;
  sys.config.proxy = "p1:1";
  SystemProxyCache cache(sys.sources());
  EXPECT_EQ(cache.lookup("http://a/"), "http://p1:1");

  sys.set_config(UserProxyConfig{false, std::nullopt, "p2:2", std::nullopt});
  sys.advance(std::chrono::seconds(10));
  EXPECT_EQ(cache.lookup("http://a/"), "http://p1:1");  // the change is not seen yet
  sys.advance(std::chrono::seconds(21));
  EXPECT_EQ(cache.lookup("http://a/"), "http://p2:2");

  // A clock that reads earlier than the stored instants keeps what is stored.
  sys.set_config(UserProxyConfig{});
  sys.advance(std::chrono::seconds(-100));
  EXPECT_EQ(cache.lookup("http://a/"), "http://p2:2");
}

TEST(ProxySystemCache, StaticStepAndFallbacks) {
  FakeSystem sys;
  sys.config = {true, std::nullopt, "http=s:1;https=s:2", "*.corp;<local>"};
  sys.auto_answer = std::nullopt;  // detection names no proxy: the static list is used
  SystemProxyCache cache(sys.sources());
  EXPECT_EQ(cache.lookup("http://www.example/"), "http://s:1");
  EXPECT_EQ(cache.lookup("https://www.example/"), "http://s:2");
  EXPECT_EQ(cache.lookup("http://x.corp/"), std::nullopt);
  EXPECT_EQ(cache.lookup("http://intranet/"), std::nullopt);
  EXPECT_EQ(cache.lookup("ftp://www.example/"), std::nullopt);
  EXPECT_EQ(cache.lookup("not a url"), std::nullopt);
  // A negative answer is cached like a positive one.
  const int calls = sys.auto_calls;
  EXPECT_EQ(cache.lookup("http://x.corp/other"), std::nullopt);
  EXPECT_EQ(sys.auto_calls, calls);
}

TEST(ProxySystemCache, OneLookupInFlightPerKeyAndNoLockAcrossIt) {
  FakeSystem sys;
  sys.config.auto_config_url = "http://127.0.0.1:1/proxy.pac";
  sys.auto_answer = "socks=s:1080";
  SystemProxyCache cache(sys.sources());
  ASSERT_EQ(cache.lookup("https://cached.example/"), "socks4a://s:1080");

  sys.hold = true;
  std::vector<std::optional<std::string>> got(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { got[i] = cache.lookup("https://slow.example/" + std::to_string(i)); });
  }
  ASSERT_TRUE(testing::wait_until([&] { return sys.waiting == 1; }));
  // While that lookup hangs, the cache still answers from what it holds.
  EXPECT_EQ(cache.lookup("https://cached.example/again"), "socks4a://s:1080");
  sys.hold = false;
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "socks4a://s:1080");
  EXPECT_EQ(sys.auto_calls, 2);  // cached.example and one for slow.example
}

// A lookup that hangs costs its limit once: it is cancelled then, its thread is free, and
// the static answer is kept like any other for the answers' life.
TEST(ProxySystemCache, ACallerAtTheLimitCancelsTheLookupAndKeepsTheStaticAnswer) {
  FakeSystem sys;
  sys.config = {true, std::nullopt, "st:1", std::nullopt};
  sys.auto_answer = "auto:2";
  sys.hold = true;
  SystemProxyCache cache(sys.sources(std::chrono::milliseconds(20)));
  const struct Release {
    std::atomic<bool>& hold;
    ~Release() { hold = false; }
  } release{sys.hold};
  EXPECT_EQ(cache.lookup("http://a/"), "http://st:1");
  ASSERT_TRUE(testing::wait_until([&] { return sys.cancelled == 1 && sys.waiting == 0; }))
      << "the hung lookup still holds its thread";
  EXPECT_EQ(cache.lookup("http://a/again"), "http://st:1");
  EXPECT_EQ(sys.auto_calls, 1) << "the answer at the limit is kept";
  sys.hold = false;
  sys.advance(std::chrono::seconds(301));
  EXPECT_EQ(cache.lookup("http://a/"), "http://auto:2");
  EXPECT_EQ(sys.auto_calls, 2);
}

// --- The cache's asynchronous lookup ---------------------------------------------------

// Starts lookup_async on `ex` without waiting for it; the answer lands in the future.
std::future<std::optional<std::string>> start_async(asio::any_io_executor ex, SystemProxyCache& cache,
                                                    std::string target) {
  return asio::co_spawn(ex, cache.lookup_async(std::move(target)), asio::use_future);
}

// Lets a held lookup go when a test ends early, so that the cache's destructor, which
// waits for its pool, does not wait for ever.
struct ReleaseOnExit {
  std::atomic<bool>& hold;
  ~ReleaseOnExit() { hold = false; }
};

bool pending(const std::future<std::optional<std::string>>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

asio::awaitable<int> other_work() {
  co_await runtime::sleep(std::chrono::milliseconds(1));
  co_return 7;
}

// In these tests the runtime is made before the cache, so that the cache's pool (joined
// by its destructor) is done waking coroutines before the runtime goes away.
TEST(ProxySystemCacheAsync, AHeldLookupLeavesTheOnlyRuntimeThreadFree) {
  FakeSystem sys;
  sys.config.auto_detect = true;
  sys.auto_answer = "auto:1";
  sys.hold = true;
  // A limit far beyond the test: a caller that blocked its thread would stall the test.
  runtime::Runtime rt(1, 1);
  SystemProxyCache cache(sys.sources(std::chrono::hours(1)));
  const ReleaseOnExit release{sys.hold};

  auto held = start_async(rt.executor(), cache, "http://slow.example/a");
  ASSERT_TRUE(testing::wait_until([&] { return sys.waiting == 1; }));
  // The one worker thread still runs other coroutines meanwhile.
  EXPECT_EQ(runtime::testing::block_on(rt.executor(), other_work()), 7);
  EXPECT_TRUE(pending(held));

  sys.hold = false;
  ASSERT_EQ(held.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(held.get(), "http://auto:1");
}

TEST(ProxySystemCacheAsync, ConcurrentLookupsOfOneKeyShareOneDetection) {
  FakeSystem sys;
  sys.config.auto_config_url = "http://127.0.0.1:1/proxy.pac";
  sys.auto_answer = "socks=socks5://s:1080";
  sys.hold = true;
  runtime::Runtime rt(2, 1);
  SystemProxyCache cache(sys.sources(std::chrono::hours(1)));
  const ReleaseOnExit release{sys.hold};

  // One strand: by the time the marker below runs, every lookup has joined the flight.
  auto strand = rt.executor();
  std::vector<std::future<std::optional<std::string>>> got;
  for (int i = 0; i < 4; ++i) got.push_back(start_async(strand, cache, "https://same.example/" + std::to_string(i)));
  runtime::testing::block_on(strand, other_work());
  ASSERT_TRUE(testing::wait_until([&] { return sys.waiting == 1; }));
  for (const auto& g : got) EXPECT_TRUE(pending(g));
  // Another key is a detection of its own.
  auto other = start_async(rt.executor(), cache, "https://other.example/");
  ASSERT_TRUE(testing::wait_until([&] { return sys.waiting == 2; }));

  sys.hold = false;
  for (auto& g : got) {
    ASSERT_EQ(g.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(g.get(), "socks5h://s:1080");
  }
  ASSERT_EQ(other.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(other.get(), "socks5h://s:1080");
  EXPECT_EQ(sys.auto_calls, 2);
  // The answer is cached for both ways of asking.
  EXPECT_EQ(runtime::testing::block_on(rt.executor(), cache.lookup_async("https://same.example/later")),
            "socks5h://s:1080");
  EXPECT_EQ(cache.lookup("https://same.example/sync"), "socks5h://s:1080");
  EXPECT_EQ(sys.auto_calls, 2);
}

TEST(ProxySystemCacheAsync, ADetectionSlowerThanTheLimitAnswersTheStaticStep) {
  FakeSystem sys;
  sys.config = {true, std::nullopt, "http=st:1;https=st:2", "*.corp"};
  sys.auto_answer = "auto:2";
  sys.hold = true;
  runtime::Runtime rt(1, 1);
  SystemProxyCache cache(sys.sources(std::chrono::milliseconds(20)));
  const ReleaseOnExit release{sys.hold};

  struct Case {
    const char* target;
    std::optional<std::string> static_answer;
  };
  const Case cases[] = {
      {"http://a.example/", "http://st:1"},
      {"https://a.example/", "http://st:2"},
      {"http://x.corp/", std::nullopt},  // the static step keeps the bypass list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(runtime::testing::block_on(rt.executor(), cache.lookup_async(c.target)), c.static_answer);
  }

  // The detections were cancelled at the limit, and the static answers are kept.
  ASSERT_TRUE(testing::wait_until([&] { return sys.cancelled == 3 && sys.waiting == 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(runtime::testing::block_on(rt.executor(), cache.lookup_async(c.target)), c.static_answer);
  }
  EXPECT_EQ(sys.auto_calls, 3);  // one per key
}

// A detection that nobody waits for any more is cancelled and teaches nothing: the next
// lookup asks again. One that another caller still waits for goes on.
TEST(ProxySystemCacheAsync, ACancelledWaitCancelsTheDetectionNobodyElseWaitsFor) {
  FakeSystem sys;
  sys.config.auto_detect = true;
  sys.auto_answer = "auto:3";
  sys.hold = true;
  runtime::Runtime rt(1, 1);
  SystemProxyCache cache(sys.sources(std::chrono::hours(1)));
  const ReleaseOnExit release{sys.hold};

  // The request gives up on its own (the race's loser is cancelled): no one-hour wait.
  auto winner = runtime::testing::block_on(rt.executor(), [](SystemProxyCache* c) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto asked = c->lookup_async("http://a.example/");
    auto gave_up = runtime::sleep(std::chrono::milliseconds(5));
    auto which = co_await (std::move(asked) || std::move(gave_up));
    co_return which.index();
  }(&cache));
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(testing::wait_until([&] { return sys.cancelled == 1 && sys.waiting == 0; }));

  // A cancellation signal ends the wait with operation_aborted, while a second caller of
  // the same key keeps the detection going.
  auto stays = start_async(rt.executor(), cache, "http://b.example/stays");
  auto strand = rt.executor();
  asio::cancellation_signal signal;
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(strand, cache.lookup_async("http://b.example/"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<std::string>) {
                   ended.set_value(e);
                 }));
  ASSERT_TRUE(testing::wait_until([&] { return sys.waiting == 1; }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto ended_future = ended.get_future();
  ASSERT_EQ(ended_future.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  const std::exception_ptr failure = ended_future.get();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "not a cancellation";
  }

  EXPECT_TRUE(pending(stays));
  EXPECT_EQ(sys.cancelled, 1);

  sys.hold = false;
  ASSERT_EQ(stays.wait_for(runtime::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(stays.get(), "http://auto:3");
  // a.example's detection was cancelled: asked again; b.example's answer is kept.
  for (const char* target : {"http://a.example/", "http://b.example/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(runtime::testing::block_on(rt.executor(), cache.lookup_async(target)), "http://auto:3");
  }
  EXPECT_EQ(sys.auto_calls, 3);
}

TEST(ProxyResolvers, ManualFollowsTheBypassList) {
  auto r = resolve_manual("localhost, 127.0.0.1", "socks5h://u:p@10.0.0.2:1080");
  EXPECT_EQ(r("http://127.0.0.1:8080/x"), "");
  EXPECT_EQ(r("https://video.example/watch"), "socks5h://u:p@10.0.0.2:1080");
  EXPECT_EQ(resolve_direct()("https://video.example/"), "");
}

}  // namespace
}  // namespace ondrix::proxy
