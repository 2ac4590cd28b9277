// The extractor program's proxy: a process-wide resolver from a target address to a
// proxy address text ("" = connect directly), installed by whoever puts an HTTP client
// into force, and read for every run of the extractor. A resolver whose answer may take
// long (automatic detection) comes with a lookup that is awaited instead, so that an
// extractor's start never holds a runtime thread while it waits.
//
// Threads: every function may be called from any thread. The store is a reader-writer
// lock held only to swap or copy the shared pointers; the resolver runs outside it, so
// replacing it never waits for a resolution in progress.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <optional>

#include "runtime/asio.hpp"
#include "runtime/process.hpp"

namespace ondrix::ytdlp {

using ProxyResolver = std::function<std::string(std::string_view target)>;
// The same answer for a coroutine: suspends rather than blocks; honours cancellation.
using ProxyLookup = std::function<asio::awaitable<std::string>(std::string target)>;

// Installs `resolver` (with its `lookup`, when its answers may take long) for every later
// extractor run, releasing the previous ones.
void set_proxy_resolver(std::shared_ptr<const ProxyResolver> resolver,
                        std::shared_ptr<const ProxyLookup> lookup = nullptr);

// The resolver in force; null until the first set_proxy_resolver.
std::shared_ptr<const ProxyResolver> proxy_resolver();

// The answer for `target`: through the lookup in force when there is one, else the
// resolver; nothing when none is installed.
asio::awaitable<std::optional<std::string>> resolve_proxy(std::string target);

// Adds what the extractor needs to go through `answer` (resolve_proxy's):
// - no answer (no resolver installed): nothing;
// - an answer without credentials (the empty one included): "--proxy" and the answer;
// - an answer carrying a user name or password: no argument at all, since any local user
//   can read a command line; the address goes into the child's environment instead
//   (http_proxy, https_proxy, all_proxy in both cases, and an empty no_proxy so that our
//   own environment cannot send the target around it).
void proxy_args(runtime::ProcessOptions& command, std::optional<std::string> answer);

}  // namespace ondrix::ytdlp
