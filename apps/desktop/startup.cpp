/*
 * Starts the desktop program, runs its window loop and shuts it down in order. run_program first
 * settles whether another instance takes the request, then builds the context, shell, settings,
 * network client and manager, each step using earlier ones. Command-line requests go to
 * handle_cli, which adds a download or sends the page a capture. Work on the runtime reaches the
 * windows through WindowHandle::post. Closing the main window or a signal can lead to start_quit,
 * whose quit_task saves before ending the loop; the code after app->run() covers a loop that ended
 * without it.
 */
#include "apps/desktop/startup.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "apps/desktop/app_config.hpp"
#include "apps/desktop/assets.hpp"
#include "apps/desktop/browser/socket_delegate.hpp"
#include "apps/desktop/commands.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/commands/shell_windows.hpp"
#include "apps/desktop/ipc.hpp"
#include "apps/desktop/proxy.hpp"
#include "apps/desktop/setup.hpp"
#include "apps/desktop/shared.hpp"
#include "apps/desktop/single_instance.hpp"
#include "apps/desktop/update/program_host.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace ondrix::main {
namespace fs = std::filesystem;

namespace {

// Has to equal the window's label in the configuration; otherwise showing, hiding and the close
// handling miss the window.
constexpr std::string_view kMainWindow = "main";


// Runs the context creation on a thread with an 8 MiB stack, as the generated routine
// needs more than a default main-thread stack may give.
Result<AppContext, std::string> context_on_big_stack(bool& thread_failed) {
  // The job lives in this stack frame and the thread writes into it through a plain pointer, which
  // is sound because the function joins the thread before it returns.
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
    // Tells the caller that the thread did not start, so that it can word the message differently
    // from a failed context. The flag is not reset here; the caller passes it in as false.
    thread_failed = true;
    return Err{std::string(std::strerror(rc))};
  }
  // After the join the result is set, because the thread fills it before returning, and its write
  // is visible here.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// The orderly quit: stop the downloads, give them up to 3 s to end, save, close the
// manager, then end the window loop with exit code 0.
asio::awaitable<void> quit_task(std::shared_ptr<manager::Manager> manager,
                                std::shared_ptr<WindowHandle> window) {
  // The pointers are taken by value, so the coroutine's frame keeps the manager and the handle
  // alive across the waits.
  manager->stop_all();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 30 && manager->running_count() > 0; ++i) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Saving comes after the wait so that the list records downloads as they ended, and before exit,
  // which lets run_program go on to tear everything down.
  manager->save();
  manager->close();
  window->post([](shell::App& app) { app.exit(0); });
}

// Target and arguments are copies because the coroutine resumes after the 800 ms wait, when
// references to the caller's temporaries would be dangling.
asio::awaitable<void> handle_cli_later(CliTarget target, CliArgs args) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(800));
  co_await timer.async_wait(asio::use_awaitable);
  handle_cli(target, std::move(args));
}

void report(const char* what, const std::string& error) { std::cerr << what << error << '\n'; }

}  // namespace

void show_main_window(WindowHandle& window) {
  window.post([](shell::App& app) {
    // The test runs inside the posted task, so it sees the windows as they are when the task runs.
    if (app.has_window(std::string(kMainWindow))) app.show(std::string(kMainWindow));
  });
}

void handle_cli(const CliTarget& target, CliArgs args) {
  if (args.url) {
    // An address that fails the check is dropped without a message, but the queue and window steps
    // at the end still run.
    if (auto address = check_url(*args.url)) {
      // One copy serves the folder, the category switch and the connection count, so a change made
      // meanwhile cannot mix old and new values.
      const settings::Settings s = target.settings->get();
      fs::path dir;
      bool auto_dir = false;
      std::optional<fs::path> chosen;
      if (args.dir)
        if (auto checked = check_dir(*args.dir)) chosen = std::move(checked).value();
      // A folder given in the request and accepted by check_dir is used exactly, with auto_dir
      // left false. A refused one falls back to the configured folder, where the category setting
      // applies again.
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
        // With category folders on, the page gets null instead of the base folder, which would
        // otherwise look like a fixed choice.
        capture["dir"] = auto_dir ? json::Value(nullptr) : json::Value(dir.string());
        capture["filename"] = args.filename ? json::Value(*args.filename) : json::Value(nullptr);
        capture["url"] = *address;
        if (target.events) target.events->emit_to_main("capture", events::capture(capture, {}));
      }
    }
  }
  if (args.start_queue) target.manager->start_queue();
  // The window stays hidden for a minimised start or a silent address. This looks at whether an
  // address was given, not whether it passed the check, so a refused silent request does not raise
  // the window either.
  if (!args.minimized && !(args.url && args.silent)) show_main_window(*target.window);
}

