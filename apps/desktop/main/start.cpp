#include "apps/desktop/main/start.hpp"

#include <chrono>
#include <optional>

#include "apps/desktop/basket/basket.hpp"
#include "apps/desktop/browser/native_host.hpp"
#include "apps/desktop/main/socket_delegate.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/proxy/proxy.hpp"
#include "apps/desktop/main/quit.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "apps/desktop/browser/clipboard_state.hpp"
#include "apps/desktop/grabber/running_grab.hpp"
#include "apps/desktop/update/program_host.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::main {
namespace fs = std::filesystem;


void handle_cli(const CliTarget& target, CliArgs args) {
  if (args.url) {
    if (auto address = check_url(*args.url)) {
      const settings::Settings s = target.settings->get();
      fs::path dir;
      bool auto_dir = false;
      std::optional<fs::path> chosen;
      if (args.dir) {
        if (auto checked = check_dir(*args.dir)) chosen = std::move(checked).value();
      }
      if (chosen) {
        dir = *chosen;
      } else {
        const std::string configured(text::trim(s.download_dir));
        dir = configured.empty() ? download_dir() : fs::path(configured);
        auto_dir = s.category_folders;
      }
      if (args.silent) {
        std::error_code ec;
        fs::create_directories(dir, ec);  // a failure shows later on the download itself
        manager::NewDownload request;
        request.url = *address;
        request.dir = dir;
        request.filename = args.filename;
        request.auto_dir = auto_dir;
        request.kind = kind_from_url(*address);
        request.connections = s.connections;
        target.manager->add(std::move(request), args.queue_only);
      } else {
        json::Value capture = json::Value::object();
        capture["dir"] = auto_dir ? json::Value(nullptr) : json::Value(dir.string());
        capture["filename"] = args.filename ? json::Value(*args.filename) : json::Value(nullptr);
        capture["url"] = *address;
        if (target.events) target.events->emit_to_main("capture", events::capture(capture, {}));
      }
    }
  }
  if (args.start_queue) target.manager->start_queue();
  if (!args.minimized && !(args.url && args.silent)) target.window->show_main();
}

asio::awaitable<void> handle_cli_later(CliTarget target, CliArgs args) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(800));
  co_await timer.async_wait(asio::use_awaitable);
  if (args.url && !args.silent && target.main_page_ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    while (!target.main_page_ready() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  handle_cli(target, std::move(args));
}

Result<Started, std::string> setup(SetupHost& host, const CliArgs& args) {
  // 1. The data folder, created with its parents.
  auto made = platform::ensure_roaming_dir();
  if (!made) return Err{made.error().text()};
  const fs::path data_dir = *made;
  // 2-3. The settings, normalised, and their store.
  auto store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(data_dir / "settings.json"));
  // 4. From here on every text is in the chosen language.
  settings::apply_language(store->get().language);
  // 5. The local folder; nothing is created in it here.
  const fs::path local_dir = platform::local_dir();
  if (local_dir.empty()) return Err{std::string("no local data folder")};
  // 6-8. The list's path and the standard folders are the manager setup's; its own copy
  // of the settings feeds the limiter, the client and the Manager.
  const settings::Settings current = store->get();
  // 11. The client of the proxy settings, else a plain one.
  std::shared_ptr<httpclient::Client> client;
  if (auto c = proxy::build_client(host.executor(), current.proxy)) {
    client = *c;
  } else {
    host.error_line("proxy : " + c.error());
    try {
      client = std::make_shared<httpclient::Client>(host.executor(), httpclient::Options{});
    } catch (const std::exception& e) {
      return Err{std::string(e.what())};
    }
  }
  // 9-10, 12-13. The list by its loading rules, the limiter, the Manager and its ticker.
  ManagerSetup ms;
  ms.executor = host.executor();
  ms.settings = current;
  ms.sink = host.events();
  ms.client = std::move(client);
  ms.roaming_dir = data_dir;
  ms.local_dir = local_dir;
  ms.start_ticker = [&host](asio::awaitable<void> ticker) { host.spawn("manager::queue_ticker", std::move(ticker)); };
  auto manager = setup_manager(std::move(ms));
  // 14-16. Shared state, in this order.
  host.manage(store);
  host.manage(manager);
  auto clipboard = std::make_shared<ClipboardWatch>();
  host.manage(clipboard);
  auto basket = basket::Basket::load(data_dir / "basket.json");
  host.manage(basket);
  auto pending = std::make_shared<update::Pending>();
  host.manage(pending);
  host.manage(std::make_shared<Grab>());
  // 17. The update task, over the program's notifier and its one stop-wait-save; the
  // update commands find its host by type.
  {
    update::ProgramParts parts;
    parts.executor = host.executor();
    parts.manager = manager;
    parts.settings = store;
    parts.pending = pending;
    parts.emit = [events = host.events()](const std::string& event, const std::string& payload) {
      if (events) events->emit(event, payload);
    };
    parts.notify = [notifier = host.notifier()](const std::string& title, const std::string& body) {
      if (notifier) notifier->show(Notification{title, body});
    };
    parts.shutdown_downloads = [manager]() { return shutdown_downloads(manager); };
    parts.exit = [windows = host.windows()](int code) { windows->exit(code); };
    std::shared_ptr<update::Host> updates = update::make_program_host(std::move(parts));
    host.manage(updates);
    host.spawn("update::auto_update", update::auto_update(updates));
  }
  // 18. The tray: its menu, then its icon.
  TrayTarget tray;
  tray.manager = manager;
  tray.windows = host.windows();
  tray.events = host.events();
  tray.executor = host.executor();
  if (auto built = host.build_tray(build_tray_menu(), tray); !built) return Err{built.error()};
  const CliTarget target{host.windows(), manager, store, host.events(), host.shell(), basket,
                         host.main_page_ready()};
  // 19. The clipboard watch.
  host.spawn("ClipboardWatch::run", watch_clipboard(target, clipboard));
  // 20. Notifications come from the same events as the pages' reactions.
  {
    std::weak_ptr<settings::SettingsStore> weak_store = store;
    std::shared_ptr<Notifier> notifier = host.notifier();
    host.listen("download-finished", [weak_store, notifier](const std::string& payload) {
      if (auto s = weak_store.lock(); s && notifier) notify_download_finished(*s, *notifier, payload);
    });
    host.listen("download-threat", [notifier](const std::string& payload) {
      if (notifier) notify_download_threat(*notifier, payload);
    });
  }
  // 21. The browser channel.
  if (auto listener = host.create_first_pipe_instance()) {
    host.serve(std::move(*listener), target);
  } else {
    host.error_line("canal navigateur indisponible : " + listener.error());
  }
  // 22. The browsers' registration.
  if (auto registered = ipc::register_native_host(data_dir); !registered)
    host.error_line("intégration navigateur non déclarée : " + registered.error());
  // 23. A minimized start keeps the main window hidden.
  if (args.minimized) host.windows()->hide_main();
  // 24. The command line, once the page is there to take it.
  if (!args.is_empty()) host.spawn("main::handle_cli_later", handle_cli_later(target, args));
  return Started{store, manager, basket};
}

}  // namespace ondrix::main
