#pragma once
// A manager's configuration for tests: every folder inside one sandbox, no limit, no
// scanner, and a short watch of finished files so that their tasks end soon.
#include <chrono>
#include <filesystem>
#include <memory>

#include "apps/desktop/manager/manager.hpp"
#include "engine/limiter.hpp"
#include "httpclient/client.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::manager {

inline Config sandboxed_test_config(const std::filesystem::path& box, runtime::Runtime& rt) {
  using namespace std::chrono_literals;
  Config c;
  c.downloads_path = box / "roaming/downloads.json";
  c.incomplete_dir = box / "local/incomplete";
  c.default_dir = box / "Downloads";
  c.tools_dir = box / "local/tools";
  c.limiter = std::make_shared<limiter::Limiter>(0);
  c.http_client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  c.settings.antivirus.scan = false;
  c.executor = rt.executor();
  c.scan_options.search_path = (box / "bin").native();
  c.scan_options.clamd_config = box / "no-clamd.conf";
  c.scan_options.watch_cycles = 2;
  c.scan_options.watch_period = 10ms;
  return c;
}

}  // namespace ondrix::manager