int run_program(int argc, const char* const* argv) {
  CliArgs args = CliArgs::parse(argc, argv);

  // Decided before the context, windows or settings exist, so a process that hands its request
  // over leaves without touching the shared files. Pipe errors other than already_running do not
  // stop the start; they are reported further down and the program runs without the server.
  StartDecision decision = decide_start(args, ipc::pipe_name());
  if (decision.role == StartDecision::Role::handed_over) return 0;
  if (!decision.listener && decision.pipe_error &&
      decision.pipe_error->code == ipc::Error::Code::already_running) {
    // Another instance holds the socket but did not take the request: a second first
    // instance would fight over the same files.
    report("canal navigateur indisponible : ", decision.pipe_error->message);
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
  // Declared before the shell because the close handler captures them by reference, and it tests
  // them for null since they are filled later.
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<WindowHandle> window;
  std::atomic<bool> quitting{false};
  const auto start_quit = [&] {
    // The exchange lets one caller through, so a second close or a signal during the wait does not
    // start a second quit_task.
    if (quitting.exchange(true) || !manager) return;
    asio::co_spawn(runtime.executor(), quit_task(manager, window), asio::detached);
  };

  shell::App::Options options;
  options.assets = context->assets;
  options.permissions = context->permissions;
  options.content_security_policy = context->config.content_security_policy;
  options.version = context->config.version;
  options.commands = &invoke_handler;
  options.close_requested = [&](const std::string& label) {
    if (label != kMainWindow) return false;
    // The setting is read at each close, so a change takes effect without a restart.
    if (store && store->get().close_to_tray) {
      if (window) window->post([](shell::App& app) { app.hide(std::string(kMainWindow)); });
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
  // The handle wraps a raw pointer to `app` and is shared with background tasks that may outlive
  // it, hence the detach() near the end.
  window = std::make_shared<WindowHandle>(app.get());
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

  // Settings and interface language.
  const fs::path roaming = platform::roaming_dir();
  if (auto made = platform::ensure_roaming_dir(); !made) {
    report("erreur au lancement de Ondrix : ", made.error().text());
    return 101;
  }
  // Comes after the folder is ensured. A missing or unreadable file does not stop the start, as
  // load then gives the defaults.
  store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(roaming / "settings.json"));
  const settings::Settings current = store->get();
  settings::apply_language(current.language);

  std::shared_ptr<httpclient::Client> client;
  if (auto c = proxy::build_client(runtime.executor(), current.proxy)) {
    client = *c;
  } else {
    report("proxy : ", c.error());  // the manager then uses a client with the default options
  }

  ManagerSetup ms;
  ms.executor = runtime.executor();
  ms.settings = current;
  ms.sink = emitter;
  ms.client = std::move(client);
  manager = setup_manager(std::move(ms));
  // The shared state that commands look up by type.
  app->manage(store);
  app->manage(manager);
  auto clipboard_state = std::make_shared<ClipboardWatch>();
  app->manage(clipboard_state);
  app->manage(std::make_shared<Grab>());
  app->manage(emitter);
  // Commands look services up by type, so the pointer is cast to the interface before it is
  // registered.
  app->manage(std::static_pointer_cast<commands::WindowServices>(std::make_shared<ShellWindowServices>(window)));
  update::start_program_updates(*app, runtime.executor(), manager, store,
                                [window](std::function<void(shell::App&)> task) { window->post(std::move(task)); });

  CliTarget target{window, manager, store, emitter};
  std::shared_ptr<ipc::Server> server;
  if (decision.listener) {
    // The listener obtained in decide_start is moved into the server, so the socket claimed at the
    // start is the one served.
    server = ipc::Server::serve(runtime.executor(), std::move(*decision.listener),
                                make_socket_delegate(target));
  } else if (decision.pipe_error) {
    report("canal navigateur indisponible : ", decision.pipe_error->message);
  }
  start_clipboard_watch(runtime.executor(), target, clipboard_state);

  // Session end and Ctrl+C quit in order too, so the list is saved.
  asio::signal_set signals(runtime.io(), SIGTERM, SIGINT);
  // Cancelling the set completes the wait with an error, which the first test filters out. A real
  // signal is passed to the window loop, so start_quit runs where the close handler also runs it.
  signals.async_wait([&, w = window](const std::error_code& ec, int) {
    if (ec) return;
    w->post([&](shell::App&) { start_quit(); });
  });

  if (!args.is_empty()) asio::co_spawn(runtime.executor(), handle_cli_later(target, args), asio::detached);

  // Blocks until the loop ends; after an orderly quit the code is the 0 that quit_task passed to
  // exit.
  const int code = app->run();

  signals.cancel();
  if (server) server->stop();
  // With quitting set, quit_task does the stopping and saving. Otherwise the loop ended some other
  // way, and the same steps run here without the wait for running downloads.
  if (!quitting.load()) {
    manager->stop_all();
    manager->save();
    manager->close();
  }
  // Comes before the wait because tasks still running hold the handle, and `app` is destroyed when
  // this function returns.
  window->detach();
  // Waits at most 50 times 100 ms, about 5 s, and less once the server has finished and no manager
  // task is alive. The runtime has to keep running until then, or those tasks could not complete.
  for (int i = 0; i < 50 && ((server && !server->finished()) || manager->tasks_alive() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runtime.stop();
  return code;
}

}  // namespace ondrix::main
