// The HLS pipeline: fetches a playlist's segments into "<output>.ondrix-hls" inside the
// given folder and assembles them into one output file there.
//
// Files: each finished segment is "NNNNNN.seg" (the initialization section "init.seg") in
// the work folder, written as ".part", synced, its name and length appended to "lengths"
// there, and renamed when complete. A later run of the same download trusts a ".seg"
// file only when "lengths" gives its size, and fetches every other one again (a record
// lost to a power cut only costs that fetch, so "lengths" is not synced). The
// assembly (initialization section, then every segment in playlist order) is written to
// "<output>.part" inside the work folder, synced, and takes its name without ever
// replacing a file: a name taken meanwhile gets the next free number. The work folder is
// removed afterwards; when that fails the download is still complete (said on stderr).
//
// The folder may be shared with other accounts: the work folder is made with mkdir
// (0700) and only one of this user's is taken up (take_work_folder), and only by the
// download of the source it records (claim_work); both folders are opened once and every
// file is made, renamed and removed through them, so a name swapped meanwhile is never
// written through. Every file in it is created afresh with O_EXCL | O_NOFOLLOW, and at a
// resume only files of this user with one name count.
//
// Progress: one download::Progress record every 250 ms (parts = segments done / in all).
// The ticks and the back-offs wait on Options::clock (the steady clock when null).
// Stop: true on the control channel (or its closing) ends the run with Stopped at once in
// every state: the playlist fetches, each request's head and body, the limiter waits and
// the back-offs race the channel. Stopped carries the output path, or the folder itself
// when the stop came before the output was named. Once every segment file is final the
// run assembles whatever the channel says. Finished segment files are kept.
//
// Threads: download() runs its own work on a strand of the executor it is awaited on;
// the segment workers are tasks of a join set it owns. Renames, existence tests and the
// assembly run on the engine's blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/folder.hpp"
#include "base/result.hpp"
#include "engine/download.hpp"
#include "engine/source.hpp"
#include "engine/retry.hpp"
#include "httpclient/client.hpp"
#include "media/error.hpp"
#include "media/hls_playlist.hpp"
#include "media/hls_text.hpp"
#include "runtime/asio.hpp"

namespace ondrix::hls_download {

inline constexpr std::string_view kWorkSuffix = ".ondrix-hls";
// The record of finished files in the work folder: one "<file name> <length>\n" line per
// finished file, the last line of a name counting.
inline constexpr std::string_view kLengthsName = "lengths";
// The queue's number for the initialization section.
inline constexpr std::uint64_t kInitNumber = ~std::uint64_t{0};
inline constexpr std::uint64_t kMaxWorkers = 16;
// The longest output name: "<output>.ondrix-hls" must fit the 255-byte name limit.
inline constexpr std::size_t kMaxOutputNameBytes = 255 - kWorkSuffix.size();

// Fetches and reads one playlist (Network, Status, Playlist errors). Relative addresses
// resolve against `url` itself. Bodies above kMaxPlaylistBytes are refused.
asio::awaitable<Result<HlsPlaylist, media::Error>> parse_playlist(std::shared_ptr<httpclient::Client> client,
                                                                  std::string url, download::HeaderMap headers);

// The playlist condensed for the page; nothing is refused here.
asio::awaitable<Result<PlaylistSummary, media::Error>> inspect(std::shared_ptr<httpclient::Client> client,
                                                               std::string url, download::HeaderMap headers);

asio::awaitable<Result<download::Outcome, media::Error>> download(std::shared_ptr<httpclient::Client> client,
                                                                   std::string playlist_url,
                                                                   std::filesystem::path dir,
                                                                   std::optional<std::string> file_name,
                                                                   const download::Options& options,
                                                                   download::Control control,
                                                                   download::ProgressSender progress);

// ---- the pieces of a run, exposed for tests ----------------------------------------

// The variant to fetch: among those whose sound is not a separate stream (an AUDIO group
// with a rendition that has a URI), the greatest bandwidth, the last of equals.
// NoVariant or SeparateAudio.
Result<const Variant*, media::Error> choose_variant(const MasterPlaylist& master);

// Encrypted, Live or EmptyPlaylist (tested in that order), or nothing.
std::optional<media::Error> refusal(const MediaPlaylist& media);

// The output's base name: the override without a ".ts", ".mp4" or ".m3u8" extension,
// else from the address (its last path piece's stem, or for index/master/playlist/
// manifest/chunklist/prog_index the piece before it), cleaned for the file system.
std::string base_name(std::string_view url, const std::optional<std::string>& name_override);

// The file name of candidate n: "<base>.<ext>", then "<base> (n).<ext>", capped at
// kMaxOutputNameBytes.
std::string candidate_name(const std::string& base, std::string_view ext, std::uint32_t n);

// How take_work_folder came by a work folder.
enum class WorkFolder { Made, Resumed, Foreign };

// Makes the work folder `name` in `parent` (mkdir, 0700), or takes up the one an earlier
// run of this user left: a directory itself (not a link) owned by this uid, made private
// again so that nothing is planted in it while it is in use. Foreign: the name is held
// by anything else (another account's folder, a link, a file), which is never entered.
// Other mkdir failures are errors. Made and Resumed come with the folder open in `out`.
Result<WorkFolder, std::error_code> take_work_folder(const folder::Folder& parent,
                                                     const std::string& name, folder::Folder& out);

// The output and work folder of the first candidate n = 0, 1, ... (its output name
// `name_of(n)` inside `dir`, made first when missing) whose work folder is this
// source's from an earlier run (source::takes_up on its record), or is newly made
// (recording `key`) where neither it nor the output existed. Work folders of other
// accounts or sources, and those a running download of this process holds, are passed
// over. `dir` and the work folder are opened once (base/folder.hpp): the run works
// through them, whatever their names come to hold meanwhile.
struct Claimed {
  std::filesystem::path output;
  std::filesystem::path work;
  folder::Folder dir_folder;
  folder::Folder work_folder;
  source::Hold hold;  // the work folder, until the run ends

