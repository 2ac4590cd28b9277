#pragma once
// A manager's configuration for tests: every folder inside one sandbox, no limit, no
// scanner, and a short watch of finished files so that their tasks end soon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "apps/desktop/manager/manager.hpp"
#include "engine/limiter.hpp"
#include "httpclient/client.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/wait.hpp"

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

// The end of a test's manager: every download stopped, then closed, with no task left.
inline void stop_and_close(Manager& mgr) {
  using namespace std::chrono_literals;
  mgr.stop_all();
  EXPECT_TRUE(testing::wait_until([&] { return mgr.running_count() == 0; }, 30s));
  mgr.close();
  EXPECT_TRUE(testing::wait_until([&] { return mgr.tasks_alive() == 0; }, 30s));
}

}  // namespace ondrix::manager
