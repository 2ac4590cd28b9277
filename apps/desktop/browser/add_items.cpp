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

// Where `dir` lies below `root`: nothing when it does not; "." when it is `root`.
std::optional<fs::path> below(const fs::path& dir, const fs::path& root) {
  fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

bool has_hidden_part(const fs::path& rel) {
  for (const fs::path& part : rel) {
    if (part != "." && part.native().starts_with('.')) return true;
  }
  return false;
}

json::Value failure(std::string_view key) {
  json::Value reply = json::Value::object();
  reply["error"] = i18n::translate(i18n::current_language(), key);
  reply["ok"] = false;
  return reply;
}

}  // namespace

void FolderPolicy::allow_chosen(const fs::path& dir) {
  if (has_control_character(dir.native())) return;
  const auto r = resolved(dir);
  if (!r) return;
  std::lock_guard lock(mutex_);
  chosen_.push_back(*r);
}

Result<fs::path, FolderPolicy::Refusal> FolderPolicy::allowed(const fs::path& dir,
                                                             const std::vector<fs::path>& roots) const {
  if (has_control_character(dir.native())) return Err{Refusal::control_character};
  const auto target = resolved(dir);
  if (!target) return Err{Refusal::outside};
  std::vector<fs::path> all;
  for (const fs::path& root : roots) {
    // Resolved now, as the target is: a root reached through a link counts as where it leads.
    if (auto r = resolved(root)) all.push_back(std::move(*r));
  }
  {
    std::lock_guard lock(mutex_);
    all.insert(all.end(), chosen_.begin(), chosen_.end());
  }
  Refusal refusal = Refusal::outside;
  for (const fs::path& root : all) {
    const auto rel = below(*target, root);
    if (!rel) continue;
    if (!has_hidden_part(*rel)) return *target;
    refusal = Refusal::hidden;
  }
  return Err{refusal};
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
  if (request.items.size() > kMaxAddItems) {
    json::Value reply = json::Value::object();
    reply["error"] =
        i18n::render(std::move(i18n::Message{"ipc.tooManyItems", {}}.number("max", kMaxAddItems)));
    reply["ok"] = false;
    return reply;
  }
  const settings::Settings s = target.settings->get();
  const std::string asked(request.dir ? text::trim(*request.dir) : std::string_view());
  // The folder the socket's request named, as the policy resolved it.
  std::optional<fs::path> allowed_dir;
  if (target.folders) {
    // A basket's send builds its file names from stored names: judged here, where they
    // become paths.
    for (const AddItem& item : request.items) {
      if (item.filename && has_control_character(*item.filename)) return failure("ipc.controlCharacter");
    }
    if (!asked.empty()) {
      const std::string configured(text::trim(s.download_dir));
      const fs::path root = configured.empty() ? target.default_dir : fs::path(configured);
      auto judged = target.folders->allowed(asked, {root});
      if (!judged) {
        switch (judged.error()) {
          case FolderPolicy::Refusal::control_character: return failure("ipc.controlCharacter");
          case FolderPolicy::Refusal::hidden: return failure("ipc.hiddenFolder");
          case FolderPolicy::Refusal::outside: return failure("ipc.folderRefused");
        }
      }
      allowed_dir = std::move(judged).value();
    }
  }
  std::vector<manager::NewDownload> downloads;
  for (const AddItem& item : request.items) {
    if (!is_web_address(item.url)) continue;
    fs::path dir;
    bool auto_dir = s.category_folders;
    const std::string configured(text::trim(s.download_dir));
    if (allowed_dir) {
      dir = *allowed_dir;
      auto_dir = false;
    } else if (!asked.empty()) {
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
    // The judged folder must still be itself once made: a link put in its way since (or a
    // dangling one it was judged through) would lead the download elsewhere.
    if (allowed_dir && fs::canonical(dir, ec) != dir) continue;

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
    downloads.push_back(std::move(d));
  }
  // One change of the list for the whole batch; what does not run at once waits its turn.
  const std::vector<std::uint64_t> ids =
      target.manager->add_all(std::move(downloads), request.queue);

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