  // `work_folder.through()`, and the output's path through `dir_folder`.
  std::filesystem::path work_through() const { return work_folder.through(); }
  std::filesystem::path output_through() const { return dir_folder.through() / output.filename(); }
  // The work folder goes (through the folders opened); said on stderr when it cannot.
  void remove_work() const;
};
Result<Claimed, std::error_code> claim_work(
    const std::filesystem::path& dir, const std::function<std::string(std::uint32_t)>& name_of,
    std::string_view suffix, const std::string& key, bool private_folder);

// segments × (bytes ÷ done) when done > 0 and that is at least bytes; else none.
std::optional<std::uint64_t> estimate_total(std::uint64_t segments, std::uint64_t done, std::uint64_t bytes);

// What a run and its workers share.
struct HlsShared {
  std::mutex queue_mutex;  // held for one push or pop, never across a wait
  std::deque<std::uint64_t> queue;
  std::atomic<std::uint64_t> done{0};   // finished segments (not the init section)
  std::atomic<std::uint64_t> bytes{0};  // finished files plus transfers in progress
  std::atomic<std::uint64_t> active{0};
  std::vector<MediaSegment> segments;
  std::optional<InitSection> init;
  download::HeaderMap headers;
  std::string origin;  // the address the headers came with (url::headers_for)
  std::shared_ptr<limiter::Limiter> limiter;
  std::uint32_t retries = 5;
  std::filesystem::path work;
  std::shared_ptr<httpclient::Client> client;
  // "lengths", opened for appending by the run; -1: finished files are not recorded.
  int lengths_fd = -1;
  // Set by the worker whose number used up its retries: no worker takes another number or
  // retries again, and the run ends with that worker's error.
  std::atomic<bool> given_up{false};
  // "init.seg" is whole: its recorded length matched at the resume scan, or this run
  // fetched it. An older file of that name alone is no proof.
  std::atomic<bool> init_whole{false};
  // The back-off waits and the run's ticks.
  std::shared_ptr<download::Clock> clock = download::steady_clock();
  download::retry::Waits waits;  // of all its workers (the engine's retry policy)

  std::optional<std::uint64_t> pop();
  void push_front(std::uint64_t number);
};

// "init.seg", or segment_path.
std::filesystem::path final_path(const HlsShared& shared, std::uint64_t number);

// True without an initialization section, or when "init.seg" is known whole
// (`init_whole`): the segments' rule, so that a section whose fetch failed or was stopped
// is never assembled from what an earlier run left.
bool has_init_segment(const HlsShared& shared);

// One transfer task: takes numbers from the queue until it is empty, fetching each into
// its ".seg" file; retries a number as the engine's retry policy says (download::retry:
// its back-off and Retry-After on `clock`, the run's total bound), and ends with the
// error once the policy gives up on it (the number back at the queue's front,
// `given_up` set). A stop, or `given_up` set by another worker, ends it with success, the
// number in hand back at the front.
asio::awaitable<Result<void, media::Error>> segment_worker(std::shared_ptr<HlsShared> shared,
                                                           download::Control control);

}  // namespace ondrix::hls_download
