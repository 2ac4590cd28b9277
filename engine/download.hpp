// The download engine's entry: probe one HTTP(S) resource, name it, then fetch it in
// parallel byte-range segments with a resume state file (when the server serves ranges
// of a known size) or as one stream into "<destination>.part".
//
// Threads: download::run is one coroutine; spawn it on the runtime's plain executor (not a
// strand: the segment workers go to the executor it is called on). It runs
// its own work on a strand of that executor, and the segment workers are tasks of a
// join set it owns. Files are written from the runtime's threads with pwrite: without a
// speed limit a segment's body goes straight from the HTTP client's receive path into
// the file (httpclient::Response::drain), with a limit in paid chunks of at most 256 KiB;
// fdatasync, renames, existence tests and the resume state file run on the engine's
// blocking pool.
//
// Stop: sending true on the control channel (or closing its sender) ends the run at
// once in every state: the probe, each segment request's head, each body read and each
// wait in the speed limiter race the control channel. A chunk not yet paid for in the
// limiter is dropped, never written. A single stream then deletes its ".part" file (as it
// does at every end short of the finished file: it never resumes); a segmented download
// keeps ".part" and its resume state for a later attempt. A dead
// server is ended by the client's connect and idle-read limits (httpclient::Options).
// Cancelling the coroutine itself (Asio cancellation, or destroying it) cancels the
// workers too; the files are then left as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "engine/clock.hpp"
#include "engine/error.hpp"
#include "engine/limiter.hpp"
#include "engine/retry.hpp"
#include "engine/segments.hpp"
#include "engine/state.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

namespace ondrix::download {

// Request headers: names to values, a name may repeat.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // Sent with every request, the probe included. Range, If-Range and Accept-Encoding
  // are the engine's own and replace the caller's.
  HeaderMap headers;
  std::optional<std::string> file_name;  // used when not blank after trimming
  std::uint64_t connections = 1;         // parallel connections (0 counts as 1)
  std::uint64_t min_split = 1024 * 1024;  // smallest part the plan may split off
  std::shared_ptr<limiter::Limiter> limiter;  // null: not limited
  // Failed requests in a row that are retried: of a segment worker, of the first request
  // (a transient failure only: a reset, a timeout, 408, 429, 5xx) and of a single stream.
  std::uint32_t retries = 5;
  std::shared_ptr<Clock> clock;          // the ticks and back-off waits; null: the steady clock
  // `dir` is this download's own work folder: a ".part" found there without a resume
  // state is what an earlier attempt left, and is emptied and reused. Elsewhere such a
  // file belongs to someone else: the name is skipped and ".part" created exclusively.
  bool private_folder = false;
  // Who this download is, for taking up what its earlier attempts left (the resume state,
  // a media download's work folder): the desktop's item, whose address may be renewed.
  // Empty: the address. See engine/source.hpp.
  std::string source;
};

