/*
 * Finds supported browsers by their executables, and the unpacked extension's folder from the
 * place of the running program. A fixed table feeds the lookups: find_browser tests one row
 * against a PATH value, installed_browsers keeps the rows that pass, and extension_info joins that
 * list with the folder and the last_seen value. The overloads without those arguments gather them
 * from the process (PATH, /proc/self/exe, ipc::LAST_SEEN) and hand them on.
 */
#include "apps/desktop/browser/extension.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "apps/desktop/ipc/ipc.hpp"
#include "engine/i18n.hpp"

namespace ondrix::extension {
namespace fs = std::filesystem;

namespace {

// Built on the first call and kept until exit, so the span and the row pointers handed out stay
// valid.
const std::array<Browser, 4>& table() {
  static const std::array<Browser, 4> rows{{
      {"chrome", "Google Chrome", {"google-chrome-stable", "google-chrome"}, "chrome://extensions", false},
      {"edge", "Microsoft Edge", {"microsoft-edge-stable", "microsoft-edge"}, "edge://extensions", true},
      {"brave", "Brave", {"brave-browser-stable", "brave-browser"}, "brave://extensions", false},
      {"opera", "Opera", {"opera"}, "opera://extensions", false},
  }};
  return rows;
}

// stat follows links, so a link to a program counts. The regular-file test is needed because a
// folder can carry the execute permission too.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::span<const Browser> browsers() { return table(); }

const Browser* find_row(std::string_view id) {
  for (const Browser& row : table()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Names are the outer loop, so their order beats the order of folders: with "/a:/b", google-chrome
// in /a and google-chrome-stable in /b, the answer is /b/google-chrome-stable.
std::optional<fs::path> find_browser(const Browser& row, std::string_view search_path) {
  for (std::string_view name : row.executables) {
    std::string_view rest = search_path;
    for (;;) {
      const auto colon = rest.find(':');
      // For the last piece `colon` is npos and substr takes all that is left; an empty piece makes
      // an empty path, which is not absolute.
      const fs::path folder(std::string(rest.substr(0, colon)));
      // A relative PATH entry would make the answer depend on the current folder.
      if (folder.is_absolute()) {
        fs::path candidate = folder / std::string(name);
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_browser(const Browser& row) {
  const char* path = std::getenv("PATH");
  // A string_view must not be built from a null pointer, so an unset PATH becomes an empty one and
  // finds nothing.
  return find_browser(row, path ? std::string_view(path) : std::string_view());
}

json::Value installed_browsers(std::string_view search_path) {
  json::Value list = json::Value::array();
  for (const Browser& row : table()) {
    if (!find_browser(row, search_path)) continue;
    json::Value entry = json::Value::object();
    entry["id"] = row.id;
    entry["name"] = row.name;
    entry["store"] = !row.manual;
    list.push_back(std::move(entry));
  }
  return list;
}

fs::path resource_dir_for(const fs::path& program) {
  const fs::path folder = program.parent_path();
  // /usr/bin/app gives /usr/share/ondrix, while /opt/app/app gives /opt/app.
  if (folder.filename() == "bin") return folder.parent_path() / "share" / "ondrix";
  return folder;
}

Result<fs::path, std::string> resource_dir() {
  std::error_code ec;
  // The link names the executable itself, so starting the program through a symbolic link
  // elsewhere does not change the folder.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  return resource_dir_for(program);
}

Result<fs::path, std::string> extension_dir(const fs::path& resource) {
  fs::path candidate = resource / "extension";
  std::error_code ec;
  // With `ec` passed, a missing or unreadable folder gives false here instead of an exception.
  if (fs::is_regular_file(candidate / "manifest.json", ec)) return candidate;
  return Err{i18n::translate(i18n::current_language(), "ext.folderMissing")};
}

Result<fs::path, std::string> extension_dir() {
  auto resource = resource_dir();
  if (!resource) return Err{resource.error()};
  return extension_dir(*resource);
}

json::Value extension_info(std::string_view search_path, const Result<fs::path, std::string>& folder,
                           std::uint64_t last_seen) {
  json::Value reply = json::Value::object();
  reply["browsers"] = installed_browsers(search_path);
  reply["folder"] = folder ? json::Value(folder->string()) : json::Value(nullptr);
  reply["seen"] = last_seen == 0 ? json::Value(nullptr) : json::Value(last_seen);
  return reply;
}

json::Value extension_info() {
  const char* path = std::getenv("PATH");
  return extension_info(path ? std::string_view(path) : std::string_view(), extension_dir(),
                        ipc::LAST_SEEN.load());
}

}  // namespace ondrix::extension
