// Separate picture and sound streams: both fetched into "<output>.ondrix-mux" inside the
// given folder ("video.mp4", "audio.m4a"), merged into one MP4 file that takes the output
// name under a free name in the folder; the work folder is then removed (when that
// fails, the download is still complete and stderr says so). The merge's output is
// synced before it takes its name and before the legs go.
//
// The work folder is made with mkdir (0700) or is this user's from an earlier run of the
// same source (hls_download::claim_work: the two addresses, or the caller's source key);
// another account's or source's folder of that name, or one in use, is passed over. The
// legs and the merge work through the folder opened; the merged file never replaces a
// file that took the output's name meanwhile (the next free number is taken).
//
// Each stream is a leg (download_legs): an HLS playlist address goes to the HLS download,
// any other to the engine. A leg whose file is already in the work folder (a regular
// file of this user with one name) is finished from an earlier run and is not fetched
// again; a leg whose download fails (or is refused)
// stops the other one, one whose file cannot take its leg name does not.
//
// Progress: one download::Progress record for both streams together, published when a
// leg publishes (the sound leg's byte ranges after the picture's).
// Stop: true on the control channel (or its closing) ends both legs with Stopped; the
// work folder and every finished or partial file stay for a later run. A stop that
// comes once both legs are whole does not interrupt the merge.
//
// Threads: download() runs its legs and the progress combiner on a strand of its own;
// the merge runs on the engine's blocking pool, and so do the file tests and renames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/download.hpp"
#include "httpclient/client.hpp"
#include "media/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

namespace ondrix::split {

inline constexpr std::string_view kWorkSuffix = ".ondrix-mux";
inline constexpr std::string_view kVideoLeg = "video.mp4";
inline constexpr std::string_view kAudioLeg = "audio.m4a";
inline constexpr std::string_view kAssembly = "assemblage.mp4";
inline constexpr std::string_view kMpegTsRefusal = "MPEG-TS HLS stream: MP4 merge not possible";

asio::awaitable<Result<download::Outcome, media::Error>> download(std::shared_ptr<httpclient::Client> client,
                                                                   std::string video_url, std::string audio_url,
                                                                   std::filesystem::path dir,
                                                                   std::optional<std::string> file_name,
                                                                   const download::Options& options,
                                                                   download::Control control,
                                                                   download::ProgressSender progress);

// ---- the pieces of a run, exposed for tests ----------------------------------------

// The legs' shared stop channel: every leg may send on it, so the sender is shared.
using LegsStop = std::shared_ptr<runtime::WatchSender<bool>>;

// One leg into `work`/`leg_name` (see the top). Failed sends true on `stop` first,
// except when only the rename of the downloaded file to the leg name failed.
asio::awaitable<Result<download::Outcome, media::Error>> download_legs(std::shared_ptr<httpclient::Client> client,
                                                                        std::string url, std::filesystem::path work,
                                                                        std::string leg_name,
                                                                        download::Options options,
                                                                        download::Control control, LegsStop stop,
                                                                        download::ProgressSender progress);

// Passes the job's stop (true, or the job's sender closing) on to the legs, then ends.
asio::awaitable<void> relay_control(download::Control job, LegsStop legs);

// The output's stem: the trimmed name ("video" when absent or blank) without an
// ".mp4", ".m4a", ".mkv" or ".webm" extension (any letter case), cleaned for the file
// system.
std::string output_stem(const std::optional<std::string>& name);

// "<stem>.mp4", or "<stem> (<n>).mp4" for n > 0, short enough that its work folder's
// name still fits the file system's limit.
std::string output_name(const std::string& stem, std::uint32_t n);

// True when the address, up to its "?" or "#" and in ASCII lower case, is longer than 4
// characters and ends with ".m3u8".
bool is_hls_leg(std::string_view url);

// The sound leg's connections: half the picture's, at least 1.
std::uint64_t sound_connections(std::uint64_t picture);

// One record for both legs (sums; the sound leg's segments shifted by the picture's
// total when it is known; resumable only when both are; the longer wait a server asked
// for while neither leg has a connection).
download::Progress combine(const download::Progress& picture, const download::Progress& sound,
                           const std::string& name);

// True when the path's metadata can be read; never fails.
asio::awaitable<bool> path_exists(std::filesystem::path path);

}  // namespace ondrix::split
