/*
 * Adds downloads to the manager's list and exposes the list and its queue as commands. Input goes
 * through check_url and check_dir first, then into a manager::NewDownload that Manager::add takes
 * over. A single add fails on the first bad value, while a playlist add skips bad addresses and
 * fails only when none is left. The command handlers unpack arguments, call these functions or the
 * manager directly, and turn the outcome into JSON.
 */
#include "apps/desktop/commands/list.hpp"

#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "engine/i18n.hpp"

namespace ondrix::main {

Result<std::uint64_t, std::string> add_download(manager::Manager& manager, AddRequest request) {
  // The address is checked before the folder because check_dir creates directories: a bad main
  // address leaves the disk untouched.
  auto url = check_url(request.url);
  if (!url) return Err{std::move(url).error()};
  auto dir = check_dir(request.dir);
  if (!dir) return Err{std::move(dir).error()};
  // An explicit kind wins over the guess, so an ".m3u8" address sent with kind File is added as
  // File.
  const manager::ItemKind kind = request.kind ? *request.kind : kind_from_url(request.url);
  std::optional<std::string> audio;
  if (request.audio_url) {
    auto checked = check_url(*request.audio_url);
    if (!checked) return Err{std::move(checked).error()};  // the folder made above stays
    audio = std::move(checked).value();
  }
  manager::NewDownload d;
  d.url = std::move(url).value();
  d.dir = std::move(dir).value();
  d.filename = std::move(request.filename);
  d.headers = std::move(request.headers);
  d.audio_url = std::move(audio);
  d.auto_dir = request.auto_dir;
  d.kind = kind;
  d.connections = request.connections;
  return manager.add(std::move(d), request.queue);
}

// Fails as a whole on the first malformed entry, so a caller never gets part of a list. An empty
// array is valid here and gives an empty vector, which add_playlist_items later refuses.
Result<std::vector<PlaylistItem>, std::string> read_playlist_items(const json::Value& v) {
  if (!v.is_array()) return Err{"invalid type: " + commands::describe(v) + ", expected a sequence"};
  std::vector<PlaylistItem> out;
  for (const auto& entry : v) {
    PlaylistItem item;
    if (entry.is_object()) {
      // Both keys are verified before the reads below index them. With {"url": "u"} the loop
      // passes "url" and then reports the missing field `name`.
      for (const char* key : {"url", "name"}) {
        auto it = entry.find(key);
        if (it == entry.end()) return Err{std::string("missing field `") + key + "`"};
        if (!it->is_string()) return Err{"invalid type: " + commands::describe(*it) + ", expected a string"};
      }
      item.url = entry["url"].get<std::string>();
      item.name = entry["name"].get<std::string>();
    } else if (entry.is_array()) {
      // The length test comes first so that indexes 0 and 1 exist: ["u"] is refused with "invalid
      // length 1".
      if (entry.size() != 2)
        return Err{"invalid length " + std::to_string(entry.size()) + ", expected struct PlaylistItem with 2 elements"};
      for (const auto& part : entry)
        if (!part.is_string()) return Err{"invalid type: " + commands::describe(part) + ", expected a string"};
      // In array form position decides: the address is first, the name second.
      item.url = entry[0].get<std::string>();
      item.name = entry[1].get<std::string>();
    } else {
      return Err{"invalid type: " + commands::describe(entry) + ", expected struct PlaylistItem"};
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::uint64_t, std::string> add_playlist_items(manager::Manager& manager, std::uint8_t connections,
                                                      const std::vector<PlaylistItem>& items,
                                                      const std::string& quality, const std::string& dir,
                                                      const manager::HeaderPairs& headers) {
  // One check serves the whole playlist, and a refused folder stops it before any item is added.
  auto folder = check_dir(dir);
  if (!folder) return Err{std::move(folder).error()};
  std::uint64_t added = 0;
  for (const auto& entry : items) {
    auto url = check_url(entry.url);
    if (!url) continue;
    manager::NewDownload d;
    d.url = std::move(url).value();
    // Folder, headers and quality are copied for each item, since every download owns its data and
    // the next round needs the originals.
    d.dir = *folder;
    d.filename = entry.name;
    d.headers = headers;
    d.quality = quality;
    d.auto_dir = false;
    d.kind = manager::ItemKind::Page;
    d.connections = connections;
    // The flag marks the item as queued, in the same position where add_download passes
    // request.queue.
    manager.add(std::move(d), true);
    ++added;
  }
  // When every entry was skipped, or there were none, the queue is left as it was; the folder made
  // above remains.
  if (added == 0) return Err{i18n::translate(i18n::current_language(), "app.noVideoSelected")};
  // Called once after the loop, when all the items are already in the list.
  manager.start_queue();
  return added;
}

}  // namespace ondrix::main

namespace ondrix::commands {

using shell::CommandCall;
using shell::CommandResult;

void add_list_commands(shell::CommandTable& table) {
  // All arguments are read before add_download runs, because that call may create a folder.
  table.add_inline("add", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    Args a(c);
    main::AddRequest r;
    ONDRIX_ARG(url, a.text("url"));
    ONDRIX_ARG(dir, a.text("dir"));
    ONDRIX_ARG(connections, a.connections("connections"));
    ONDRIX_ARG(headers, a.headers("headers"));
    ONDRIX_ARG(filename, a.optional_text("filename"));
    ONDRIX_ARG(queue, a.flag("queue"));
    ONDRIX_ARG(kind, a.kind("kind"));
    ONDRIX_ARG(audio_url, a.optional_text("audioUrl"));
    ONDRIX_ARG(auto_dir, a.optional_flag("autoDir"));
    r.url = std::move(url);
    r.dir = std::move(dir);
    r.connections = connections;
    r.headers = std::move(headers);
    r.filename = std::move(filename);
    r.queue = queue;
    r.kind = kind;
    r.audio_url = std::move(audio_url);
    // A missing autoDir counts as false.
    r.auto_dir = auto_dir.value_or(false);
    auto id = main::add_download(*manager, std::move(r));
    if (!id) return Err{std::move(id).error()};
    return json::Value(*id);
  });

  table.add_inline("add_playlist", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    ONDRIX_NEED(store, settings::SettingsStore, c);
    Args a(c);
    ONDRIX_ARG(items, a.record("items", main::read_playlist_items));
    ONDRIX_ARG(quality, a.text("quality"));
    ONDRIX_ARG(dir, a.text("dir"));
    ONDRIX_ARG(headers, a.headers("headers"));
    // The number of connections comes from the saved settings, not from the caller, unlike in
    // "add".
    auto added = main::add_playlist_items(*manager, store->get().connections, items, quality, dir, headers);
    if (!added) return Err{std::move(added).error()};
    return json::Value(*added);
  });

  table.add_inline("list", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    // The manager's serialised text is parsed back into a value, because a command answers with
    // JSON and not with a string. A parse failure becomes the command's error.
    auto parsed = json::parse_strict(manager::serialize_list(manager->list(), false));
    if (!parsed) return Err{std::move(parsed).error()};
    return std::move(parsed).value();
  });

  table.add_inline("queue_running", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    return json::Value(manager->queue_on());
  });

