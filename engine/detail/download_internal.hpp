// What the files of one download share: the read sizes, the file and control-channel
// helpers, the claim on a destination and the hand-over from the probe (probe.cpp) to
// the single stream (single_stream.cpp) or the segmented driver (driver.cpp). For the
// engine's own files only.
//
// Threads: as engine/download.hpp says; the claims and prepare_segmented are blocking
// and run on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "engine/clock.hpp"
#include "engine/download.hpp"
#include "engine/error.hpp"
#include "engine/limiter.hpp"
#include "engine/retry.hpp"
#include "engine/segments.hpp"
#include "engine/source.hpp"
#include "engine/state.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"

namespace ondrix::download::detail {

// The socket reads of a body that goes straight into the file (one writer): with curl's
// 16 KiB a read, the reads and their readiness polls were a good part of the CPU.
inline constexpr std::size_t kStraightReceiveBytes = 131'072;
// Several writers gather the body into chunks; reads larger than curl's 16 KiB still
// cut the reads and their polls, and 64 KiB a connection keeps 16 of them within bounds.
inline constexpr std::size_t kChunkedReceiveBytes = 65'536;
// Between two progress records, of the single stream and of the driver.
inline constexpr auto kTick = std::chrono::milliseconds(250);

// ---- small helpers (download_internal.cpp) ----------------------------------------

// A file descriptor closed on destruction.
using Fd = UniqueFd;

// errno as an error code.
std::error_code last_error();
engine::Error io_error(std::string_view what, const std::filesystem::path& file, std::error_code ec);
// The HTTP client's failure as the engine's error, with its cause when it is a common one.
engine::Error network_error(const httpclient::Error& error);
// Writes all of `data` at `offset` (or at the file position when offset < 0).
std::error_code write_all(int fd, const char* data, std::size_t size, off_t offset);

// The first request of a download (the probe, and a single stream's next attempt):
// "Range: bytes=0-", the body as served.
httpclient::Request first_request(const std::string& url, HeaderMap headers, std::uint64_t connections);

// A stop is a true value or a closed sender.
bool stop_requested(const Control& control);
// Waits for the control channel to change; the value is left for the caller to read.
asio::awaitable<void> control_ready(Control& control);

// The caller's headers without the ones the engine sets itself (Range, If-Range,
// Accept-Encoding), and "User-Agent: Ondrix/<version>" when the caller gave none: some
// servers refuse a request without one.
HeaderMap engine_headers(const HeaderMap& caller);
// "Ondrix/<version>".
std::string_view default_user_agent();

// ---- retries (the policy: engine/retry.hpp) -------------------------------------

// The first request (first_request()) sent until an answer comes that is not a failure to
// retry: the answer (any status but a retried one), nullopt on a stop, or the error of the
// failure that ends the tries (its own, or Error::status for an answer's status). `run`
// and `waits` are the caller's; `stage` says where a failure counts (retry::Stage);
// `report` hears of a wait the server asked for (retry::wait).
asio::awaitable<Result<std::optional<httpclient::Response>, engine::Error>> ask_first(
    httpclient::Client& client, const std::function<httpclient::Request()>& request, retry::Stage stage,
    retry::Run& run, retry::Waits& waits, Clock& clock, Control& control,
    const std::function<void(std::uint64_t)>& report);

// True when the answer says its connection closes after it (Connection: close).
bool connection_closes(const httpclient::ResponseHead& head);

// The answer's body encoding in lower case; empty when none or identity. The engine
// asks for identity and never decodes: a labelled answer (a .tar.gz served as gzip) is
// taken as the bytes served, and its ranges count over those bytes.
std::string content_coding(const httpclient::ResponseHead& head);

// Pays `n` bytes to the limiter; false when a stop came first (the chunk is then
// dropped by the caller).
asio::awaitable<bool> pay(const std::shared_ptr<limiter::Limiter>& limiter, std::uint64_t n, Control& control);

// The next body chunk, or nullopt when the control channel changed first. Skips the
// race when the response already holds data (the read then completes at once).
using ChunkResult = Result<std::optional<std::string>, httpclient::Error>;
asio::awaitable<std::optional<ChunkResult>> next_chunk_or_control(httpclient::Response& response,
                                                                  Control& control);

// ---- destinations (naming.cpp) ----------------------------------------------------

// What a resume must find unchanged: the probe's size (known), validators and content
// coding.
state::Validator validator_of(const Probe& probe);

// Names are taken one download at a time: a name stays taken from the claim until its
// download ends, so two downloads of one name in one folder never share a ".part".
// Held across the name choice's tests (not the state write, the emptying or the
// reservation), so only on the blocking pool.
std::mutex& claim_mutex();

// A destination taken until its download ends (under claim_mutex).
using Hold = source::Hold;

// What a segmented download starts from.
struct Start {
  std::filesystem::path destination;
  bool resume = false;
  std::vector<segments::Segment> initial;
  Hold hold;  // empty when the caller chose the destination
  // ".part", open and flock'ed: other processes skip the name while the download runs.
  Fd lock;
};

// Resume only from a state that matches this resource, tiles it, and whose ".part" has
// the full length; anything else starts over under the same name, ".part" emptied (or,
// without a state of ours outside a private folder, created anew). Its whole length is
// reserved on the disk, after a test that the free space holds what it still lacks; a
// fresh start whose reservation fails removes its ".part" and state. `saved` is the state
// read beside `destination`, `existing` its ".part" when the claim opened it. Runs on the
// blocking pool, after the name is held. `source` is the download's key
// (source::key_of): a state of another source is never resumed. `lost`, when given, tells
// whether the exclusive create of ".part" failed because another process made it first.
Result<Start, engine::Error> prepare_segmented(std::filesystem::path destination,
                                               std::optional<state::SavedState> saved, const std::string& url,
                                               const std::string& source, const state::Validator& validator,
                                               bool private_folder = true, Fd existing = Fd(),
                                               bool* lost = nullptr);

// The destination of a segmented download in one step (choose_destination), then its
// state and ".part"; held until the download ends. A name whose state is of another
// source is taken.
Result<Start, engine::Error> claim_segmented(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& url, const std::string& source,
                                             const state::Validator& validator, bool private_folder);

// A single stream's destination: the same choice (a retried single stream, or one whose
// server no longer serves ranges, keeps its name), the state beside it dropped (it would
// later mark the zeros of the emptied ".part" as downloaded), ".part" emptied.
struct SingleStart {
  std::filesystem::path destination;
  Fd fd;  // ".part", flock'ed as Start::lock is
  Hold hold;
};
Result<SingleStart, engine::Error> claim_single(const std::filesystem::path& dir, const std::string& name,
                                               const std::string& url, const std::string& source,
                                               bool private_folder);

// ---- after the probe (single_stream.cpp, driver.cpp) ------------------------------

// The probe's answer read to its end into a claimed ".part", then moved into place; a
// stop deletes ".part". On the run's strand.
// A failed attempt starts again from byte 0 with the first request to `probe.url`
// (`headers` those for it), retried as segment requests are.
asio::awaitable<Result<Outcome, engine::Error>> single_stream(Probe probe, std::optional<std::uint64_t> expected,
                                                              std::filesystem::path dir, const std::string& url,
                                                              const Options& options,
                                                              std::shared_ptr<httpclient::Client> client,
                                                              HeaderMap headers, Control& control,
                                                              ProgressSender& progress,
                                                              std::shared_ptr<retry::Waits> waits);

// The segmented driver on the run's strand; its workers go to `workers_ex`, the
// caller's plain executor, so that they run in parallel.
asio::awaitable<Result<Outcome, engine::Error>> drive(asio::any_io_executor workers_ex, Probe probe, Start start,
                                                      std::shared_ptr<httpclient::Client> client, std::string url,
                                                      const Options& options, Control control,
                                                      ProgressSender& progress, std::shared_ptr<retry::Waits> waits);

}  // namespace ondrix::download::detail
