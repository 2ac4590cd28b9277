// The extractor program's proxy: a process-wide resolver from a target address to a
// proxy address text ("" = connect directly), installed by whoever puts an HTTP client
// into force, and read for every run of the extractor.
//
// Threads: set_proxy_resolver and proxy_args may be called from any thread. The store
// is a reader-writer lock held only to swap or copy the shared pointer; the resolver
// itself runs outside it, so replacing it never waits for a resolution in progress.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/process.hpp"

namespace ondrix::ytdlp {

using ProxyResolver = std::function<std::string(std::string_view target)>;

// Installs `resolver` for every later extractor run, releasing the previous one.
void set_proxy_resolver(std::shared_ptr<const ProxyResolver> resolver);

// The resolver in force; null until the first set_proxy_resolver.
std::shared_ptr<const ProxyResolver> proxy_resolver();

// Adds what the extractor needs to reach `target` through the resolver's answer:
// - no resolver installed: nothing;
// - an answer without credentials (the empty one included): "--proxy" and the answer;
// - an answer carrying a user name or password: no argument at all, since any local user
//   can read a command line; the address goes into the child's environment instead
//   (http_proxy, https_proxy, all_proxy in both cases, and an empty no_proxy so that our
//   own environment cannot send the target around it).
void proxy_args(runtime::ProcessOptions& command, std::string_view target);

}  // namespace ondrix::ytdlp
