// proxy: how the shared HTTP client and the extractor program reach the network.
//
// - The manual proxy: ProxySettings' kind, host, port and user become one proxy URL; the
//   password is kept in settings.json only as a libsodium secretbox blob (lower-case hex)
//   under a per-user random key in local_dir()/secret.key (0600, made on first use).
// - Bypass lists in the Windows form ("<local>", "*" wildcards, ' ', ',' or ';' between
//   entries), used for the desktop's ignore list and for the manual `bypass` field.
// - The system proxy: the desktop's proxy settings (GSettings org.gnome.system.proxy) or,
//   where they say nothing, the proxy environment variables, turned into one
//   UserProxyConfig; automatic detection and configuration scripts go to GIO's proxy
//   resolver. Answers are cached per scheme and host.
// - build_client: the shared HTTP client for a ProxySettings, together with the matching
//   resolver for the extractor program.
//
// Every error is a text of the message catalogue in the current language, ready to show.
//
// Threading: every function may be called from any thread. An automatic lookup runs on
// the blocking pool, never on the caller's thread and never under the cache's lock;
// concurrent callers for the same scheme and host share one lookup. It is cancelled when
// its time limit passes (the static step answers, and is kept like any answer) or when
// no caller waits for it any more, so a hung configuration script holds a pool thread
// for one limit at most. system_proxy_lookup() waits for it without holding a thread
// (the shared client and the extractor's resolver use it); system_proxy_for() blocks its
// caller meanwhile, for up to the lookup time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/settings/settings.hpp"
#include "base/result.hpp"
#include "httpclient/client.hpp"
#include "media/ytdlp_proxy.hpp"
#include "runtime/asio.hpp"
#include "url/url.hpp"

namespace ondrix::proxy {

// --- Manual address and stored password -------------------------------------------

// The manual proxy URL: scheme `kind` ("socks5" becomes "socks5h", so that the proxy
// resolves target names), `host`, `port`, and with a non-empty `user` the user name and
// the stored password. A host holding white space, '/', '\', '?', '#' or '@' is refused
// ("proxy.badAddress") rather than read as something else. A stored blob that does not
// open with this user's key reads as no password.
Result<url::Url, std::string> manual_url(const settings::ProxySettings& p);

// The text form of a proxy URL: scheme "://" [userinfo "@"] host ":" port.
std::string proxy_text(const url::Url& proxy);

enum class Direction { protect, unprotect };

// Seals (protect) or opens (unprotect) `bytes` with the user's key. Protect creates the
// key file when it is missing; unprotect never does. Errors: "proxy.unreadableSession".
Result<std::string, std::string> protect(std::string_view bytes, Direction direction);

// The `passwordEnc` text for a typed password: the protected blob as lower-case hex.
Result<std::string, std::string> encrypt_password(std::string_view password);

// Where the key lives: platform::local_dir() / "secret.key".
std::filesystem::path secret_key_path();

// --- Bypass lists -----------------------------------------------------------------

// True when the host of `target` matches an entry of `list`. A target that is no URL, or
// has no host, is never bypassed. The port plays no part; IPv6 hosts keep their brackets.
bool bypassed(std::string_view list, std::string_view target);

// Whole-host match where each '*' stands for any run of characters (dots included).
// Both texts are already lower case.
bool wildcard_match(std::string_view pattern, std::string_view host);

// --- System proxy -------------------------------------------------------------------

// The user's proxy configuration in the Windows form: a static list such as
// "http=h:p;https=h:p;socks=h:p" (or a bare "h:p" for every scheme) and a ';'-separated
// bypass list. A SOCKS entry is SOCKS4a unless its value names SOCKS5 ("socks=socks5://h:p",
// written for a SOCKS5 proxy of the desktop or the environment). Texts are absent rather
// than blank.
struct UserProxyConfig {
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;
  std::optional<std::string> proxy;
  std::optional<std::string> bypass;

  bool operator==(const UserProxyConfig&) const = default;
};

// The proxy address for scheme `scheme` from a static list, or nothing.
std::optional<std::string> parse_proxy_list(std::string_view list, std::string_view scheme);

// The desktop's proxy settings as GSettings keeps them (org.gnome.system.proxy).
struct DesktopProxySettings {
  std::string mode;  // "none", "manual" or "auto"
  std::string autoconfig_url;
  struct HostPort {
    std::string host;
    int port = 0;
  };
  HostPort http, https, socks;
  std::vector<std::string> ignore_hosts;
};

// Desktop settings in "manual" or "auto" mode give the configuration; any other mode
// says nothing (nullopt), so the environment decides.
std::optional<UserProxyConfig> config_from_desktop(const DesktopProxySettings& d);

// http_proxy, https_proxy, all_proxy and no_proxy (lower case first, then upper case),
// read through `getenv`.
UserProxyConfig config_from_environment(const std::function<const char*(const char*)>& getenv);

// The current configuration: the desktop's when its settings schema is installed and
// says something, else the environment's.
UserProxyConfig read_user_proxy_config();

// Ends an automatic lookup early: cancel() may come from any thread, before or during the
// lookup, and is seen by GIO's resolver at once.
class LookupCancel {
 public:
  LookupCancel();
  ~LookupCancel();
  LookupCancel(const LookupCancel&) = delete;
  LookupCancel& operator=(const LookupCancel&) = delete;
  void cancel();
  bool cancelled() const;
  // The GCancellable that the lookup hands to GIO (untyped: no GIO in this header).
  void* gio_cancellable() const { return cancellable_; }