  table.add_inline("pause", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    ONDRIX_ARG(ids, Args(c).ids("ids"));
    for (const auto id : ids) {
      manager->pause(id);
      // Runs after pause(id) and moves an item that is Queued to Paused; any other status is left
      // alone by this step.
      manager->update(id, [](manager::Item& item) {
        if (item.status == manager::ItemStatus::Queued) item.status = manager::ItemStatus::Paused;
      });
    }
    return json::Value(nullptr);
  });

  table.add_inline("resume", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    ONDRIX_ARG(ids, Args(c).ids("ids"));
    for (const auto id : ids) manager->start(id, false);
    return json::Value(nullptr);
  });

  table.add_inline("enqueue", [](const CommandCall& c) -> CommandResult {
    ONDRIX_NEED(manager, manager::Manager, c);
    ONDRIX_ARG(ids, Args(c).ids("ids"));
    for (const auto id : ids) {
      // Only Paused and Error items go back to Queued, so an id in another state may be in the
      // list without being changed.
      manager->update(id, [](manager::Item& item) {
        if (item.status == manager::ItemStatus::Paused || item.status == manager::ItemStatus::Error)
          item.status = manager::ItemStatus::Queued;
      });
    }
    // Once, after every id has been marked, so the queue advances with the full set in view.
    manager->advance_queue();
    return json::Value(nullptr);
  });

  // These three need no arguments, so call_on supplies the lookup, the refusal and the null
  // answer. Note that "pause_all" runs stop_all, not stop_queue.
  table.add_inline("start_queue", call_on<manager::Manager, &manager::Manager::start_queue>);
  table.add_inline("stop_queue", call_on<manager::Manager, &manager::Manager::stop_queue>);
  table.add_inline("pause_all", call_on<manager::Manager, &manager::Manager::stop_all>);
}

}  // namespace ondrix::commands
