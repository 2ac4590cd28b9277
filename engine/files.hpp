// File names of the engine: the cleaner that turns any text into a name Windows and
// Linux accept, the side-file paths of a download, the numbered variants of a name and
// the search for a free destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/asio.hpp"

namespace ondrix::files {

// Side files of a download whose destination is D.
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kStateSuffix = ".ondrix.json";
inline constexpr std::string_view kTempSuffix = ".tmp";

// The longest name a cleaned name may have: the longest side file,
// "<name>.ondrix.json.tmp", must still fit the 255-byte name limit of the file system.
inline constexpr std::size_t kMaxNameBytes = 255 - (kStateSuffix.size() + kTempSuffix.size());

// Keeps the text after the last "/" or "\", replaces control characters, the
// bidirectional marks, embeddings and isolates (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), the characters that show as nothing (U+200B-U+200D, U+2060, U+FEFF,
// the Hangul fillers U+115F, U+1160, U+3164, U+FFA0, the tags U+E0000-U+E007F), the line
// and paragraph separators (U+2028, U+2029) and <>:"|?* with "_", drops trailing dots and spaces, turns leading
// dots into "_" (no hidden files), prefixes reserved device names
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9) with "_", caps the length at kMaxNameBytes
// (the stem is cut at a UTF-8 boundary, the extension kept) and never returns "".
std::string sanitize(std::string_view name);

// The path's text followed by `suffix`; nothing is replaced, no separator added.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// "<stem> (<n>)<ext>", the extension being the text from the last "." unless that "."
// starts the name. A result longer than `max_bytes` has its stem cut at a UTF-8
// boundary; the counter and the extension are kept.
std::string numbered_name(std::string_view name, std::uint32_t n, std::size_t max_bytes = kMaxNameBytes);

// Cuts `name` to at most `max_bytes`: the stem is shortened at a UTF-8 boundary and the
// extension kept (a whole name is cut when its extension alone does not fit). Names
// that fit are returned unchanged.
std::string fit_name(std::string_view name, std::size_t max_bytes = kMaxNameBytes);

// Renames without ever replacing: renameat2 where the file system has it, else a hard
// link (which refuses an existing name) and the removal of the old name. 0, or -1 with
// errno set (EEXIST when `to` exists).
int rename_noreplace(const char* from, const char* to);

// Gives a finished ".part" its final name. A file that appeared under `destination`
// while the download ran is never replaced: the next free numbered name is taken
// instead. Returns the name given.
std::error_code publish_part(const std::filesystem::path& part, std::filesystem::path& destination);

// The first of dir/name, dir/"name (1)", dir/"name (2)", ... for which neither the file
// nor its ".part" file exists (a failed test counts as absent).
std::filesystem::path free_destination(const std::filesystem::path& dir, const std::string& name);
// free_destination with the tests on `pool`; the caller resumes on its own executor.
asio::awaitable<std::filesystem::path> find_destination(asio::thread_pool& pool,
                                                        std::filesystem::path dir,
                                                        std::string name);

}  // namespace ondrix::files
