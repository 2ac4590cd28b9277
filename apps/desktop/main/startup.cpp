#include "apps/desktop/main/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "apps/desktop/config/app_config.hpp"
#include "apps/desktop/config/assets.hpp"
#include "apps/desktop/main/socket_delegate.hpp"
#include "apps/desktop/main/program_commands.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/main/shell_windows.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "apps/desktop/ipc/pipe_name.hpp"
#include "apps/desktop/icons/program_icon.hpp"
#include "apps/desktop/proxy/proxy.hpp"
#include "apps/desktop/commands/apply_settings.hpp"
#include "apps/desktop/main/quit.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "apps/desktop/main/shell_bridge.hpp"
#include "apps/desktop/main/start.hpp"
#include "apps/desktop/main/single_instance.hpp"
#include "apps/desktop/update/installer_format.hpp"
#include "apps/desktop/update/update.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "shell/icon.hpp"
#include "shell/notifier.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace ondrix::main {
namespace fs = std::filesystem;

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

constexpr std::string_view kMainWindow = "main";

// Runs the context creation on a thread with an 8 MiB stack, as the generated routine
// needs more than a default main-thread stack may give.
Result<AppContext, std::string> context_on_big_stack(bool& thread_failed) {
  struct Job {
    std::optional<Result<AppContext, std::string>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result.emplace(generate_context(embedded_front_end()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_failed = true;
    return Err{os_error_text(rc)};
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

void report(const char* what, const std::string& error) { std::cerr << what << error << '\n'; }

// The windows over the shell's main thread.
class ShellWindows : public Windows {
 public:
  explicit ShellWindows(std::shared_ptr<WindowHandle> window) : window_(std::move(window)) {}
  void show_main() override {
    window_->post([](shell::App& app) {
      if (app.has_window(std::string(kMainWindow))) app.show(std::string(kMainWindow));
    });
  }
  void hide_main() override {
    window_->post([](shell::App& app) { app.hide(std::string(kMainWindow)); });
  }
  // Once the handle is detached the loop has already ended: nothing is left to do.
  void exit(int code) override {
    window_->post([code](shell::App& app) { app.exit(code); });
  }

 private:
  std::shared_ptr<WindowHandle> window_;
};

// The start-up step's way to the window shell and the process.
class ProgramHost : public SetupHost {
 public:
  ProgramHost(shell::App& app, runtime::Runtime& runtime, std::shared_ptr<WindowHandle> window,
              std::shared_ptr<events::Emitter> emitter, StartDecision& decision,
              std::function<void()> start_quit, std::shared_ptr<std::atomic<bool>> main_page_ready)
      : main_page_ready_(std::move(main_page_ready)),
        app_(app),
        runtime_(runtime),
        window_(std::move(window)),
        windows_(std::make_shared<ShellWindows>(window_)),
        emitter_(std::move(emitter)),
        decision_(decision),
        start_quit_(std::move(start_quit)) {}

  asio::any_io_executor executor() override { return runtime_.executor(); }
  std::shared_ptr<Windows> windows() override { return windows_; }
  std::shared_ptr<WindowHandle> shell() override { return window_; }
  std::shared_ptr<events::Emitter> events() override { return emitter_; }
  // On the main thread, like build_tray: both look for the icon through GTK.
  std::shared_ptr<Notifier> notifier() override {
    if (!notifier_) notifier_ = std::make_shared<DesktopNotifier>(icon().notification_icon);
    return notifier_;
  }
  std::function<bool()> main_page_ready() override {
    return [ready = main_page_ready_] { return ready->load(); };
  }
  void manage(std::type_index type, std::shared_ptr<void> value) override {
    app_.registry()->manage(type, std::move(value));
  }
  void spawn(std::string_view, asio::awaitable<void> task) override {
    asio::co_spawn(runtime::new_strand(runtime_.executor()), std::move(task), asio::detached);
  }
  void error_line(std::string_view line) override { std::cerr << line << '\n'; }
  Result<void, std::string> build_tray(std::vector<TrayEntry> menu, TrayTarget target) override {
    target.quit = start_quit_;
    shell::TrayOptions o;
    o.id = "ondrix";
    o.title = "Ondrix";
    // Tray hosts look the icon up by name: in the desktop's themes when the program is
    // installed, else in the icon folder of our own.
    o.icon = icon().name;
    o.icon_theme_path = icon().theme_path;
    o.menu = shell_menu(menu);
    o.right_to_left = i18n::right_to_left(i18n::current_language());
    o.secondary_target = "show";
    o.on_menu = [target](const std::string& id) { on_tray_menu_event(target, id); };
    auto tray = shell::Tray::create(std::move(o));
    if (!tray) return Err{tray.error()};
    tray_ = std::make_shared<TrayRebuild>(std::shared_ptr<shell::Tray>(std::move(*tray)), window_);
    // settings::apply finds it by type to give the icon a menu in a new language.
    app_.manage<settings::TrayMenu>(tray_);
    return {};
  }
  void listen(std::string event, std::function<void(const std::string& payload)> listener) override {
    emitter_->listen(std::move(event), std::move(listener));
  }
  Result<ipc::Listener, std::string> create_first_pipe_instance() override {
    if (decision_.listener) {
      ipc::Listener listener = std::move(*decision_.listener);
      decision_.listener.reset();
      return listener;
    }
    return Err{decision_.pipe_error ? decision_.pipe_error->message : std::string("no socket")};
  }
  void serve(ipc::Listener listener, CliTarget target) override {
    server_ = ipc::Server::serve(runtime_.executor(), std::move(listener),
                                 make_socket_delegate(std::move(target), runtime_.executor()));
  }

  std::shared_ptr<ipc::Server> server() const { return server_; }

 private:
  static std::vector<shell::MenuEntry> shell_menu(const std::vector<TrayEntry>& menu) {
    std::vector<shell::MenuEntry> out;
    for (const TrayEntry& e : menu) out.push_back({e.id, e.label});
    return out;
  }

  // The tray and the notifications name the same icon: the installed one, else the one
  // written from the built-in drawing into an icon folder of our own. Looked for once the
  // start-up has its folders, when the first of them needs it.
  const shell::IconPlace& icon() {
    if (!icon_)
      icon_ = shell::place_icon(std::string(desktop_id()), program_icon_svg(), platform::local_dir() / "icons");
    return *icon_;
  }

  // libnotify's calls wait on the bus: they go to the shell's notifier thread.
  class DesktopNotifier : public Notifier {
   public:
    explicit DesktopNotifier(std::string icon) : shell_("Ondrix", std::move(icon)) {}
    void show(Notification n) override { shell_.show(std::move(n.title), std::move(n.body)); }

   private:
    shell::Notifier shell_;
  };

  // The menu again in the language of the moment, on the main thread; a failure keeps
  // the old menu.
  class TrayRebuild : public settings::TrayMenu {
   public:
    TrayRebuild(std::shared_ptr<shell::Tray> tray, std::shared_ptr<WindowHandle> window)
        : tray_(std::move(tray)), window_(std::move(window)) {}
    void rebuild() override {
      window_->post([tray = tray_, menu = shell_menu(build_tray_menu()),
                     rtl = i18n::right_to_left(i18n::current_language())](shell::App&) {
        (void)tray->set_menu(menu, rtl);
      });
    }

   private:
    std::shared_ptr<shell::Tray> tray_;
    std::shared_ptr<WindowHandle> window_;
  };

  std::shared_ptr<std::atomic<bool>> main_page_ready_;
  std::optional<shell::IconPlace> icon_;
  shell::App& app_;
  runtime::Runtime& runtime_;
  std::shared_ptr<WindowHandle> window_;
  std::shared_ptr<ShellWindows> windows_;
  std::shared_ptr<events::Emitter> emitter_;
  StartDecision& decision_;
  std::function<void()> start_quit_;
  std::shared_ptr<DesktopNotifier> notifier_;
  std::shared_ptr<TrayRebuild> tray_;
  std::shared_ptr<ipc::Server> server_;
};

}  // namespace

int run_program(int argc, const char* const* argv) {
  CliArgs args = CliArgs::parse(argc, argv);
  // Taken out at once (no thread runs yet): nothing this process starts inherits it.
  std::optional<std::string> update_failed;
  std::optional<std::string> update_reason;
  if (const char* reason = std::getenv(update::installer::kReasonVariable)) update_reason = reason;
  ::unsetenv(update::installer::kReasonVariable);
  if (const char* reason = std::getenv(update::installer::kFailedVariable)) {
    update_failed = reason;
    ::unsetenv(update::installer::kFailedVariable);
  }

  StartDecision decision = decide_start(args, ipc::pipe_name());
  if (decision.role == StartDecision::Role::handed_over) return 0;
  if (!decision.listener && decision.pipe_error &&
      decision.pipe_error->code == ipc::Error::Code::already_running) {
    // Another instance holds the socket but did not take the request: a second first
    // instance would fight over the same files.
    report("canal navigateur indisponible : ", decision.pipe_error->message);
    return 1;
  }
  // Held until the process ends: no second first instance on the same files, whichever
  // socket it could reach.
  DataClaim data = claim_data_folder(args, platform::roaming_dir(),
                                     decision.listener ? decision.listener->path() : fs::path());
  if (data.handed_over) return 0;
  if (!data.error.empty()) {
    report("", data.error);
    return 1;
  }

  bool thread_failed = false;
  auto context = context_on_big_stack(thread_failed);
  if (!context) {
    report(thread_failed ? "unable to create thread with 8MiB stack: "
                         : "failed to create the generated context: ",
           context.error());
    return 101;
  }

  // Declared first so that it goes last: everything below holds strands of its io_context.
  runtime::Runtime runtime;
  // Filled once the setup below has run; the close handler reads it on the main thread.
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<WindowHandle> window;
  std::atomic<bool> quitting{false};
  std::chrono::steady_clock::time_point quit_started;  // both on the main thread
  std::shared_ptr<Windows> windows;
  const std::function<void()> start_quit = [&] {
    if (!manager || quitting.load()) return;
    quit_started = std::chrono::steady_clock::now();
    quitting = true;
    asio::co_spawn(runtime.executor(), quit(manager, windows), asio::detached);
  };

  shell::App::Options options;
  serve_front_end(options, *context->assets, context->permissions, context->config.content_security_policy);
  options.version = context->config.version;
  options.app_id = std::string(desktop_id());
  options.commands = &invoke_handler;
  // The main page follows captures once its dispatcher is in place: the start-up
  // request for the add dialog waits for it.
  auto main_page_ready = std::make_shared<std::atomic<bool>>(false);
  options.page_listens = [main_page_ready](const std::string& label, const std::string& event) {
    if (label == kMainWindow && event == "capture") *main_page_ready = true;
  };
  options.close_requested = [&](const std::string& label) {
    if (label != kMainWindow) return false;
    if (store && store->get().close_to_tray) {
      if (windows) windows->hide_main();
    } else {
      start_quit();
    }
    return true;
  };
  auto built = shell::App::create(std::move(options));
  if (!built) {
    report("erreur au lancement de Ondrix : ", built.error());
    return 101;
  }
  std::unique_ptr<shell::App> app = std::move(*built);
  window = std::make_shared<WindowHandle>(app.get());
  (void)shell::set_default_window_icon(program_icon_svg());  // without it the windows keep the system's
  auto emitter = std::make_shared<events::Emitter>(std::make_shared<ShellWindowEvents>(window));
  // Task commands run on the runtime.
  app->manage(std::make_shared<shell::CommandRuntime>(shell::CommandRuntime{runtime.io().get_executor()}));

  for (const WindowConfig& w : context->config.windows) {
    if (!w.create) continue;
    shell::WindowOptions wo;
    wo.label = w.label;
    wo.url = w.url;
    wo.title = w.title;
    wo.width = static_cast<int>(w.width);
    wo.height = static_cast<int>(w.height);
    if (w.min_width) wo.min_width = static_cast<int>(*w.min_width);
    if (w.min_height) wo.min_height = static_cast<int>(*w.min_height);
    // A minimised start keeps the main window hidden from its first frame on.
    wo.visible = !(args.minimized && w.label == kMainWindow);
    if (auto made = app->create_window(wo); !made) {
      report("erreur au lancement de Ondrix : ", made.error());
      return 101;
    }
  }

  app->manage(emitter);
  app->manage(window);  // open_progress reaches the windows through it
  app->manage(std::static_pointer_cast<commands::WindowServices>(std::make_shared<ShellWindowServices>(window)));
  ProgramHost host(*app, runtime, window, emitter, decision, start_quit, main_page_ready);
  windows = host.windows();
  auto started = setup(host, args);
  if (!started) {
    report("erreur au lancement de Ondrix : ", started.error());
    return 101;
  }
  manager = started->manager;
  store = started->settings;
  if (update_failed)
    host.notifier()->show({i18n::translate(i18n::current_language(), "upd.notifyTitle"),
                           i18n::translate_args("upd.installFailed",
                                                {{"e", update::install_failure_text(*update_failed, update_reason)}})});
  std::shared_ptr<ipc::Server> server = host.server();

  // Session end and Ctrl+C quit in order too, so the list is saved.
  asio::signal_set signals(runtime.io(), SIGTERM, SIGINT);
  signals.async_wait([&, w = window](const std::error_code& ec, int) {
    if (ec) return;
    w->post([&](shell::App&) { start_quit(); });
  });

  const int code = app->run();

  signals.cancel();
  if (server) server->stop();
  // A request read before the stop (an add, a basket change) lands before the last saves.
  const auto served_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (server && !server->finished() && std::chrono::steady_clock::now() < served_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!quitting.load()) manager->stop_all();
  // The quit saved the list already; what a request changed since is written here.
  manager->save_and_wait();
  manager->close();
  // Their saves run on the pool: the last one is written before the process ends, a
  // failed one again.
  if (started->basket) started->basket->save_and_wait();
  window->detach();
  // An orderly quit has waited for the downloads already: a job that never reacted gets
  // what is left of those 3 s, not 5 s more (the list is saved; its task ends with us).
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = quitting.load() ? std::max(quit_started + std::chrono::seconds(3),
                                                   now + std::chrono::milliseconds(200))
                                        : now + std::chrono::seconds(5);
  while (((server && !server->finished()) || manager->tasks_alive() > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runtime.stop();
  return code;
}

}  // namespace ondrix::main
