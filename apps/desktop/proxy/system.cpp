// The system proxy: the desktop's or the environment's configuration in the Windows
// form, GIO for automatic detection and scripts, and the per-process answer cache.
#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "apps/desktop/proxy/proxy.hpp"
#include "base/text.hpp"
#include "runtime/asio.hpp"
#include "runtime/detail/wait_list.hpp"

namespace ondrix::proxy {
namespace {

std::optional<std::string> non_blank(std::string_view value) {
  if (text::trim(value).empty()) return std::nullopt;
  return std::string(value);
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// One ignore-list entry in the Windows form: a leading "." means "this domain and every
// subdomain" there, which the Windows rules say with the bare domain; a bare IPv6
// address gets the brackets that URL hosts carry.
std::string bypass_entry(std::string_view raw) {
  std::string entry(text::trim(raw));
  if (entry.size() > 1 && entry.front() == '.') entry.erase(0, 1);
  if (entry.find(':') != std::string::npos && entry.find('[') == std::string::npos &&
      entry.find('/') == std::string::npos) {
    entry = "[" + entry + "]";
  }
  return entry;
}

std::optional<std::string> bypass_list(const std::vector<std::string>& raw) {
  std::vector<std::string> entries;
  for (const auto& r : raw) {
    std::string e = bypass_entry(r);
    if (!e.empty()) entries.push_back(std::move(e));
  }
  if (entries.empty()) return std::nullopt;
  return join(entries, ';');
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    const std::size_t end = std::min(s.find(sep, i), s.size());
    out.emplace_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string after_scheme(std::string_view address) {
  const auto at = address.find("://");
  std::string_view rest = at == std::string_view::npos ? address : address.substr(at + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

bool is_socks(std::string_view address) { return address.substr(0, 5) == "socks"; }

// A SOCKS5-only proxy refuses a SOCKS4a greeting, so SOCKS5 must stay named as such.
bool is_socks5(std::string_view address) {
  return address.starts_with("socks5://") || address.starts_with("socks5h://");
}

// The static list's entry for a socks*:// address.
std::string socks_entry(std::string_view address) {
  return std::string(is_socks5(address) ? "socks=socks5://" : "socks=") + after_scheme(address);
}

// --- GSettings and GIO ------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using SettingsRef = std::unique_ptr<GSettings, GObjectUnref>;

std::string settings_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

DesktopProxySettings::HostPort host_port(GSettings* parent, const char* child) {
  SettingsRef c(g_settings_get_child(parent, child));
  if (!c) return {};
  return {settings_string(c.get(), "host"), g_settings_get_int(c.get(), "port")};
}

std::optional<DesktopProxySettings> read_desktop_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return std::nullopt;
  g_settings_schema_unref(schema);
  SettingsRef s(g_settings_new("org.gnome.system.proxy"));
  if (!s) return std::nullopt;
  DesktopProxySettings d;
  d.mode = settings_string(s.get(), "mode");
  d.autoconfig_url = settings_string(s.get(), "autoconfig-url");
  d.http = host_port(s.get(), "http");
  d.https = host_port(s.get(), "https");
  d.socks = host_port(s.get(), "socks");
  gchar** hosts = g_settings_get_strv(s.get(), "ignore-hosts");
  for (gchar** h = hosts; h && *h; ++h) d.ignore_hosts.emplace_back(*h);
  g_strfreev(hosts);
  return d;
}

SystemProxyCache& process_cache() {
  // Never destroyed: a lookup still waiting on the network must not hold up the exit.
  static auto* cache = [] {
    SystemProxyCache::Sources sources{
        [] { return read_user_proxy_config(); },
        [](std::string_view target, const UserProxyConfig&, const LookupCancel& cancel) {
          return desktop_auto_lookup(target, &cancel);
        },
    };
    // The cache's own small pool: a stalled script must not take the engine's file
    // threads (claims, syncs, list saves).
    return new SystemProxyCache(std::move(sources));
  }();
  return *cache;
}

}  // namespace

std::optional<UserProxyConfig> config_from_desktop(const DesktopProxySettings& d) {
  UserProxyConfig c;
  if (d.mode == "auto") {
    c.auto_config_url = non_blank(d.autoconfig_url);
    c.auto_detect = !c.auto_config_url;
    return c;
  }
  if (d.mode != "manual") return std::nullopt;
  std::vector<std::string> entries;
  const std::pair<const char*, const DesktopProxySettings::HostPort*> kinds[] = {
      {"http", &d.http}, {"https", &d.https}, {"socks", &d.socks}};
  for (const auto& [name, hp] : kinds) {
    const std::string host(text::trim(hp->host));
    if (host.empty() || hp->port <= 0 || hp->port > 65535) continue;
    entries.push_back(std::string(name) + "=" + host + ":" + std::to_string(hp->port));
  }
  if (!entries.empty()) c.proxy = join(entries, ';');
  c.bypass = bypass_list(d.ignore_hosts);
  return c;
}

UserProxyConfig config_from_environment(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    for (const char* name : {lower, upper}) {
      const char* v = getenv(name);
      if (v && !text::trim(v).empty()) return std::string(text::trim(v));
    }
    return std::nullopt;
  };
  UserProxyConfig c;
  std::vector<std::string> entries;
  if (auto http = read("http_proxy", "HTTP_PROXY")) entries.push_back("http=" + *http);
  if (auto https = read("https_proxy", "HTTPS_PROXY")) entries.push_back("https=" + *https);
  if (auto all = read("all_proxy", "ALL_PROXY")) {
    entries.push_back(is_socks(*all) ? socks_entry(*all) : *all);
  }
  if (!entries.empty()) c.proxy = join(entries, ';');
  if (auto no = read("no_proxy", "NO_PROXY")) c.bypass = bypass_list(split(*no, ','));
  return c;
}

UserProxyConfig read_user_proxy_config() {
  if (auto desktop = read_desktop_settings()) {
    if (auto c = config_from_desktop(*desktop)) return *c;
  }
  return config_from_environment([](const char* name) { return std::getenv(name); });
}

LookupCancel::LookupCancel() : cancellable_(g_cancellable_new()) {}

LookupCancel::~LookupCancel() { g_object_unref(static_cast<GCancellable*>(cancellable_)); }

void LookupCancel::cancel() { g_cancellable_cancel(static_cast<GCancellable*>(cancellable_)); }

bool LookupCancel::cancelled() const {
  return g_cancellable_is_cancelled(static_cast<GCancellable*>(cancellable_)) != FALSE;
}

std::optional<std::string> desktop_auto_lookup(std::string_view target, const LookupCancel* cancel) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
  if (!resolver) return std::nullopt;
  GError* error = nullptr;
  const std::string uri(target);
  auto* cancellable = cancel ? static_cast<GCancellable*>(cancel->gio_cancellable()) : nullptr;
  gchar** answers = g_proxy_resolver_lookup(resolver, uri.c_str(), cancellable, &error);
  if (error) g_error_free(error);
  std::optional<std::string> out;
  for (gchar** a = answers; a && *a; ++a) {
    const std::string_view answer(*a);
    if (answer.substr(0, 9) == "direct://") continue;
    const std::string hp = after_scheme(answer);
    if (hp.empty()) continue;
    out = is_socks(answer) ? socks_entry(answer) : hp;  // GIO names the SOCKS version
    break;
  }
  g_strfreev(answers);
  return out;
}

// --- The cache ----------------------------------------------------------------------

struct SystemProxyCache::Impl {
  using Answer = std::optional<std::string>;

