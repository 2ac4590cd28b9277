// The start-up step's part that builds the download manager: the standard folders, the
// loading and repair of downloads.json, the Manager itself and its ticker.
//
// Threads: call once, from the thread that runs the start-up; the ticker and the jobs
// then run on the given executor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"

namespace ondrix::main {

// The user's Downloads folder, else the temporary folder. Never fails.
std::filesystem::path download_dir();

// The local data folder joined with "tools", else the temporary folder's "tools".
// Never fails, creates nothing.
std::filesystem::path tools_dir();

struct ManagerSetup {
  asio::any_io_executor executor;
  settings::Settings settings;  // the store's current, normalised record
  std::shared_ptr<manager::EventSink> sink;
  // The client built from the proxy settings; null: one with the default options.
  std::shared_ptr<httpclient::Client> client;
  // Where downloads.json and the work folders live; empty: the platform's folders.
  std::filesystem::path roaming_dir;
  std::filesystem::path local_dir;
  antivirus::Options scan_options;
  // Starts the ticker task; none: spawned detached on a new strand of the executor.
  std::function<void(asio::awaitable<void>)> start_ticker;
};

// Creates the roaming data folder (0700), loads downloads.json with its start-up repairs
// (running downloads paused, a running scan "unavailable", a foreign work folder
// forgotten), builds the Manager and starts its ticker on the executor.
std::shared_ptr<manager::Manager> setup_manager(ManagerSetup setup);

}  // namespace ondrix::main