 private:
  void* cancellable_;
};

// GIO's default proxy resolver for `target`: its first answer that is not a direct
// connection, written as a static list entry ("h:p" for HTTP(S), "socks=h:p" for SOCKS4
// and "socks=socks5://h:p" for SOCKS5, which parse_proxy_list keeps as SOCKS5), or
// nothing (also once `cancel` is cancelled). Blocking.
std::optional<std::string> desktop_auto_lookup(std::string_view target, const LookupCancel* cancel = nullptr);

class SystemProxyCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sources {
    std::function<UserProxyConfig()> read_config;
    // For a configuration with automatic detection or a script: the proxy list text for
    // the target, or nothing. May block; runs on `pool`, and should end soon once its
    // LookupCancel is cancelled.
    std::function<std::optional<std::string>(std::string_view target, const UserProxyConfig&,
                                             const LookupCancel&)>
        auto_lookup;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // How long a caller waits for an automatic lookup before it answers from the static
    // list alone; the lookup is then cancelled and that answer cached.
    std::chrono::milliseconds lookup_limit{15000};
    // Where the lookups run; null: a pool of the cache's own.
    asio::thread_pool* pool = nullptr;
  };

  static constexpr std::chrono::seconds kConfigLife{30};
  static constexpr std::chrono::seconds kAnswerLife{300};

  explicit SystemProxyCache(Sources sources);
  // Cancels the lookups still running and waits for them.
  ~SystemProxyCache();
  SystemProxyCache(const SystemProxyCache&) = delete;
  SystemProxyCache& operator=(const SystemProxyCache&) = delete;

  // The proxy address for `target`, or nothing for a direct connection. Blocks the
  // calling thread while it waits for an automatic lookup (at most lookup_limit).
  std::optional<std::string> lookup(std::string_view target);

  // The same answer for a coroutine: a fresh cached answer at once; otherwise it joins
  // (or starts) the key's automatic lookup and is suspended, holding no thread, until the
  // answer arrives or lookup_limit passes, when it answers from the static list (the
  // lookup is cancelled and that answer cached). Honours per-operation cancellation (throws
  // operation_aborted; the lookup is cancelled when no other caller waits for it). Awaited
  // like Asio's `||`: on a strand or a
  // one-thread context. The cache must outlive the await; the pool thread that wakes a
  // waiting coroutine touches its executor, so its runtime must outlive the cache's
  // pending lookups (or the awaits be cancelled first, as the runtime asks anyway).
  asio::awaitable<std::optional<std::string>> lookup_async(std::string target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide cache over read_user_proxy_config and desktop_auto_lookup.
std::optional<std::string> system_proxy_for(std::string_view target);
// The same through SystemProxyCache::lookup_async.
asio::awaitable<std::optional<std::string>> system_proxy_lookup(std::string target);

// --- Resolvers and the HTTP client ------------------------------------------------------

ytdlp::ProxyResolver resolve_direct();
// Blocks for up to the lookup limit; the extractor gets system_lookup() beside it.
ytdlp::ProxyResolver resolve_system();
// The same answer through system_proxy_lookup: the extractor's start waits without
// holding a thread, and a start that is dropped cancels its lookup.
ytdlp::ProxyLookup system_lookup();
// "" when `bypass` matches the target by bypassed()'s rules, else `proxy`.
ytdlp::ProxyResolver resolve_manual(std::string bypass, std::string proxy);

struct BuiltClient {
  std::shared_ptr<httpclient::Client> client;
  std::shared_ptr<const ytdlp::ProxyResolver> resolver;  // the extractor's, same rules
  std::shared_ptr<const ytdlp::ProxyLookup> lookup;      // beside it in system mode
};

// A client for `p` on `ex`, starting from `base` (the client's defaults unless a caller
// needs more, such as tests' trust anchors). Manual mode: every request goes to the
// manual proxy unless the `bypass` list matches its target (the same rules the extractor
// gets). "none": direct. Otherwise the system proxy, decided per request through
// system_proxy_lookup (Options::proxy_lookup), so that an automatic lookup never holds a
// runtime thread. `base`'s own proxy choice is replaced. The client's own discovery
// (environment variables) is always off. Installs nothing: use it to check
// a setting; put_in_force() makes its resolver the extractor's.
Result<BuiltClient, std::string> make_client(asio::any_io_executor ex,
                                             const settings::ProxySettings& p,
                                             httpclient::Options base = {});

// Installs the built client's resolver for the extractor.
void put_in_force(const BuiltClient& built);

// make_client, then put_in_force: the client the program is going to use.
Result<std::shared_ptr<httpclient::Client>, std::string> build_client(
    asio::any_io_executor ex, const settings::ProxySettings& p, httpclient::Options base = {});

}  // namespace ondrix::proxy
