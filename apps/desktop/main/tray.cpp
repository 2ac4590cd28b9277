#include "apps/desktop/main/tray.hpp"

#include "apps/desktop/main/quit.hpp"
#include "engine/i18n.hpp"

namespace ondrix::main {

TrayEntry tray_item(std::string id, std::string_view key) {
  return TrayEntry{std::move(id), i18n::translate(i18n::current_language(), key)};
}

std::vector<TrayEntry> build_tray_menu() {
  return {
      tray_item("show", "tray.show"),
      tray_item("add", "tray.add"),
      TrayEntry{},
      tray_item("start_queue", "tray.startQueue"),
      tray_item("stop_queue", "tray.stopQueue"),
      tray_item("stop_all", "tray.stopAll"),
      TrayEntry{},
      tray_item("quit", "tray.quit"),
  };
}

void on_tray_menu_event(const TrayTarget& target, std::string_view id) {
  manager::Manager& manager = *target.manager;
  if (id == "show") {
    target.windows->show_main();
  } else if (id == "add") {
    target.windows->show_main();
    if (target.events) target.events->emit_to_main("open-add", events::open_add());
  } else if (id == "start_queue") {
    manager.start_queue();
  } else if (id == "stop_queue") {
    manager.stop_queue();
  } else if (id == "stop_all") {
    manager.stop_all();
  } else if (id == "quit") {
    if (target.quit) {
      target.quit();
    } else {
      asio::co_spawn(target.executor, quit(target.manager, target.windows), asio::detached);
    }
  }
}

}  // namespace ondrix::main
