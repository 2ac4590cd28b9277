/*
 * Vets the text behind a download before anything is added to the list. check_url and check_dir
 * trim their input and return either the cleaned value or a translated message; check_dir goes to
 * the disk only after its text tests pass. kind_from_url merely classifies an address and cannot
 * fail.
 */
#include "apps/desktop/commands/checks.hpp"

#include <system_error>

#include "base/text.hpp"
#include "engine/i18n.hpp"

namespace ondrix::main {

namespace fs = std::filesystem;

namespace {

std::string text_of(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

}  // namespace

Result<std::string, std::string> check_url(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const auto marker = trimmed.find("://");
  if (marker == std::string_view::npos || marker + 3 >= trimmed.size()) return Err{text_of("url.invalidScheme")};
  const std::string scheme = text::ascii_lower(trimmed.substr(0, marker));
  if (scheme != "http" && scheme != "https") return Err{text_of("url.invalidScheme")};
  return std::string(trimmed);
}

bool is_absolute_dir_text(std::string_view text) { return !text.empty() && text.front() == '/'; }

Result<fs::path, std::string> check_dir(std::string_view text) {
  const std::string trimmed(text::trim(text));
  if (!is_absolute_dir_text(trimmed)) return Err{text_of("dir.notAbsolute")};
  // The list stores folders as text: such a name would not survive a restart.
  if (!text::is_valid_utf8(trimmed))
    return Err{i18n::translate_args("dir.inaccessible", {{"e", text_of("dir.notUtf8")}})};
  const fs::path dir(trimmed);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The last !ec reads what is_directory just wrote: a failed query keeps its own error, and only
  // a plain "no" becomes not_a_directory.
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return Err{i18n::translate_args("dir.inaccessible", {{"e", ec.message()}})};
  return dir;
}

manager::ItemKind kind_from_url(std::string_view text) {
  // Without "?" or "#" the search gives npos and substr keeps the whole text; "/b.M3U8?x=1" is
  // compared as "/b.m3u8".
  const std::string path = text::ascii_lower(text.substr(0, text.find_first_of("?#")));
  const auto ends_with = [&](std::string_view s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  return ends_with(".m3u8") || ends_with(".m3u") ? manager::ItemKind::Hls : manager::ItemKind::File;
}

}  // namespace ondrix::main
