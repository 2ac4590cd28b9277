// pick_folder, create_category_folders and shutdown_pc.
#include <filesystem>
#include <system_error>

#include "apps/desktop/settings/categories.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/launch.hpp"
#include "apps/desktop/commands/services.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::commands {

namespace fs = std::filesystem;
using shell::CommandCall;
using shell::CommandResult;

namespace {

// The dialog's answer, handed from the main thread to the waiting task.
struct OneShot {
  // The channel has room for one message, so try_send can store an answer that arrives before the
  // task has begun to receive. With no room, such an answer would be dropped and the task would
  // wait on.
  asio::experimental::channel<void(std::error_code, std::optional<std::string>)> channel;
  explicit OneShot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
};

struct PickArgs {
  std::shared_ptr<WindowServices> services;
  std::optional<std::string> current;
};

// ONDRIX_NEED expands to a plain return, which a coroutine may not contain, so the reading is done
// in this ordinary function and pick_folder passes its error on.
Result<PickArgs, std::string> read_pick(const CommandCall& c) {
  ONDRIX_NEED(services, WindowServices, c);
  ONDRIX_ARG(current, Args(c).optional_text("current"));
  return PickArgs{std::move(services), std::move(current)};
}

asio::awaitable<CommandResult> pick_folder(CommandCall c) {
  auto read = read_pick(c);
  if (!read) co_return Err{std::move(read).error()};
  // These names refer into `read`, which has to stay alive in the coroutine across the wait below.
  auto& [services, current] = *read;
  std::optional<std::string> start;
  if (current) {
    std::error_code ec;
    // A folder that is gone or cannot be queried gives false, and the dialog then opens without a
    // starting folder instead of failing.
    if (fs::is_directory(fs::path(*current), ec)) start = *current;
  }
  // Shared between this task and the dialog's callback, so the channel lasts until both have let
  // go of it.
  auto shot = std::make_shared<OneShot>(co_await asio::this_coro::executor);
  services->pick_folder(c.window, text_of("app.pickFolder"), std::move(start), [shot](std::optional<std::string> chosen) {
    shot->channel.try_send(std::error_code{}, std::move(chosen));
  });
  auto [ec, chosen] = co_await shot->channel.async_receive(runtime::as_tuple(asio::use_awaitable));
  // A closed dialog and a failed receive both answer null, so the page sees "nothing chosen" and
  // no error.
  if (ec || !chosen) co_return json::Value(nullptr);
  co_return json::Value(text::decode_lossy(*chosen));
}

asio::awaitable<CommandResult> create_category_folders(CommandCall c) {
  auto found = need<settings::SettingsStore>(c);
  if (!found) co_return Err{std::move(found).error()};
  const std::shared_ptr<settings::SettingsStore> store = std::move(found).value();
  const std::string configured(text::trim(store->get().download_dir));
  // A relative folder would land under the program's working folder.
  if (!configured.empty() && configured.front() != '/') co_return Err{text_of("dir.notAbsolute")};
  // A setting that is empty or only white space selects the default download folder.
  const fs::path base = configured.empty() ? main::download_dir() : fs::path(configured);
  // The first failure ends the loop and leaves the folders already made. Running the command again
  // is harmless, because create_directories accepts a folder that exists.
  for (const auto& category : settings::kCategories) {
    const fs::path dir = settings::category_dir(base, category.key);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) co_return Err{i18n::translate_args("app.foldersFailed", {{"e", ec.message()}})};
  }
  co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> shutdown_pc(CommandCall c) {
  const auto limit = options_of(c).shutdown_limit;
  // Each element reaches the program as one argument, so the translated message needs no quoting
  // for its spaces.
  std::vector<std::string> argv{std::string("shutdown"), std::string("-h"), std::string("+1"),
                                text_of("app.shutdownMessage")};
  auto ran = co_await run_bounded(std::move(argv), limit);
  // This covers a program that could not be run to its end; one that ran and refused is handled
  // below by its exit status.
  if (!ran) co_return Err{std::move(ran).error()};
  if (!ran->success()) {
    // A refusal is no success: its first line on standard error says why.
    std::string line = ran->err.substr(0, ran->err.find('\n'));
    line = std::string(text::trim(text::decode_lossy(line)));
    // A silent failure still needs a reason: a non-zero signal number is reported first, otherwise
    // the exit code, so a quiet exit with 1 yields app.shutdownExit with "1".
    if (line.empty())
      line = ran->signal ? i18n::translate_args("app.shutdownSignal", {{"n", std::to_string(ran->signal)}})
                         : i18n::translate_args("app.shutdownExit", {{"code", std::to_string(ran->exit_code)}});
    co_return Err{line};
  }
  co_return json::Value(nullptr);
}

}  // namespace

void add_folder_commands(shell::CommandTable& table) {
  table.add_task("pick_folder", pick_folder);
  table.add_task("create_category_folders", create_category_folders);
  table.add_task("shutdown_pc", shutdown_pc);
}

}  // namespace ondrix::commands
