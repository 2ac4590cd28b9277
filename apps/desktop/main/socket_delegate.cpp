/*
 * Turns requests read from the per-user socket into calls on the running program's shared objects,
 * all reached through one CliTarget. Simple requests go straight to the window, settings or
 * events; adds, basket changes and media options first fill a small struct from the target and
 * pass it to the code that does the work. Adds and basket sends share one folder policy, which a
 * folder picked in a dialog extends. The clipboard watch is wired from the same kind of target.
 */
#include "apps/desktop/main/socket_delegate.hpp"

#include "apps/desktop/basket/apply.hpp"
#include "apps/desktop/browser/add_items.hpp"
#include "apps/desktop/main/clipboard_gtk.hpp"
#include "apps/desktop/browser/clipboard_watch.hpp"
#include "apps/desktop/browser/media_options.hpp"
#include "apps/desktop/main/program_commands.hpp"
#include "apps/desktop/main/shell_windows.hpp"
#include "apps/desktop/main/progress.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "engine/i18n.hpp"
#include "shell/shell.hpp"

namespace ondrix::main {

namespace {

constexpr const char* kMainWindow = "main";

class SocketDelegate : public ipc::Delegate {
 public:
  SocketDelegate(CliTarget target, asio::any_io_executor executor)
      : target_(std::move(target)), executor_(std::move(executor)) {}
  void show_main_window() override { target_.window->show_main(); }
  // Qualified because this method hides the free function of the same name.
  void handle_cli(CliArgs args) override { main::handle_cli(target_, std::move(args)); }
  settings::Settings settings() override { return target_.settings->get(); }
  std::string translate(std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& args) override {
    std::vector<i18n::Arg> list;
    list.reserve(args.size());
    for (const auto& [name, value] : args) list.emplace_back(name, value);
    return i18n::translate_args(key, list);
  }
  void emit_to_main(std::string_view event, const std::string& payload) override {
    if (target_.events) target_.events->emit_to_main(event, payload);
  }
  json::Value add_items(const ipc::AddRequest& request) override {
    ipc::AddTarget target;
    target.manager = target_.manager;
    target.settings = target_.settings;
    target.default_dir = download_dir();
    target.folders = folders_;
    // Holds copies of the handle and the executor, not `this`, so it can outlive the delegate. The
    // task is detached: the add's reply does not wait for the window, and without a shell none
    // opens.
    target.open_progress_window = [window = target_.shell, executor = executor_](std::uint64_t id) {
      if (window) asio::co_spawn(executor, open_progress_window_task(window, id), asio::detached);
    };
    return ipc::add_items(target, request);
  }
  json::Value basket(basket::BasketOp op) override {
    // `op` is moved only in the branch taken, so the base class gets it intact.
    if (!target_.basket) return ipc::Delegate::basket(std::move(op));
    basket::Context context;
    context.basket = target_.basket;
    context.events = target_.events;
    // Basket sends come back through add_items above and so get the same folder policy and
    // progress window.
    context.add_items = [this](const ipc::AddRequest& request) { return add_items(request); };
    return basket::apply(context, std::move(op));
  }
  // Still owned by the manager, which target_ keeps alive.
  asio::thread_pool* blocking_pool() override { return &target_.manager->blocking_pool(); }
  asio::awaitable<json::Value> media_options(ipc::OptionsRequest request) override {
    ipc::MediaTarget target;
    target.client = target_.manager->client();
    target.tools_dir = tools_dir();
    co_return co_await ipc::media_options(std::move(target), std::move(request));
  }
  asio::awaitable<std::optional<std::string>> pick_folder(std::string title) override {
    // The dialog answers on the main thread; the answer is handed to this connection's
    // executor, whose wait it ends. Other connections go on meanwhile.
    struct Answer {
      // An expiry at the maximum time point never comes by itself; cancel() is what ends the wait.
      explicit Answer(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
      asio::steady_timer wake;
      std::optional<std::string> path;
    };
    auto executor = co_await asio::this_coro::executor;
    // Shared with the dialog's callback, so the answer still has a place to go if this coroutine
    // is gone by then.
    auto answer = std::make_shared<Answer>(executor);
    ShellWindowServices(target_.shell)
        .pick_folder(kMainWindow, title, std::nullopt, [answer, executor](std::optional<std::string> chosen) {
          // Posting keeps the path and the timer on the connection's executor. That executor must
          // run one handler at a time: a cancel arriving before the wait has begun would end
          // nothing.
          asio::post(executor, [answer, chosen = std::move(chosen)]() mutable {
            answer->path = std::move(chosen);
            answer->wake.cancel();
          });
        });
    asio::error_code ignored;
    // The cancel completes the wait with an error, which redirect_error stores instead of
    // throwing.
    co_await answer->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Allowed before the reply leaves, so an add that follows it finds the folder accepted; no
    // choice changes nothing.
    if (answer->path) folders_->allow_chosen(*answer->path);
    co_return answer->path;
  }

 private:
  CliTarget target_;
  // For progress window tasks; pick_folder uses its own coroutine's executor instead.
  asio::any_io_executor executor_;
  // Where the extension's adds and basket sends may save: what the user chose in this
  // run's dialogs joins the download folder.
  std::shared_ptr<ipc::FolderPolicy> folders_ = std::make_shared<ipc::FolderPolicy>();
};

}  // namespace

std::shared_ptr<ipc::Delegate> make_socket_delegate(CliTarget target, asio::any_io_executor executor) {
  return std::make_shared<SocketDelegate>(std::move(target), std::move(executor));
}

// An ordinary function, not a coroutine: `target` ends at the return, so the lambdas copy the
// shared pointers they need.
asio::awaitable<void> watch_clipboard(CliTarget target, std::shared_ptr<ClipboardWatch> state) {
  clipboard::Watch watch;
  watch.state = std::move(state);
  watch.settings = target.settings;
  watch.read_text = [shell = target.shell] { return read_clipboard_text(shell); };
  watch.show_main_window = [window = target.window] { window->show_main(); };
  // The same event handle_cli emits for a URL that is not silent.
  watch.emit_capture = [events = target.events](const std::string& payload) {
    if (events) events->emit_to_main("capture", payload);
  };
  return clipboard::run(std::move(watch));
}

}  // namespace ondrix::main
