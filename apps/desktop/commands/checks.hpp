// The checks that every road into the download list applies to what it is given: a
// download address, a destination folder, and the kind an address implies.
//
// Errors are catalogue texts in the current language, ready to show. Any thread;
// check_dir() touches the file system (it creates the folder).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/manager/item.hpp"
#include "base/result.hpp"

namespace ondrix::main {

// The address trimmed of Unicode white space, when its text before the first "://" is
// "http" or "https" (ASCII case ignored) and something follows it; its letter case is
// kept. Else the text of url.invalidScheme.
Result<std::string, std::string> check_url(std::string_view text);

// The folder trimmed of white space, when it is absolute (begins with "/"), created with
// its missing parents. Else dir.notAbsolute, or dir.inaccessible with the system's text
// (or "the name is not valid UTF-8", before anything is created).
Result<std::filesystem::path, std::string> check_dir(std::string_view text);

// hls when the address, cut at its first "?" or "#", ends with ".m3u8" or ".m3u" (ASCII
// case ignored); file otherwise.
manager::ItemKind kind_from_url(std::string_view text);

// Absolute in this system's sense: the text begins with "/".
bool is_absolute_dir_text(std::string_view text);

}  // namespace ondrix::main
