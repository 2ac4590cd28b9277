// Shell, file and system commands: the file manager, the default folder, the clipboard,
// the extractor's presence, the settings, the shutdown's cancel and the grab's cancel.
#include <filesystem>
#include <system_error>
#include <utility>

#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/launch.hpp"
#include "apps/desktop/commands/services.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/manager/setup.hpp"
#include "apps/desktop/browser/clipboard_state.hpp"
#include "apps/desktop/grabber/running_grab.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::commands {

namespace fs = std::filesystem;
using shell::CommandCall;
using shell::CommandResult;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

CommandResult open_with_default(const CommandCall& c, std::vector<std::string> args) {
  auto ex = executor_of(c);
  if (!ex) return Err{std::move(ex).error()};
  std::vector<std::string> argv{"xdg-open"};
  for (auto& a : args) argv.push_back(std::move(a));
  auto started = launch(*ex, std::move(argv));
  if (!started) return Err{std::move(started).error()};
  return json::Value(nullptr);
}

Result<std::pair<std::shared_ptr<manager::Manager>, fs::path>, std::string> folder_target(
    const CommandCall& c) {
  ONDRIX_NEED(manager, manager::Manager, c);
  ONDRIX_ARG(id, Args(c).id("id"));
  auto path = manager->file_path(id);
  if (!path) return Err{text_of("app.downloadNotFound")};
  return std::pair{std::move(manager), std::move(*path)};
}

asio::awaitable<CommandResult> open_folder(CommandCall c) {
  auto target = folder_target(c);
  if (!target) co_return Err{std::move(target).error()};
  const std::shared_ptr<manager::Manager> manager = target->first;
  const fs::path path = target->second;
  // The bus call blocks: on the blocking pool, never on a runtime thread. The lambda
  // refers to the frame's path (g++ 12 destroys a copy captured in a co_await twice).
  const bool shown = co_await runtime::run_blocking(
      manager->blocking_pool(), [&] { return entry_exists(path) && show_in_file_manager(path); });
  if (shown) co_return json::Value(nullptr);
  if (!path.has_parent_path() || path.parent_path() == path) co_return open_with_default(c, {});
  co_return open_with_default(c, {path.parent_path().string()});
}

}  // namespace

void add_system_commands(shell::CommandTable& table) {
  table.add_inline("open_file", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    ONDRIX_ARG(id, Args(c).id("id"));
    auto path = manager->file_path(id);
    if (!path) return Err{text_of("app.downloadNotFound")};
    // A file the scanner flagged, or is still scanning, is not opened.
    if (auto item = manager->find(id); item && item->scan) {
      if (item->scan->state == "threat") return Err{item->scan->message};
      if (item->scan->state == "running") return Err{text_of("av.running")};
    }
    if (!entry_exists(*path)) return Err{text_of("app.fileGone")};
    return open_with_default(c, {path->string()});
  });

  // A task: the file manager's answer may take up to its 5 s time limit, which would hold
  // every window on the main thread.
  table.add_task("open_folder", open_folder);

  table.add_inline("open_dir", [](const CommandCall& c) -> CommandResult {
    ONDRIX_ARG(path, Args(c).text("path"));
    std::error_code ec;
    if (!main::is_absolute_dir_text(path) || !fs::is_directory(fs::path(path), ec)) return Err{text_of("dir.notFound")};
    return open_with_default(c, {path});
  });

  table.add_inline("base_dir", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(store, settings::SettingsStore, c);
    const std::string configured(text::trim(store->get().download_dir));
    return json::Value(text::decode_lossy(configured.empty() ? main::download_dir().string() : configured));
  });

  table.add_inline("copy_text", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(watch, main::ClipboardWatch, c);
    ONDRIX_NEED(services, WindowServices, c);
    ONDRIX_ARG(text, Args(c).text("text"));
    // First, so that the clipboard watch finds the text already seen.
    watch->set_last(text);
    auto copied = services->copy_text(text);
    if (!copied) return Err{std::move(copied).error()};
    return json::Value(nullptr);
  });

  table.add_inline("ytdlp_installed", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    return json::Value(entry_exists(manager->config().tools_dir / "yt-dlp"));
  });

  table.add_inline("get_settings", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(store, settings::SettingsStore, c);
    return store->get().to_value();
  });

  table.add_inline("cancel_shutdown", [](const CommandCall& c) -> CommandResult {
    auto ex = executor_of(c);
    if (!ex) return Err{std::move(ex).error()};
    // Its outcome is not looked at: with no shutdown scheduled there is nothing to cancel.
    (void)run_bounded_blocking(*ex, {"shutdown", "-c"}, options_of(c).shutdown_limit);
    return json::Value(nullptr);
  });

  table.add_inline("grab_cancel", call_on<main::Grab, &main::Grab::cancel>);
}

}  // namespace ondrix::commands