  // One automatic lookup in flight for a key. Its answer is set once, by the pool thread
  // that ran the lookup; blocking callers wait on `done`, coroutines park in `waiters`
  // (runtime::detail::async_wait wants the lock named `mutex`).
  struct Flight {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Answer> answer;
    runtime::detail::WaitList waiters;
    LookupCancel cancel;
    int callers = 0;         // callers waiting for the answer
    bool timed_out = false;  // a caller's limit passed: the static step is kept as the answer
  };

  // What a lookup found under the lock: the answer, or the lookup to wait for together
  // with the static step to give when the wait reaches the limit.
  struct Begun {
    std::optional<Answer> ready;
    std::shared_ptr<Flight> flight;
    Answer fallback;
  };

  Sources sources;
  std::mutex mutex;
  std::optional<UserProxyConfig> config;
  Clock::time_point config_read_at{};
  std::map<std::string, std::pair<Clock::time_point, Answer>, std::less<>> answers;
  // One automatic lookup in flight per key; later callers share its answer.
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> in_flight;
  std::optional<asio::thread_pool> own_pool;
  std::condition_variable all_ended;  // in_flight became empty

  static bool fresh(Clock::time_point now, Clock::time_point at, std::chrono::seconds life) {
    // A clock that reads earlier than the stored instant keeps the entry.
    return now < at + life;
  }

