// The start-up step of the first instance: stored state into shared state, background
// tasks, tray, notifications and the browser channel, in one fixed order, once, on the
// main thread, after window `main` exists and before any command of a page runs.
//
// The order (each numbered step of setup() in start.cpp): data folder (fatal), settings
// and their store, interface language, local folder, the list's path, the standard
// folders, download list, limiter, HTTP client (fatal only when not even a plain client
// can be built), Manager and its ticker; shared state SettingsStore, Manager,
// ClipboardWatch, Basket, Pending, Grab; update task; tray (fatal); clipboard watch;
// notification listeners; first socket instance and its server; browser registration;
// the minimized start; the command-line request 800 ms later.
//
// Failures that do not stop the start are one French line on standard error each:
// "proxy : {e}", "canal navigateur indisponible : {e}", "intégration navigateur non
// déclarée : {e}". A fatal error is returned; the caller ends the program with it.
//
// Threads: setup() runs on the main thread; the tasks it starts run on the runtime and
// live until the process ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "apps/desktop/basket/basket.hpp"
#include "apps/desktop/requests/cli.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/main/notify.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/main/tray.hpp"
#include "apps/desktop/main/window_handle.hpp"
#include "apps/desktop/main/windows.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::main {

// What a command-line request needs of the running program.
struct CliTarget {
  std::shared_ptr<Windows> window;
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<events::Emitter> events;
  // The shell itself, for the socket's dialogs and windows; none in headless runs.
  std::shared_ptr<WindowHandle> shell;
  // The link basket, for the socket's basket requests; none: they are not served.
  std::shared_ptr<basket::Basket> basket;
  // True once the main window's page listens for captures (an event before that is
  // lost); none: taken as ready.
  std::function<bool()> main_page_ready;
};

// The window shell and the process as the start-up step uses them; the program fills
// it over the shell, tests record it.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual std::shared_ptr<Windows> windows() = 0;
  // The shell's own handle for what only it can do (dialogs, new windows); may be null.
  virtual std::shared_ptr<WindowHandle> shell() = 0;
  // The app's event path: the manager's events go out through it to the pages and to
  // the listeners registered below.
  virtual std::shared_ptr<events::Emitter> events() = 0;
  virtual std::shared_ptr<Notifier> notifier() = 0;
  // Whether the main window's page listens for captures yet; none: always.
  virtual std::function<bool()> main_page_ready() { return {}; }
  // Shared state looked up by type from then on.
  virtual void manage(std::type_index type, std::shared_ptr<void> value) = 0;
  // A detached task on the runtime; `name` says which, for the record.
  virtual void spawn(std::string_view name, asio::awaitable<void> task) = 0;
  // One line of standard error (without its line feed).
  virtual void error_line(std::string_view line) = 0;
  // The tray icon with `menu` and a menu handler calling on_tray_menu_event(target).
  virtual Result<void, std::string> build_tray(std::vector<TrayEntry> menu, TrayTarget target) = 0;
  // A listener of the app's event `event` (its payload text).
  virtual void listen(std::string event, std::function<void(const std::string& payload)> listener) = 0;
  // The first instance of the per-user socket, or the system's error text.
  virtual Result<ipc::Listener, std::string> create_first_pipe_instance() = 0;
  // Serves the socket's requests until the process ends.
  virtual void serve(ipc::Listener listener, CliTarget target) = 0;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
};

// What the start leaves for the rest of the program (also in the host's shared state).
struct Started {
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<basket::Basket> basket;  // saved last at the quit
};

// Runs the start-up sequence; the error is the text of a fatal step.
Result<Started, std::string> setup(SetupHost& host, const CliArgs& args);

// Applies one command-line request (silent add, or the `capture` event for the page's
// add dialog; the queue start; the main window brought forward). Refusals are silent.
void handle_cli(const CliTarget& target, CliArgs args);
// handle_cli 800 ms later; a request for the add dialog also waits until the main page
// listens for captures (at most kPageWait), since the page would not see it before.
inline constexpr std::chrono::seconds kPageWait{60};
asio::awaitable<void> handle_cli_later(CliTarget target, CliArgs args);

}  // namespace ondrix::main
