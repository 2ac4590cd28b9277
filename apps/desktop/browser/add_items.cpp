#include "apps/desktop/browser/add_items.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "apps/desktop/requests/headers.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"

namespace ondrix::ipc {
namespace fs = std::filesystem;

namespace {

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The folder with its links followed and "." and ".." taken away; a part that does not
// exist yet is taken as written.
std::optional<fs::path> resolved(const fs::path& dir) {
  if (!dir.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  out = out.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();  // "a/b/" is "a/b"
  return out;
}

bool within(const fs::path& dir, const fs::path& root) {
  const fs::path rel = dir.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

void FolderPolicy::allow_chosen(fs::path dir) {
  std::lock_guard lock(mutex_);
  chosen_.push_back(std::move(dir));
}

bool FolderPolicy::allows(const fs::path& dir, const std::vector<fs::path>& roots) const {
  const auto target = resolved(dir);
  if (!target) return false;
  std::vector<fs::path> all = roots;
  {
    std::lock_guard lock(mutex_);
    all.insert(all.end(), chosen_.begin(), chosen_.end());
  }
  for (const fs::path& root : all) {
    // Resolved now, as the target is: a root reached through a link counts as where it leads.
    if (const auto r = resolved(root); r && within(*target, *r)) return true;
  }
  return false;
}

manager::ItemKind item_kind(const std::optional<std::string>& kind, std::string_view url) {
  if (kind == "file") return manager::ItemKind::File;
  if (kind == "split") return manager::ItemKind::Split;
  if (kind == "hls") return manager::ItemKind::Hls;
  if (kind == "page") return manager::ItemKind::Page;
  const std::string path = text::ascii_lower(url.substr(0, url.find_first_of("?#")));
  return path.ends_with(".m3u8") ? manager::ItemKind::Hls : manager::ItemKind::File;
}

json::Value add_items(const AddTarget& target, const AddRequest& request) {
  const settings::Settings s = target.settings->get();
  if (target.folders && request.dir && !text::trim(*request.dir).empty()) {
    const std::string configured(text::trim(s.download_dir));
    const fs::path root = configured.empty() ? target.default_dir : fs::path(configured);
    if (!target.folders->allows(std::string(text::trim(*request.dir)), {root})) {
      json::Value refused = json::Value::object();
      refused["error"] = i18n::translate(i18n::current_language(), "ipc.folderRefused");
      refused["ok"] = false;
      return refused;
    }
  }
  std::vector<std::uint64_t> ids;
  for (const AddItem& item : request.items) {
    if (!is_web_address(item.url)) continue;
    fs::path dir;
    bool auto_dir = s.category_folders;
    const std::string asked(request.dir ? text::trim(*request.dir) : std::string_view());
    const std::string configured(text::trim(s.download_dir));
    if (!asked.empty()) {
      dir = asked;
      auto_dir = false;
    } else if (!configured.empty()) {
      dir = configured;
    } else {
      dir = target.default_dir;
    }
    // A name that is not UTF-8 would not survive the list's save.
    if (!text::is_valid_utf8(dir.native())) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) continue;

    manager::NewDownload d;
    d.url = item.url;
    d.dir = dir;
    d.filename = item.filename;
    d.headers = safe_headers(item.headers);
    d.audio_url = item.audio_url;
    d.quality = item.quality;
    d.auto_dir = auto_dir;
    d.kind = item_kind(item.kind, item.url);
    d.connections = s.connections;
    ids.push_back(target.manager->add(std::move(d), request.queue));
  }

  json::Value reply = json::Value::object();
  if (ids.empty()) {
    reply["error"] = i18n::translate(i18n::current_language(), "ipc.noValidUrl");
    reply["ok"] = false;
    return reply;
  }
  if (request.queue) {
    target.manager->start_queue();  // queue on, list changed, queued items started up to the limit
  } else if (ids.size() == 1 && target.open_progress_window) {
    target.open_progress_window(ids.front());
  }
  reply["count"] = ids.size();
  reply["ok"] = true;
  return reply;
}

}  // namespace ondrix::ipc
