// File categories: the fixed table that files downloads by extension, the extension of a
// name or address, the test against a space-separated extension list, and the target
// folder of a download with per-category folders named in the interface language.
//
// Category folders carry translated names and the language may change at any time, so a
// category folder already created under any catalogue language is found before a new
// name is made up; switching the language does not scatter a category over folders.
//
// Nothing here creates a folder or fails: callers create what they need. Any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/settings/settings.hpp"

namespace ondrix::settings {

struct Category {
  std::string_view key;         // message key; its text is the folder name
  std::string_view extensions;  // lower case, single spaces
};

// Searched in this order; no extension occurs in two rows.
inline constexpr std::array<Category, 6> kCategories = {{
    {"folder.compressed", "zip rar 7z gz tgz bz2 xz tar arj lzh cab iso z ace sit sitx"},
    {"folder.documents", "pdf doc docx xls xlsx ppt pptx odt ods odp txt rtf csv epub mobi djvu"},
    {"folder.music", "mp3 wav wma aac m4a flac ogg opus aif aiff ra mid"},
    {"folder.programs", "exe msi msix appx apk dmg pkg deb rpm bat jar"},
    {"folder.video", "mp4 mkv avi mov wmv flv webm m4v mpg mpeg 3gp ts m2ts vob rm rmvb ogv"},
    {"folder.images", "jpg jpeg png gif webp bmp svg tif tiff heic avif ico"},
}};

// The extension of a file name, path or address, ASCII-lower-cased, without the dot:
// the query ('?') and fragment ('#') are cut off, then the last '/' or '\' piece is taken;
// no dot, a name whose only dot is its first character, or a final dot give "".
std::string file_extension(std::string_view name);

// True when the extension of `name` is one of the words of `list` (split at single
// spaces, compared byte for byte: a list word in capitals never matches). No extension
// gives false.
bool extension_listed(std::string_view list, std::string_view name);

// The key of the category of `name`'s extension, or nothing.
std::optional<std::string_view> category_of(std::string_view name);

// The folder for a download: the trimmed `download_dir` of the settings (or
// `default_base` when it is blank), plus the category folder when `category_folders` is
// on and the name has a category.
std::filesystem::path target_dir(const Settings& s, const std::filesystem::path& default_base,
                                 std::string_view file_name);

// The category folder under `base`: the one named in the current language when it exists,
// else the first existing one named in another catalogue language (catalogue order), else
// the name in the current language, existing or not.
std::filesystem::path category_dir(const std::filesystem::path& base, std::string_view key);

// base / (the key's text in `language`) when that is a directory, links followed;
// nothing when it is missing, not a directory or cannot be examined.
std::optional<std::filesystem::path> existing_dir(const std::filesystem::path& base,
                                                  std::string_view key, std::string_view language);

}  // namespace ondrix::settings
