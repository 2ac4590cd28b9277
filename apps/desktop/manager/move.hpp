// Moving a finished file from its work folder into its target folder under a free name.
//
// No existing file is ever replaced: the rename refuses an existing target
// (RENAME_NOREPLACE, else link + unlink), the copy road between volumes creates its
// temporary "<target>.ondrix-copie" exclusively and renames it without replacing, and a
// target that turns out to be taken (another download of the same name finishing at
// the same moment) sends the move on to the next free number.
//
// The target folder is opened once without following a link another account planted
// (base/folder.hpp), and the move's names are made relative to it: a shared folder
// swapped for a link after it was checked never sends the file elsewhere.
//
// Threads: every file-system call runs on the given blocking pool; the awaiting
// coroutine resumes on its own executor. No lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::files {

// The first of folder/name, folder/"name (1)", folder/"name (2)" ... that does not exist
// (only the file itself is tested; a failed test counts as free). `first` starts the
// search at that number (0 = the plain name). Never fails.
asio::awaitable<std::filesystem::path> unique_path(asio::thread_pool& pool, std::filesystem::path folder,
                                                   std::string name, std::uint32_t first = 0);

// Moves `from` to `to`, creating to's parent folders first. A rename when possible, else
// a copy into "<to>.ondrix-copie" renamed to `to`, then `from` deleted. An existing `to`
// (or temporary copy) gives std::errc::file_exists and leaves everything as it was.
asio::awaitable<Result<void, std::error_code>> move_file(asio::thread_pool& pool, std::filesystem::path from,
                                                         std::filesystem::path to);

// The synchronous core of move_file, for callers already on a blocking thread.
Result<void, std::error_code> move_file_now(const std::filesystem::path& from, const std::filesystem::path& to);

// How many numbers the free-name search of a move tries before it gives up: a folder
// whose every name is taken (one the system reads other than the text says) would
// otherwise be searched for ever.
inline constexpr std::uint32_t kMaxFreeNameTries = 10'000;

// unique_path + move_file, retried with the next number while the chosen target turns
// out to be taken. Returns the final path, or the first error that is not "taken", or
// std::errc::file_exists once kMaxFreeNameTries numbers were all taken.
Result<std::filesystem::path, std::error_code> move_to_free_name_now(const std::filesystem::path& from,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& name);
// move_to_free_name_now on the pool.
asio::awaitable<Result<std::filesystem::path, std::error_code>> move_to_free_name(asio::thread_pool& pool,
                                                                                   std::filesystem::path from,
                                                                                   std::filesystem::path folder,
                                                                                   std::string name);

}  // namespace ondrix::files
