/*
 * Chooses the folder for a download from the extension of its name. target_dir() settles the base
 * folder and, with category folders on, asks category_of() for a key and category_dir() for the
 * folder. Folder names are translated, so category_dir() looks for one that exists under any of
 * the languages before it names a new one. No folder is created here.
 */
#include "apps/desktop/settings/categories.hpp"

#include <system_error>

#include "base/text.hpp"
#include "engine/i18n.hpp"

namespace ondrix::settings {
namespace {

// Compares whole words, so "gz" does not match "tgz". An empty word could match an empty list,
// which is why callers rule it out first.
bool list_holds(std::string_view list, std::string_view word) {
  while (true) {
    std::size_t space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) return false;
    list.remove_prefix(space + 1);
  }
}

}  // namespace

std::string file_extension(std::string_view name) {
  // The query goes first, since it may hold slashes and dots itself: "a/Film.MP4?x=b.c" gives
  // "mp4". A name such as ".profile" has no extension.
  name = name.substr(0, name.find_first_of("?#"));
  if (std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

bool extension_listed(std::string_view list, std::string_view name) {
  std::string ext = file_extension(name);
  return !ext.empty() && list_holds(list, ext);
}

std::optional<std::string_view> category_of(std::string_view name) {
  std::string ext = file_extension(name);
  if (ext.empty()) return std::nullopt;
  // The first match wins if two categories list the same extension.
  for (const Category& c : kCategories)
    if (list_holds(c.extensions, ext)) return c.key;
  return std::nullopt;
}

std::filesystem::path target_dir(const Settings& s, const std::filesystem::path& default_base,
                                 std::string_view file_name) {
  std::string_view configured = text::trim(s.download_dir);
  std::filesystem::path base = configured.empty() ? default_base : std::filesystem::path(configured);
  if (s.category_folders) {
    if (auto key = category_of(file_name)) return category_dir(base, *key);
  }
  return base;
}

std::filesystem::path category_dir(const std::filesystem::path& base, std::string_view key) {
  const std::string current = i18n::current_language();
  // The current language goes first, so its folder wins where several exist.
  if (auto found = existing_dir(base, key, current)) return *found;
  for (std::string_view code : i18n::kLanguages) {
    if (code == current) continue;
    if (auto found = existing_dir(base, key, code)) return *found;
  }
  return base / i18n::translate(current, key);
}

std::optional<std::filesystem::path> existing_dir(const std::filesystem::path& base,
                                                  std::string_view key, std::string_view language) {
  std::filesystem::path candidate = base / i18n::translate(language, key);
  std::error_code ec;
  // status() follows links: a link counts when what it finally names is a directory.
  if (std::filesystem::is_directory(std::filesystem::status(candidate, ec)) && !ec) return candidate;
  return std::nullopt;
}

}  // namespace ondrix::settings
