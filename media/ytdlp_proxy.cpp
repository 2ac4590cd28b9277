/*
 * Keeps a process-wide pair, a resolver and an optional slower lookup, and turns the answer for a
 * target into what the child process needs. set_proxy_resolver swaps the pair under the lock, and
 * resolve_proxy copies it under a shared lock and calls it after letting go. The answer then goes
 * to proxy_args, which picks the command line or the environment by whether the address holds
 * credentials.
 */
#include "media/ytdlp_proxy.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "url/url.hpp"

namespace ondrix::ytdlp {
namespace {

struct ResolverStore {
  std::shared_mutex mutex;
  std::shared_ptr<const ProxyResolver> resolver;
  std::shared_ptr<const ProxyLookup> lookup;
};

ResolverStore& store() {
  static ResolverStore s;
  return s;
}

bool carries_credentials(std::string_view proxy) {
  if (proxy.empty()) return false;
  std::string full(proxy);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  if (auto parsed = url::parse(full)) return parsed->has_credentials();
  // Not an address we can read: keep it off the command line all the same when it
  // looks like userinfo is present.
  return proxy.find('@') != std::string_view::npos;
}

}  // namespace

void set_proxy_resolver(std::shared_ptr<const ProxyResolver> resolver, std::shared_ptr<const ProxyLookup> lookup) {
  std::shared_ptr<const ProxyResolver> previous;
  std::shared_ptr<const ProxyLookup> previous_lookup;
  {
    // Both pointers change under one lock, so a reader never pairs a new resolver with the old
    // lookup.
    std::unique_lock lock(store().mutex);
    previous = std::exchange(store().resolver, std::move(resolver));
    previous_lookup = std::exchange(store().lookup, std::move(lookup));
  }
  // The previous ones are released here, outside the lock.
}

std::shared_ptr<const ProxyResolver> proxy_resolver() {
  std::shared_lock lock(store().mutex);
  return store().resolver;
}

asio::awaitable<std::optional<std::string>> resolve_proxy(std::string target) {
  // These copies keep the functions alive while the coroutine is suspended, even if the pair is
  // replaced meanwhile.
  std::shared_ptr<const ProxyResolver> resolver;
  std::shared_ptr<const ProxyLookup> lookup;
  {
    std::shared_lock lock(store().mutex);
    resolver = store().resolver;
    lookup = store().lookup;
  }
  // The lookup wins when both are set. A null pointer and an empty function both count as not
  // installed, since calling an empty std::function throws.
  if (lookup && *lookup) co_return co_await (*lookup)(std::move(target));
  if (!resolver || !*resolver) co_return std::nullopt;
  co_return (*resolver)(target);
}

void proxy_args(runtime::ProcessOptions& command, std::optional<std::string> found) {
  if (!found) return;
  std::string answer = std::move(*found);
  if (!carries_credentials(answer)) {
    command.argv.emplace_back("--proxy");
    command.argv.push_back(std::move(answer));
    return;
  }
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY"}) {
    command.env.emplace_back(name, answer);
  }
  command.env.emplace_back("no_proxy", "");
  command.env.emplace_back("NO_PROXY", "");
}

}  // namespace ondrix::ytdlp