  static Answer static_step(const UserProxyConfig& c, std::string_view target, std::string_view scheme) {
    if (!c.proxy) return std::nullopt;
    if (c.bypass && bypassed(*c.bypass, target)) return std::nullopt;
    return parse_proxy_list(*c.proxy, scheme);
  }

  // Refreshes the configuration when it is due; the read runs outside the lock.
  UserProxyConfig current_config(std::unique_lock<std::mutex>& lock) {
    if (config && fresh(sources.now(), config_read_at, kConfigLife)) return *config;
    lock.unlock();
    UserProxyConfig read = sources.read_config ? sources.read_config() : UserProxyConfig{};
    lock.lock();
    if (!config || *config != read) {
      answers.clear();
      config = read;
    }
    config_read_at = sources.now();
    return *config;
  }

  // A fresh cached or static answer at once; otherwise joins the lookup in flight for the
  // key or starts it on the pool. Never waits for a lookup.
  Begun begin(std::string_view target) {
    auto parsed = url::parse(target);
    if (!parsed) return {Answer{}, nullptr, {}};
    const std::string scheme(parsed->scheme());
    std::string key = scheme + "://" + std::string(parsed->hostname());

    std::unique_lock lock(mutex);
    const UserProxyConfig now_config = current_config(lock);
    if (auto it = answers.find(key); it != answers.end() && fresh(sources.now(), it->second.first, kAnswerLife)) {
      return {it->second.second, nullptr, {}};
    }
    if (!(now_config.auto_detect || now_config.auto_config_url) || !sources.auto_lookup) {
      Answer answer = static_step(now_config, target, scheme);
      answers[key] = {sources.now(), answer};
      return {std::move(answer), nullptr, {}};
    }

    Begun out;
    out.fallback = static_step(now_config, target, scheme);
    if (auto it = in_flight.find(key); it != in_flight.end()) {
      out.flight = it->second;
      std::lock_guard guard(out.flight->mutex);
      ++out.flight->callers;
      return out;
    }
    out.flight = std::make_shared<Flight>();
    out.flight->callers = 1;
    in_flight.emplace(key, out.flight);
    // The scheme for the automatic answer: the target's text before "://", else http.
    const auto mark = target.find("://");
    std::string auto_scheme = mark == std::string_view::npos ? "http" : std::string(target.substr(0, mark));
    asio::post(sources.pool ? *sources.pool : *own_pool, [this, flight = out.flight, key = std::move(key),
                                                          config = now_config, target = std::string(target), scheme,
                                                          auto_scheme = std::move(auto_scheme)] {
      Answer answer;
      if (!flight->cancel.cancelled()) {
        try {
          if (auto list = sources.auto_lookup(target, config, flight->cancel))
            answer = parse_proxy_list(*list, auto_scheme);
        } catch (...) {
          answer.reset();
        }
      }
      bool keep = true;
      {
        std::lock_guard guard(flight->mutex);
        // Cancelled because every caller went: nobody waited the limit, nothing is learnt.
        if (flight->cancel.cancelled()) {
          answer.reset();
          keep = flight->timed_out;
        }
      }
      if (!answer) answer = static_step(config, target, scheme);
      {
        std::lock_guard guard(mutex);
        // A configuration that changed meanwhile has already dropped the old answers.
        if (keep && this->config && *this->config == config) answers[key] = {sources.now(), answer};
        in_flight.erase(key);
        if (in_flight.empty()) all_ended.notify_all();
      }
      std::vector<std::unique_ptr<runtime::detail::Waiter>> woken;
      {
        std::lock_guard guard(flight->mutex);
        flight->answer = std::move(answer);
        woken = flight->waiters.take_all();
      }
      flight->done.notify_all();
      runtime::detail::complete_all(std::move(woken));
    });
    return out;
  }

