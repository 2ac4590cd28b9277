/*
 * Covers storing the settings and trying out a proxy before it is saved. The first tests compare
 * the reply with the stored record, the file on disk and the event sent to the windows. The proxy
 * tests send a request to a loopback TLS server, directly or through a loopback proxy, and compare
 * the sentence the user would see. Values in initial and options are filled in before start(). The
 * interface language is shared by the whole process, so tests that change it set English again.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "apps/desktop/proxy/proxy.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/env.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsCommands : public testing::CommandBench {
 protected:
  // The base class has built box by the time env_ is set up, so both folders can lie inside it.
  // Data and configuration looked up through these variables then stay away from the user's own.
  SettingsCommands() : env_({{"XDG_DATA_HOME", (box / "data").string()}, {"XDG_CONFIG_HOME", (box / "config").string()}}) {}
  testing::ScopedEnv env_;
};

TEST_F(SettingsCommands, SetSettingsStoresThePartialRecordOverDefaults) {
  // Both values differ from the defaults of 8 and 3, so a command that merged into the stored
  // record would show up below.
  initial.connections = 16;
  initial.max_parallel = 5;
  start();
  auto r = call("set_settings", {{"settings", {{"language", "de"}, {"unknownKey", 1}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto stored = store->get();
  EXPECT_EQ(stored.language, "de");
  EXPECT_EQ(stored.connections, 8) << "a missing key takes the default, not the stored value";
  EXPECT_EQ(stored.max_parallel, 3);
  EXPECT_EQ(r.text(), stored.serialize()) << "the reply is the stored record in field order";
  EXPECT_EQ(r.text().find("unknownKey"), std::string::npos);
  // The same record in two layouts: compact in the reply and the event, indented in the file.
  EXPECT_EQ(file_bytes(box / "roaming/settings.json"), stored.serialize_pretty());
  const auto sent = windows->named("settings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "*");
  EXPECT_EQ(sent[0].payload, stored.serialize());
  // Later tests compare English messages, and this one has just stored another language.
  i18n::set_language("en");
}

TEST_F(SettingsCommands, SetSettingsRefusalsChangeNothing) {
  start();
  // 300 is refused while the arguments are read, whereas the 0 at the end is accepted and raised
  // to 1.
  auto r = call("set_settings", {{"settings", {{"connections", 300}}}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("invalid args `settings` for command `set_settings`: ", 0), 0u) << r.error();
  EXPECT_EQ(call("set_settings", json::Value::object()).error(),
            "invalid args `settings` for command `set_settings`: command set_settings missing required key settings");
  EXPECT_FALSE(call("set_settings", {{"settings", nullptr}}).ok()) << "null is handed to the reader, which refuses it";
  // A refused call leaves no trace: nothing written to the file and no event to the windows.
  EXPECT_EQ(file_bytes(box / "roaming/settings.json"), "");
  EXPECT_TRUE(windows->named("settings").empty());

  auto zero = call("set_settings", {{"settings", {{"connections", 0}}}});
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(store->get().connections, 1) << "normalised by the apply";
}

// The proxy test, against a loopback "update server" over TLS.
class ProxyTest : public SettingsCommands {
 protected:
  // Runs before each test's start(), with the server member already listening. The CA file is
  // needed because the test server's certificate is not one the system would accept.
  ProxyTest() {
    options.proxy_test_url = server.url("/");
    options.client_base.ca_file = testing::shared_certificate().cert_file().string();
  }
  // Gives a user but no password key at all. Tests add the key themselves, since a missing
  // password and an empty one are treated differently.
  json::Value manual(const std::string& kind, std::uint16_t port) {
    return {{"mode", "manual"}, {"kind", kind}, {"host", "127.0.0.1"}, {"port", port}, {"user", "u"}, {"bypass", ""}};
  }
  testing::TestServer server{testing::ServerOptions{true}};
};

TEST_F(ProxyTest, DirectRouteWithAnErrorStatusIsAWorkingRoute) {
  start();
  auto r = call("test_proxy", {{"proxy", {{"mode", "none"}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Nothing is registered under "/", hence the 404. An answer with an error status still proves
  // that the route reaches the server.
  EXPECT_EQ(r.value(), "Connected via direct connection (response 404).");
  EXPECT_EQ(server.request_count("/"), 1u);
}

TEST_F(ProxyTest, ATunnelRefusedWithAuthenticationRequiredNamesTheRoute) {
  testing::HttpsProxyOptions po;
  po.user = "u";
  po.password = "right";
  testing::HttpsProxy proxy(po);
  start();
  json::Value p = manual("https", proxy.port());
  // The same proxy is asked twice, first with a wrong password and then with the right one, so the
  // password alone explains the different outcome.
  p["password"] = "wrong";
  auto r = call("test_proxy", {{"proxy", p}});
  EXPECT_EQ(r.error(), "The proxy rejects the username or password (proxy 127.0.0.1:" + std::to_string(proxy.port()) + ").");
  p["password"] = "right";
  auto ok = call("test_proxy", {{"proxy", p}});
  EXPECT_EQ(ok.value(), "Connected via proxy 127.0.0.1:" + std::to_string(proxy.port()) + " (response 404).");
}

TEST_F(ProxyTest, TheStoredPasswordIsUsedWhenNoneIsTyped) {
  testing::HttpsProxyOptions po;
  po.user = "u";
  po.password = "stored-secret";
  testing::HttpsProxy proxy(po);
  auto enc = proxy::encrypt_password("stored-secret");
  ASSERT_TRUE(enc.ok()) << enc.error();
  // The record holds only the sealed form, as the real settings do; the command has to open it
  // again for the request.
  initial.proxy.password_enc = *enc;
  start();
  json::Value p = manual("https", proxy.port());
  p["passwordEnc"] = "00";  // what the page sends is never taken as the password
  auto r = call("test_proxy", {{"proxy", p}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().back().credentials, "u:stored-secret");
  // A password key that is present but empty counts as typed, so the stored one must not step in
  // for it.
  p["password"] = "";
  EXPECT_FALSE(call("test_proxy", {{"proxy", p}}).ok()) << "an empty typed password tests without one";
  // Accepts a request with no credentials or with the user name and nothing after the colon. It
  // must be a new request, since the previous one carried the stored password.
  EXPECT_EQ(proxy.requests().back().credentials.value_or("u:"), "u:");
}

// A stored password sealed with a key this account no longer has is the error to show;
// the proxy is never asked with the user name alone.
TEST_F(ProxyTest, AStoredPasswordThatNoLongerOpensIsAnError) {
  // This proxy accepts any request, so a test that quietly went on without the password would
  // succeed and hide the problem.
  testing::HttpsProxy proxy;
  auto enc = proxy::encrypt_password("stored-secret");
  ASSERT_TRUE(enc.ok()) << enc.error();
  // The order matters: seal the password, drop the key, then seal something else so that a new key
  // exists. The first sealed value now meets a key that is present but does not fit.
  fs::remove(proxy::secret_key_path());
  ASSERT_TRUE(proxy::encrypt_password("other").ok()) << "a new key of its own";
  initial.proxy.password_enc = *enc;
  start();
  auto r = call("test_proxy", {{"proxy", manual("https", proxy.port())}});
  ASSERT_FALSE(r.ok()) << r.value();
  EXPECT_EQ(r.error(), i18n::translate(i18n::current_language(), "proxy.unreadableSession"));
  EXPECT_TRUE(proxy.requests().empty());
}

// The test changes nothing in force: the extractor's resolver stays the stored one.
TEST_F(ProxyTest, NothingIsPutInForce) {
  start();
  settings::ProxySettings direct;
  direct.mode = "none";
  auto stored = proxy::build_client(rt.executor(), direct);
  ASSERT_TRUE(stored.ok());
  // Read after the direct client is built and before the command runs, so the comparison below
  // covers the command alone.
  const auto before = ytdlp::proxy_resolver();
  testing::HttpsProxy proxy;
  auto r = call("test_proxy", {{"proxy", manual("https", proxy.port())}});
  // The test has to succeed here, or an unchanged resolver would prove little.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ytdlp::proxy_resolver(), before) << "the extractor never saw the tested proxy";
  EXPECT_EQ(file_bytes(box / "roaming/settings.json"), "");
}

// A proxy that refuses is named with the cause in the user's language, never the client
// library's English ("Failed to connect to ... Couldn't connect to server").
TEST_F(ProxyTest, ARefusingProxyIsToldInTheUsersLanguage) {
  // A port nobody listens on, so the connection is refused at once instead of running into the
  // time limit.
  const std::uint16_t port = testing::free_loopback_port();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "Failed via proxy " + proxy + ": network: the proxy " + proxy + " refused the connection"},
      {"de", "Fehlgeschlagen über Proxy " + proxy + ": Netzwerk: der Proxy " + proxy + " hat die Verbindung abgelehnt"},
      {"ar", "فشل عبر الوكيل " + proxy + ": الشبكة: رفض الوكيل " + proxy + " الاتصال"},
  };
  for (const auto& [language, want] : cases) {
    SCOPED_TRACE(language);
    // Switched after start() and for each case, so the message has to be put together in the
    // language in force at the time of the call.
    i18n::set_language(language);
    auto r = call("test_proxy", {{"proxy", manual("http", port)}}, "main", 60s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
    // The first letter is left off so that both "connect to" and "Connect to" are found.
    EXPECT_EQ(r.error().find("onnect to"), std::string::npos) << r.error();
  }
  i18n::set_language("en");
}

TEST_F(ProxyTest, ASilentProxyEndsAfterTheTimeLimit) {
  // A listener that never accepts: the connection is made by the system, nothing answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname reads back
  // which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  start();
  const auto began = Clock::now();
  // The 60 s here is only how long the test waits for a reply. It is well above the 20 s limit, so
  // it is the command that ends the attempt.
  auto r = call("test_proxy", {{"proxy", manual("http", port)}}, "main", 60s);
  const auto took = Clock::now() - began;
  ::close(fd);
  EXPECT_EQ(r.error(), "Failed via proxy 127.0.0.1:" + std::to_string(port) + ": no response within 20 s");
  // The lower bound shows that the limit was really waited for and not cut short by a refusal; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 40s);
}

TEST_F(ProxyTest, ASilentProxyIsToldInFrench) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  // Shortens the wait, and also shows that the number in the message comes from this option and is
  // not fixed text.
  options.proxy_test_limit = 1s;
  i18n::set_language("fr");
  start();
  auto r = call("test_proxy", {{"proxy", manual("http", port)}}, "main", 60s);
  ::close(fd);
  // English is set again before the assertions, because a failing ASSERT leaves the test at once
  // and would leave French behind for the next one.
  i18n::set_language("en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Échec via proxy 127.0.0.1:" + std::to_string(port) + " : aucune réponse en 1 s");
  EXPECT_EQ(r.error().find("no response"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace ondrix::commands
