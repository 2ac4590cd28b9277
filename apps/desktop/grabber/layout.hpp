// The saved-site layout: where each address of a saved site lands under the target
// folder, mirroring the site's paths, and the write of one file there.
//
// Every component below the root goes through files::sanitize, so it is one non-empty,
// Windows-safe name, never "." or "..": no address, however crafted (%2e%2e, "..",
// backslashes, device names, a query holding "/"), leaves the site folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "url/url.hpp"

namespace ondrix::grabber {

// root / site folder / kept folder segments / name. Pure; `page` adds ".html" to a
// name that has no ".htm"/".html" ending.
std::filesystem::path local_path(const std::filesystem::path& root, const url::Url& address, bool page);

// The site folder alone (the first component local_path adds below the root).
std::string site_folder(const url::Url& address);

// Creates the missing parent folders and writes `bytes` to `path`, replacing a file of
// that name; false on any failure (not reported further). Blocking.
bool save_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ondrix::grabber
