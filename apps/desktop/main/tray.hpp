// The tray menu: its eight entries in the interface language of the moment, and what a
// choice does. The icon itself is the window shell's (shell/tray.hpp).
//
// Threads: the handler runs on the main thread and never waits: the quit goes to the
// runtime as a task, and the Manager's operations take its locks for short steps only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/main/windows.hpp"
#include "runtime/asio.hpp"

namespace ondrix::main {

// One entry; an empty id is a separator.
struct TrayEntry {
  std::string id;
  std::string label;
  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};

// The entry `id` labelled with the text of `key` in the current language.
TrayEntry tray_item(std::string id, std::string_view key);
// show, add, separator, start_queue, stop_queue, stop_all, separator, quit.
std::vector<TrayEntry> build_tray_menu();

struct TrayTarget {
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<events::Emitter> events;  // `open-add` to window `main`
  asio::any_io_executor executor;  // where the quit runs
  // Starts the orderly quit; none: main::quit on the executor.
  std::function<void()> quit;
};

// A menu choice by its id; an unknown id does nothing.
void on_tray_menu_event(const TrayTarget& target, std::string_view id);

}  // namespace ondrix::main