struct Progress {
  std::optional<std::uint64_t> total;
  std::string file_name;
  std::vector<segments::Segment> segments;  // sorted by start; empty for a single stream
  std::uint64_t downloaded = 0;
  std::uint64_t connections = 0;
  std::pair<std::uint64_t, std::uint64_t> parts{0, 0};  // (done, in all); media only
  bool resumable = false;
  // Seconds left of a wait the server asked for (Retry-After) while nothing else runs; 0: none.
  std::uint64_t wait_seconds = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct Probe {
  std::string url;  // final address after redirects
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string file_name;
  bool resumable = false;
  bool closes = false;  // the server closes the connection after its answer
  // The probe's answer, body unread; the first segment worker reads it.
  std::optional<httpclient::Response> response;
};

struct Completed {
  std::filesystem::path path;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Stopped {
  // The destination; the folder itself when the stop came before it was chosen.
  std::filesystem::path path;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
using Outcome = std::variant<Completed, Stopped>;

using Control = runtime::WatchReceiver<bool>;
using ProgressSender = runtime::WatchSender<Progress>;

// Fetches `url` into a file of `dir` (which must exist). On Completed the file is at the
// carried path, named after the answer (Content-Disposition, else the address) or the
// override, numbered when a file of that name exists or a running download holds it. What
// an ended attempt of the name left (a state that no longer fits, or a ".part" in a private
// folder) is emptied and reused under the same name; elsewhere a ".part" without our state
// is someone else's and the name is skipped, as is a name whose side files are not
// regular files of our uid with one link. A name whose ".part" another process holds
// locked (each download holds a lock on its own until it ends) is skipped everywhere. Credentials among the headers (Cookie,
// Authorization, Proxy-Authorization) go only to hosts of the site of `url` (url::headers_for).
asio::awaitable<Result<Outcome, engine::Error>> run(std::shared_ptr<httpclient::Client> client, std::string url,
                                                    std::filesystem::path dir, const Options& options,
                                                    Control control, ProgressSender progress);

// What the segment workers of one download share.
struct Shared {
  std::string url;  // final address of the probe
  std::string source;  // the download's source key, saved with every state
  HeaderMap headers;  // the caller's, without Range/If-Range/Accept-Encoding
  std::filesystem::path part_path;
  std::shared_ptr<httpclient::Client> client;
  std::mutex plan_mutex;  // guards `plan`; never held across a wait
  // Held for each write to the file. The file system takes the file's own write lock for
  // every buffered write and, while the holder runs, spins for it: with several writers
  // that spinning was a fifth of the process's CPU. Waiting here sleeps instead.
  std::mutex write_mutex;
  segments::Plan plan;
  std::uint64_t size = 0;
  std::shared_ptr<limiter::Limiter> limiter;
  std::uint32_t retries = 5;
  std::shared_ptr<Clock> clock = steady_clock();  // of the back-off waits
  std::shared_ptr<retry::Waits> waits = std::make_shared<retry::Waits>();  // the download's, probe's included
  // The server closes each connection after its answer: a closed range would cost a
  // new connection (over TLS a handshake) for every piece, so ranges are asked open-ended.
  std::atomic<bool> closes{false};
  // Answers whose validators differ from the probe's (another node behind the name, or a
  // changed file): the validators of the last such answers and how many came in a row.
  std::mutex votes_mutex;
  std::string other_validators;
  std::uint32_t others_in_row = 0;
  // If-Range value (a strong entity tag, else the last-modified text); empty: none.
  std::string if_range;
  bool if_range_is_etag = false;  // which of the two answer headers must repeat it
  std::string encoding;  // the probe's body encoding (content_coding); every range repeats it
  // One writer to the file (one connection, or nothing left to split): bodies go
  // straight from the receive path (see one_request). Several writers take the file's
  // write lock once per piece that way, and in small pieces they contend for it far
  // more than with whole chunks.
  bool straight_writes = false;
};

// Answers in a row with the same validators other than the probe's that make a changed file.
inline constexpr std::uint32_t kChangedAfter = 3;

struct FirstAssignment {
  std::size_t index = 0;
  httpclient::Response response;  // answers from byte 0 of segment `index`
};

// One worker: takes work from the plan, fetches it with ranged requests (several writers:
// half of what is left each, so a split at its end keeps the connection; open-ended once
// the server closes its connections), writes at its offsets (what arrived before a break
// included), retries as retry.hpp says. Success means stopped or no work left; an error
// after `retries` consecutive failures or at once for Changed. An answer with other
// validators than the probe's (a node behind the name that has another copy) is retried;
// the file counts as changed once kChangedAfter answers in a row state the same other
// validators, or at once when the length differs.
asio::awaitable<Result<void, engine::Error>> segment_worker(std::shared_ptr<Shared> shared, Control control,
                                                            std::optional<FirstAssignment> first);

// The segmented driver: resumes from a sound, matching state file or starts over (the
// old state file is then deleted before ".part" is emptied), sizes "<destination>.part",
// runs max(connections, 1) workers (one when the plan can never split, one_writer_only),
// publishes progress every 250 ms (the first at once) and saves the resume state on every
// 8th of those ticks (1.75 s after the start, then every 2 s), then moves
// ".part" into place (Completed), or saves the state and returns Stopped or the last
// worker error (ShortRead if none).
asio::awaitable<Result<Outcome, engine::Error>> segmented(Probe probe, std::filesystem::path destination,
                                                          std::uint64_t size,
                                                          std::shared_ptr<httpclient::Client> client,
                                                          std::string url, const Options& options, Control control,
                                                          ProgressSender& progress);

// True when no second worker can ever get work from `plan`: at most one segment is
// unfinished and what it has left is too short to split (segments::next_work). A file
// shorter than two splits, whatever the number of connections, is the common case.
bool one_writer_only(const segments::Plan& plan);

// The positions of the plan (sorted, empty segments dropped) with the address and the
// validator; takes the plan lock itself.
state::SavedState snapshot(const std::string& url, const state::Validator& validator, Shared& shared);

// The resume saves of one segmented download. The periodic ones go to the blocking pool
// without the driver waiting: a fast download can outrun the disk, and the sync of its
// ".part" then takes longer than the rest of the download. Each save flushes ".part"
// after its snapshot was taken and writes its state only if no later save has written
// one and the file has not been published meanwhile: the saved positions never run ahead
// of the data on disk, an older save never replaces a newer one, and no state is written
// beside the finished file.
struct SaveGate {
  // Held for a state write and for the publication, on the blocking pool only: the
  // driver's tick never waits for the disk.
  std::mutex io_mutex;
  bool published = false;     // ".part" became the finished file (under io_mutex)
  std::uint64_t written = 0;  // the sequence number of the state on disk (under io_mutex)
  std::mutex mutex;           // guards `failure` alone
  std::optional<engine::Error> failure;  // of a periodic save, for the driver's next tick
  std::uint64_t issued = 0;              // the driver's own count
  std::atomic<bool> busy{false};         // a periodic save is on the pool
};

// Flushes `part`, then writes `saved` as the state of `destination` unless the gate
// says otherwise (above). Blocking; an error of the flush or of the write.
std::optional<engine::Error> save_state(SaveGate& gate, std::uint64_t sequence, const std::filesystem::path& part,
                                        const std::filesystem::path& destination, const state::SavedState& saved);
// Moves `part` into place (files::publish_part: `destination` becomes the name given)
// and removes the state, closing the gate to later saves. Blocking.
std::error_code publish_saved(SaveGate& gate, const std::filesystem::path& part, std::filesystem::path& destination);

// The name an answer gives: Content-Disposition (filename* over filename), else the last
// segment of the final address's path, else "download"; then cleaned.
std::string name_from_answer(const httpclient::ResponseHead& head);

// A client's failure in the engine's words: its common causes (a proxy's, a handshake's)
// with their translated reasons, the library's own text only where none fits.
engine::Error network_error(const httpclient::Error& error);

// The engine's pool for blocking file work (renames, syncs, existence tests), shared by
// every download and the download manager; 8 threads.
asio::thread_pool& blocking_pool();

}  // namespace ondrix::download