  // The lookup's answer; without one, the caller leaves: at its limit (`timed_out`) the
  // lookup is cancelled and the static step answers and is kept; a caller that was
  // cancelled cancels the lookup when nobody else waits for it.
  static Answer settled(Flight& flight, const Answer& fallback, bool timed_out) {
    std::lock_guard guard(flight.mutex);
    if (flight.answer) return *flight.answer;
    --flight.callers;
    if (timed_out) flight.timed_out = true;
    if (timed_out || flight.callers <= 0) flight.cancel.cancel();
    return fallback;
  }
};

SystemProxyCache::SystemProxyCache(Sources sources) : impl_(std::make_unique<Impl>()) {
  impl_->sources = std::move(sources);
  if (!impl_->sources.pool) impl_->own_pool.emplace(2);
}

SystemProxyCache::~SystemProxyCache() {
  std::unique_lock lock(impl_->mutex);
  for (auto& [key, flight] : impl_->in_flight) flight->cancel.cancel();
  impl_->all_ended.wait(lock, [&] { return impl_->in_flight.empty(); });
  lock.unlock();
  if (impl_->own_pool) impl_->own_pool->join();
}

std::optional<std::string> SystemProxyCache::lookup(std::string_view target) {
  Impl::Begun begun = impl_->begin(target);
  if (begun.ready) return std::move(*begun.ready);
  Impl::Flight& flight = *begun.flight;
  {
    std::unique_lock lock(flight.mutex);
    if (flight.done.wait_for(lock, impl_->sources.lookup_limit, [&] { return flight.answer.has_value(); })) {
      return *flight.answer;
    }
  }
  return Impl::settled(flight, begun.fallback, /*timed_out=*/true);
}

asio::awaitable<std::optional<std::string>> SystemProxyCache::lookup_async(std::string target) {
  Impl::Begun begun = impl_->begin(target);
  if (begun.ready) co_return std::move(*begun.ready);
  using Flight = Impl::Flight;
  using namespace asio::experimental::awaitable_operators;
  // Parks this coroutine until the lookup publishes its answer, or until the limit; no
  // thread waits meanwhile.
  asio::steady_timer limit(co_await asio::this_coro::executor, impl_->sources.lookup_limit);
  auto answered = runtime::detail::async_wait(
      begun.flight, &Flight::waiters, [](const Flight& f) { return f.answer.has_value(); }, asio::use_awaitable);
  auto expired = limit.async_wait(runtime::as_tuple(asio::use_awaitable));
  co_await (std::move(answered) || std::move(expired));
  // A cancelled caller gets no answer, even when the timer's branch ended the race.
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  Impl::Answer answer = Impl::settled(*begun.flight, begun.fallback, /*timed_out=*/!cancelled);
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return answer;
}

std::optional<std::string> system_proxy_for(std::string_view target) { return process_cache().lookup(target); }

asio::awaitable<std::optional<std::string>> system_proxy_lookup(std::string target) {
  return process_cache().lookup_async(std::move(target));
}

}  // namespace ondrix::proxy
