// The resume state file "<destination>.ondrix.json" of a segmented download: its
// address, the validator of the resource and every segment with its position.
//
// Threads: load/save/remove run their file work on the given blocking pool and resume
// the caller on its own executor. Only the driver of one download writes its file; its
// saves may overlap on the pool, and the driver orders them (see driver.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/error.hpp"
#include "engine/segments.hpp"
#include "runtime/asio.hpp"

namespace ondrix::state {

// What the server said about the resource when the download began.
struct Validator {
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // The answer's content coding (detail::content_coding; empty: none): the bytes of a
  // gzip-labelled answer and of a plain one never mix in one file.
  std::string encoding;
  friend bool operator==(const Validator&, const Validator&) = default;
};

struct SavedState {
  std::string url;  // the address as the caller gave it, before redirects
  Validator validator;
  std::vector<segments::Segment> segments;
  // Whose state it is (source::key_of); none in states written before it was recorded.
  std::optional<std::string> source = std::nullopt;
  friend bool operator==(const SavedState&, const SavedState&) = default;
};

// D + ".ondrix.json".
std::filesystem::path state_path(const std::filesystem::path& destination);

// The compact JSON form: {"url":..,"validator":{"size":..,"etag":..|null,
// "last_modified":..|null[,"encoding":..]},"segments":[{"start":..,"end":..,"pos":..},...]}.
// "encoding" only when there is one: absent (every state written before it existed) is
// none. "source" (a text) when there is one, beside "url".
std::string serialize(const SavedState& state);
// Reads that form: keys in any order, unknown keys skipped, a repeated key, a wrong
// type or trailing text refuses the whole file.
std::optional<SavedState> parse(std::string_view text);

// True when the saved segments describe the resource of `size` bytes: each has
// start <= pos <= end <= size, and sorted by start they tile 0..size without gap or
// overlap.
bool sound(const SavedState& state);

// Whether a saved state may be resumed against the validator of this attempt: equal
// size, entity tag, last-modified text (absent equals absent only) and content coding,
// and sound().
bool resumable_with(const SavedState& state, const Validator& current);

// Whether the state was left by the download of `source` (source::key_of) at `url`
// (source::takes_up): only then is it resumed, or its name taken over.
bool of_source(const SavedState& state, const std::string& url, const std::string& source,
               bool private_folder);

// Missing, unreadable or unparsable: nothing (the cause is dropped).
std::optional<SavedState> load_now(const std::filesystem::path& destination);
// The state read from an open descriptor of it, the same way.
std::optional<SavedState> load_from(int fd);
// load_now on the pool.
asio::awaitable<std::optional<SavedState>> load(asio::thread_pool& pool, std::filesystem::path destination);

// Writes N.tmp, syncs its data, renames it over N and syncs the folder, so that a
// power loss leaves the previous or the new state and never a half-written one.
// A failure is Io (write_error); a temporary file left by a failed rename stays.
Result<void, engine::Error> save_now(const std::filesystem::path& destination, const SavedState& state);
// The Io error of a failed state write (json::write_atomic's text): it names the
// download's file, not the side file, and keeps the system's cause.
engine::Error write_error(const std::filesystem::path& destination, const std::string& writer_error);
// save_now on the pool.
asio::awaitable<Result<void, engine::Error>> save(asio::thread_pool& pool, std::filesystem::path destination,
                                                  SavedState state);

// Deletes N and the temporary of a save cut short (N + ".tmp"); every failure is ignored.
void remove_now(const std::filesystem::path& destination);
// remove_now on the pool.
asio::awaitable<void> remove(asio::thread_pool& pool, std::filesystem::path destination);

// A state with no ".part" beside it describes no file: a kill between the final rename
// and the state's removal leaves one beside the finished file, which no later run must
// trust or leave lying there. Removes N (and N + ".tmp") when N exists and
// D + ".part" certainly does not (a failed test keeps the state); true when it did.
bool remove_if_stale_now(const std::filesystem::path& destination);
// remove_if_stale_now on the pool.
asio::awaitable<bool> remove_if_stale(asio::thread_pool& pool, std::filesystem::path destination);

}  // namespace ondrix::state
