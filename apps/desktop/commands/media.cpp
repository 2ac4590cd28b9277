// Media commands: what an HLS address holds, which qualities a video page offers, the
// videos of a playlist page with a proposed folder, and a short name made from a title.
#include <filesystem>
#include <string>
#include <utility>

#include "apps/desktop/settings/categories.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/text.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "media/hls_download.hpp"
#include "media/names.hpp"
#include "media/ytdlp.hpp"
#include "media/ytdlp_records.hpp"

namespace ondrix::commands {

namespace fs = std::filesystem;
using shell::CommandCall;
using shell::CommandResult;

namespace {

std::string text_of(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

// The arguments the three page commands share, read before anything waits.
struct PageCall {
  std::shared_ptr<manager::Manager> manager;
  std::string url;
  manager::HeaderPairs headers;
};

// An ordinary function, because ONDRIX_NEED returns from its enclosing function and the callers
// are coroutines. It only unpacks; each caller still has to run check_url on the address.
Result<PageCall, std::string> read_page_call(const CommandCall& c) {
  ONDRIX_NEED(manager, manager::Manager, c);
  Args a(c);
  ONDRIX_ARG(url, a.text("url"));
  ONDRIX_ARG(headers, a.headers("headers"));
  return PageCall{std::move(manager), std::move(url), std::move(headers)};
}

asio::awaitable<CommandResult> inspect_media(CommandCall c) {
  // This local holds the shared manager, so the client used below stays valid while the coroutine
  // is suspended.
  auto call = read_page_call(c);
  if (!call) co_return Err{std::move(call).error()};
  // Refuses a bad address before any network work begins.
  auto url = main::check_url(call->url);
  if (!url) co_return Err{std::move(url).error()};
  // inspect takes the headers as a map, so the pairs are converted here; the other two commands
  // pass the pairs unchanged.
  auto summary = co_await hls_download::inspect(call->manager->client(), *url, manager::header_map(call->headers));
  if (!summary) co_return Err{summary.error().text()};
  co_return hls_download::to_value(*summary);
}

asio::awaitable<CommandResult> extract_page(CommandCall c) {
  auto call = read_page_call(c);
  if (!call) co_return Err{std::move(call).error()};
  auto url = main::check_url(call->url);
  if (!url) co_return Err{std::move(url).error()};
  // Has to come before the probe, which runs the program this step yields. A failed installation
  // ends the command with its own text.
  auto program = co_await ytdlp::ensure_installed(call->manager->client(), call->manager->config().tools_dir);
  if (!program) co_return Err{program.error().text()};
  auto page = co_await ytdlp::probe(*program, *url, call->headers);
  if (!page) {
    // The page recognises this word and offers the whole playlist instead.
    if (page.error().kind() == ytdlp::Error::Kind::Playlist) co_return Err{std::string("playlist")};
    co_return Err{page.error().text()};
  }
  co_return page->to_value();
}

asio::awaitable<CommandResult> extract_playlist(CommandCall c) {
  auto call = read_page_call(c);
  if (!call) co_return Err{std::move(call).error()};
  // Fetched before the first wait, so missing settings are reported without installing or running
  // anything.
  auto store = need<settings::SettingsStore>(c);
  if (!store) co_return Err{std::move(store).error()};
  auto url = main::check_url(call->url);
  if (!url) co_return Err{std::move(url).error()};
  auto program = co_await ytdlp::ensure_installed(call->manager->client(), call->manager->config().tools_dir);
  if (!program) co_return Err{program.error().text()};
  // The flag makes yt-dlp list the entries without resolving each video, so a long playlist does
  // not cost one lookup per item.
  auto out = co_await ytdlp::run(*program, *url, call->headers, "--flat-playlist");
  if (!out) co_return Err{out.error().text()};
  // Three different refusals follow: output that cannot be read, a page whose type is absent or
  // not "playlist" (a "video", say), and a playlist with no usable items.
  auto list = ytdlp::read_flat_list(*out);
  if (!list) co_return Err{i18n::translate_args("yt.unreadable", {{"e", list.error()}})};
  if (!list->type || *list->type != "playlist") co_return Err{text_of("yt.notPlaylist")};
  // Moves only the entries out of the record; its title is still needed below.
  auto items = ytdlp::playlist_items(std::move(list->entries));
  if (items.empty()) co_return Err{text_of("yt.emptyPlaylist")};
  // A playlist without a title gets the default one, so the proposed folder has a name to be built
  // from.
  const std::string title = list->title.value_or(ytdlp::default_playlist_title());
  // Only proposed: the folder is created when the videos are added.
  const fs::path dir = settings::target_dir((*store)->get(), call->manager->config().default_dir, "video.mp4") /
                       files::sanitize(title);
  json::Value entries = json::Value::array();
  for (const auto& item : items) entries.push_back(item.to_value());
  json::Value reply = json::Value::object();
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry.
  reply["dir"] = text::decode_lossy(dir.native());
  reply["entries"] = std::move(entries);
  // The title goes out as it was read; only the folder name passed through sanitize.
  reply["title"] = title;
  co_return reply;
}

}  // namespace

void add_media_commands(shell::CommandTable& table) {
  // These three are registered as tasks because they suspend on network and program runs.
  // simplify_name only transforms a string, so it can answer inline.
  table.add_task("inspect_media", inspect_media);
  table.add_task("extract_page", extract_page);
  table.add_task("extract_playlist", extract_playlist);
  table.add_inline("simplify_name", [](const CommandCall& c) -> CommandResult {
    ONDRIX_ARG(title, Args(c).text("title"));
    return json::Value(names::simplify_title(title));
  });
}

}  // namespace ondrix::commands
