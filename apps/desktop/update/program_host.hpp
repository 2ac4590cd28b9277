// The running program's side of the update part: the Host over the Manager, the
// settings store, the windows and the process.
//
// Threads: every member may be called from any runtime thread; the functions given in
// ProgramParts must allow that too (window work is posted by their owners).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/update/update.hpp"

namespace ondrix::update {

struct ProgramParts {
  asio::any_io_executor executor;
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<Pending> pending;
  std::function<void(const std::string& event, const std::string& payload)> emit;
  std::function<void(const std::string& title, const std::string& body)> notify;  // may be empty
  // The program's shared wait-and-save; empty: stop all, wait up to 30 x 100 ms, save.
  std::function<asio::awaitable<void>()> shutdown_downloads;
  std::function<void(int code)> exit;
  // The updater's configuration; the build's own when not set.
  std::optional<UpdaterConfig> config;
};

std::shared_ptr<Host> make_program_host(ProgramParts parts);

}  // namespace ondrix::update
