// The browsers the program offers its browser extension to, which of them are
// installed, where the unpacked copy of the extension lies, and the options page's
// summary of all that (`extension_info`).
//
// Browsers are found on PATH by the executable names of their row, in order. The
// resource folder is <prefix>/share/ondrix when the program runs from <prefix>/bin,
// else the program's own folder; the extension lies in its "extension" folder.
//
// Threads: everything here may be called from any thread; the table is constant.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::extension {

struct Browser {
  std::string_view id;               // what the page sends back to install_extension
  std::string_view name;             // display name
  std::vector<std::string_view> executables;  // looked up on PATH, first found wins
  std::string_view extensions_page;  // the browser's own page for extensions
  bool manual = false;               // installed by hand from extensions_page, not from a store
};

// The four rows in reply order: chrome, edge, brave, opera.
std::span<const Browser> browsers();
// The row of `id` (exact); null when there is none.
const Browser* find_row(std::string_view id);

// The full path of the row's executable: the first of its names found as an executable
// regular file in a folder of `search_path` (a PATH value; empty pieces and relative
// folders are skipped). Nothing when none is found.
std::optional<std::filesystem::path> find_browser(const Browser& row, std::string_view search_path);
// The same over the process's PATH.
std::optional<std::filesystem::path> find_browser(const Browser& row);

// {"id","name","store"} of each installed row, in table order.
json::Value installed_browsers(std::string_view search_path);

// The resource folder for a program at `program`: <prefix>/share/ondrix beside a
// <prefix>/bin, else the program's folder.
std::filesystem::path resource_dir_for(const std::filesystem::path& program);
// The same for the running program; the error is the system's text.
Result<std::filesystem::path, std::string> resource_dir();

// <resource>/extension when it holds manifest.json, else the text of "ext.folderMissing"
// in the current language.
Result<std::filesystem::path, std::string> extension_dir(const std::filesystem::path& resource);
Result<std::filesystem::path, std::string> extension_dir();

// The reply of extension_info: "browsers" (installed rows), "folder" (the unpacked
// extension, null when missing), "seen" (ipc::LAST_SEEN, null while 0); keys sorted.
json::Value extension_info(std::string_view search_path, const Result<std::filesystem::path, std::string>& folder,
                           std::uint64_t last_seen);
// The same over PATH, the running program's folder and ipc::LAST_SEEN.
json::Value extension_info();

}  // namespace ondrix::extension
