#include "engine/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/disposition.hpp"
#include "engine/files.hpp"
#include "engine/http.hpp"
#include "runtime/join_set.hpp"
#include "runtime/runtime.hpp"
#include "url/site.hpp"
#include "url/url.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // awaitable operators

namespace {

constexpr std::size_t kBufferBytes = 262'144;
// The socket reads of a body that goes straight into the file (one writer): with curl's
// 16 KiB a read, the reads and their readiness polls were a good part of the CPU.
constexpr std::size_t kStraightReceiveBytes = 131'072;
// At most this much of a body that goes straight into the file is gathered for one write:
// enough that the per-call cost of a buffered write stops mattering, little enough to
// stay in the CPU's cache.
constexpr std::size_t kStraightWriteBytes = 131'072;
// Several writers gather the body into chunks; reads larger than curl's 16 KiB still
// cut the reads and their polls, and 64 KiB a connection keeps 16 of them within bounds.
constexpr std::size_t kChunkedReceiveBytes = 65'536;
constexpr auto kTick = std::chrono::milliseconds(250);
// Ticks: every 2 s, the first save on the 8th tick, 1.75 s after the start (the first
// tick comes at once).
constexpr std::uint32_t kSaveEvery = 8;
// Ticks within which a download's rest, at its last tick's pace, makes a save moot.
constexpr std::uint64_t kNearEndTicks = 4;
// Every download awaits its file steps one at a time, and the manager's steps, the media
// merges and the syncs of resume saves share the pool: with a thread per download of a
// full queue, a slow sync or a long merge holds up no other download's step.
constexpr std::size_t kBlockingThreads = 8;

// ---- small helpers --------------------------------------------------------------

// A file descriptor closed on destruction.
using Fd = UniqueFd;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

Error io_error(std::string_view what, const std::filesystem::path& file, std::error_code ec) {
  return Error::io(std::string(what) + " " + file.string() + ": " + ec.message());
}

// Writes all of `data` at `offset` (or at the file position when offset < 0).
std::error_code write_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return {};
}

// A stop is a true value or a closed sender.
bool stop_requested(const Control& control) { return control.get() || control.is_closed(); }

// Waits for the control channel to change; the value is left for the caller to read.
asio::awaitable<void> control_ready(Control& control) { co_await control.async_ready(asio::use_awaitable); }

HeaderMap engine_headers(const HeaderMap& caller) {
  HeaderMap out;
  out.reserve(caller.size() + 3);
  for (const auto& h : caller) {
    if (text::iequals_ascii(h.first, "Range") || text::iequals_ascii(h.first, "If-Range") ||
        text::iequals_ascii(h.first, "Accept-Encoding"))
      continue;
    out.push_back(h);
  }
  return out;
}

// True when the answer carries a body encoding other than identity.
bool encoded(const httpclient::ResponseHead& head) {
  const auto value = http::first_value(head.headers, "Content-Encoding");
  return value && !text::iequals_ascii(text::trim(*value), "identity");
}

// "bytes */0": the answer of a server to "bytes=0-" on an empty resource.
bool empty_resource(const httpclient::ResponseHead& head) {
  const auto value = http::header_text(head.headers, "Content-Range");
  if (!value) return false;
  std::string_view v = text::trim(*value);
  if (!v.starts_with("bytes")) return false;
  v = text::trim_start(v.substr(5));
  if (!v.starts_with('*')) return false;
  v = text::trim_start(v.substr(1));
  if (!v.starts_with('/')) return false;
  return http::parse_u64(text::trim(v.substr(1))) == 0u;
}

bool valid_absolute(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed.ok() && !parsed->hostname().empty();
}

// The If-Range value of a validator: a strong entity tag, else the last-modified text.
std::string if_range_of(const std::optional<std::string>& etag, const std::optional<std::string>& last_modified) {
  if (etag && !etag->empty() && !etag->starts_with("W/")) return *etag;
  if (last_modified && !last_modified->empty()) return *last_modified;
  return {};
}

bool file_has_size(const std::filesystem::path& p, std::uint64_t size) {
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto actual = std::filesystem::file_size(p, ec);
  return !ec && actual == size;
}

// Makes the written bytes of `part` durable before a state file claims them.
std::error_code sync_file(const std::filesystem::path& part) {
  Fd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return last_error();
  if (::fdatasync(fd.get()) != 0) return last_error();
  return fd.close();
}

// Names are taken one download at a time: a name stays taken from the claim until its
// download ends, so two downloads of one name in one folder never share a ".part".
std::mutex& claim_mutex() {
  static std::mutex m;
  return m;
}

// The destinations of the downloads running in this process (under claim_mutex). Any
// other ".part" was left by an attempt that ended (a failure, a kill, a crash): it
// belongs to the next attempt of that name, which empties or resumes it.
std::set<std::filesystem::path>& held_destinations() {
  static std::set<std::filesystem::path> held;
  return held;
}

// A destination taken until its download ends.
class Hold {
 public:
  Hold() = default;
  // Under claim_mutex.
  explicit Hold(std::filesystem::path destination) : destination_(std::move(destination)) {
    held_destinations().insert(destination_);
  }
  Hold(Hold&& other) noexcept : destination_(std::exchange(other.destination_, {})) {}
  Hold& operator=(Hold&& other) noexcept {
    std::swap(destination_, other.destination_);
    return *this;
  }
  ~Hold() {
    if (destination_.empty()) return;
    std::lock_guard lock(claim_mutex());
    held_destinations().erase(destination_);
  }

 private:
  std::filesystem::path destination_;
};

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The first of name, "name (1)", ... that no running download holds and that either has
// a resume state (an earlier attempt of this download, whether it fits or not) or no file
// yet. A state without its ".part" is dropped first: it describes no file. Under the
// claim lock. The final rename still never replaces a file that appears meanwhile.
std::filesystem::path choose_destination(const std::filesystem::path& dir, const std::string& name,
                                         std::optional<state::SavedState>& saved) {
  for (std::uint32_t n = 0;; ++n) {
    std::filesystem::path candidate = dir / (n == 0 ? name : files::numbered_name(name, n));
    if (held_destinations().count(candidate) != 0) continue;
    state::remove_if_stale_now(candidate);
    saved = state::load_now(candidate);
    if (saved || !exists_quietly(candidate) || n == std::numeric_limits<std::uint32_t>::max())
      return candidate;
  }
}

// What a segmented download starts from.
struct Start {
  std::filesystem::path destination;
  bool resume = false;
  std::vector<segments::Segment> initial;
  Hold hold;  // empty when the caller chose the destination
};

// Resume only from a state that matches this resource, tiles it, and whose ".part" has
// the full length; anything else starts over under the same name, ".part" emptied.
// `saved` is the state read beside `destination`. Runs on the blocking pool, under the
// claim lock.
Result<Start, Error> prepare_segmented(std::filesystem::path destination, std::optional<state::SavedState> saved,
                                       const std::string& url, const state::Validator& validator) {
  const std::uint64_t size = validator.size;
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);
  const bool resume = saved && state::resumable_with(*saved, validator) && file_has_size(part, size);
  Start out{std::move(destination), resume,
            resume ? std::move(saved->segments) : std::vector<segments::Segment>{{0, size, 0}},
            Hold()};
  // Starting over: a state that claims nothing replaces the old one before ".part" is
  // emptied, or a crash before the first save would resume zeros as downloaded; only a
  // state that reads can claim bytes, so only replacing one needs the syncs (whatever a
  // crash leaves of the fresh state, it, nothing, or the old unreadable text, claims
  // nothing).
  if (!resume) {
    const state::SavedState fresh{url, validator, out.initial};
    if (auto written = json::write_atomic(state::state_path(out.destination), state::serialize(fresh),
                                          /*sync=*/saved.has_value());
        !written)
      return Err{Error::io(written.error())};
  }
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0644));
  if (!fd) return Err{io_error("cannot prepare", part, last_error())};
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Err{io_error("cannot prepare", part, last_error())};
  if (auto ec = fd.close()) return Err{io_error("cannot prepare", part, ec)};
  return out;
}

// The destination of a segmented download in one step (choose_destination), then its
// state and ".part"; held until the download ends.
Result<Start, Error> claim_segmented(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& url, const state::Validator& validator) {
  std::lock_guard lock(claim_mutex());
  std::optional<state::SavedState> saved;
  std::filesystem::path destination = choose_destination(dir, name, saved);
  auto start = prepare_segmented(destination, std::move(saved), url, validator);
  if (start.ok()) start->hold = Hold(std::move(destination));
  return start;
}

// A single stream's destination: the same choice (a retried single stream, or one whose
// server no longer serves ranges, keeps its name), the state beside it dropped (it would
// later mark the zeros of the emptied ".part" as downloaded), ".part" emptied.
struct SingleStart {
  std::filesystem::path destination;
  Fd fd;
  Hold hold;
};
Result<SingleStart, Error> claim_single(const std::filesystem::path& dir, const std::string& name) {
  std::lock_guard lock(claim_mutex());
  std::optional<state::SavedState> saved;
  SingleStart out{choose_destination(dir, name, saved), Fd(), Hold()};
  state::remove_now(out.destination);
  const std::filesystem::path part = files::with_suffix(out.destination, files::kPartSuffix);
  out.fd = Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.fd) return Err{io_error("cannot create", part, last_error())};
  out.hold = Hold(out.destination);
  return out;
}

}  // namespace

std::optional<Error> save_state(SaveGate& gate, std::uint64_t sequence, const std::filesystem::path& part,
                                const std::filesystem::path& destination, const state::SavedState& saved) {
  if (const std::error_code synced = sync_file(part)) return io_error("cannot flush", part, synced);
  std::lock_guard lock(gate.mutex);
  if (gate.published || sequence <= gate.written) return std::nullopt;
  auto written = state::save_now(destination, saved);
  if (!written.ok()) return std::move(written).error();
  gate.written = sequence;
  return std::nullopt;
}

std::error_code publish_saved(SaveGate& gate, const std::filesystem::path& part, std::filesystem::path& destination) {
  const std::filesystem::path planned = destination;  // where the state lives
  std::lock_guard lock(gate.mutex);
  if (const std::error_code moved = files::publish_part(part, destination)) return moved;
  gate.published = true;
  state::remove_now(planned);
  return {};
}

namespace {

// Snapshot first, then flush ".part", then write and sync the state file.
void start_save(const std::shared_ptr<SaveGate>& gate, state::SavedState saved, const std::filesystem::path& part,
                const std::filesystem::path& destination) {
  gate->busy = true;
  asio::post(blocking_pool(), [gate, sequence = ++gate->issued, saved = std::move(saved), part, destination] {
    if (auto failed = save_state(*gate, sequence, part, destination, saved)) {
      std::lock_guard lock(gate->mutex);
      if (!gate->failure) gate->failure = std::move(failed);
    }
    gate->busy = false;
  });
}

// The save that the driver awaits, when it ends without the finished file.
asio::awaitable<Result<void, Error>> save_resume(SaveGate& gate, Shared& shared, const std::string& url,
                                                 const state::Validator& validator,
                                                 const std::filesystem::path& destination) {
  state::SavedState saved = snapshot(url, validator, shared);
  const std::uint64_t sequence = ++gate.issued;
  auto failed = co_await run_blocking(blocking_pool(), [&] {
    return save_state(gate, sequence, shared.part_path, destination, saved);
  });
  if (failed) co_return Err{std::move(*failed)};
  co_return Result<void, Error>{};
}

// Pays `n` bytes to the limiter; false when a stop came first (the chunk is then
// dropped by the caller).
asio::awaitable<bool> pay(const std::shared_ptr<limiter::Limiter>& limiter, std::uint64_t n, Control& control) {
  if (!limiter || !limiter->debit(n)) co_return true;
  if (!limiter->pending_wait()) co_return true;
  auto which = co_await (limiter->wait_paid() || control_ready(control));
  co_return which.index() == 0;
}

// The next body chunk, or nullopt when the control channel changed first. Skips the
// race when the response already holds data (the read then completes at once).
using ChunkResult = Result<std::optional<std::string>, httpclient::Error>;
asio::awaitable<std::optional<ChunkResult>> next_chunk_or_control(httpclient::Response& response,
                                                                  Control& control) {
  if (control.is_ready()) co_return std::nullopt;
  if (response.buffered_bytes() > 0) co_return co_await response.next_chunk();
  auto which = co_await (response.next_chunk() || control_ready(control));
  if (which.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

// ---- naming ---------------------------------------------------------------------

std::string last_path_segment(const std::string& address) {
  std::string path;
  if (auto parsed = url::parse(address); parsed.ok()) {
    path = parsed->pathname();
  } else {
    // Not an address the parser accepts: take the text between the authority and the query.
    std::string_view v = address;
    if (const auto scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
    v = v.substr(0, v.find_first_of("?#"));
    const auto slash = v.find('/');
    path = slash == std::string_view::npos ? std::string() : std::string(v.substr(slash));
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Progress single_progress(const Probe& probe, std::uint64_t downloaded) {
  Progress p;
  p.total = probe.size;
  p.file_name = probe.file_name;
  p.downloaded = downloaded;
  p.connections = 1;
  p.resumable = false;
  return p;
}

// ---- single stream ----------------------------------------------------------------

asio::awaitable<Result<Outcome, Error>> single_stream(Probe probe, std::optional<std::uint64_t> expected,
                                                      std::filesystem::path dir, const Options& options,
                                                      Control& control, ProgressSender& progress) {
  auto claimed = co_await run_blocking(blocking_pool(), [&] { return claim_single(dir, probe.file_name); });
  if (!claimed.ok()) co_return Err{std::move(claimed).error()};
  std::filesystem::path destination = std::move(claimed->destination);
  Fd fd = std::move(claimed->fd);
  const Hold hold = std::move(claimed->hold);
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);

  const auto stopped = [&]() -> Result<Outcome, Error> {
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return Outcome{Stopped{destination}};
  };

  httpclient::Response& response = *probe.response;
  std::uint64_t downloaded = 0;
  auto last_publish = std::chrono::steady_clock::now();
  for (;;) {
    auto chunk = co_await next_chunk_or_control(response, control);
    if (!chunk) co_return stopped();
    if (!chunk->ok()) {
      // A body that ends cleanly before its announced length is short, not a network fault.
      if (chunk->error().kind == httpclient::Error::Kind::ShortBody)
        co_return Err{Error::short_read()};
      co_return Err{Error::http(chunk->error().message)};
    }
    std::optional<std::string>& data = chunk->value();
    if (!data) break;
    if (!co_await pay(options.limiter, data->size(), control)) co_return stopped();
    if (auto ec = write_all(fd.get(), data->data(), data->size(), -1)) co_return Err{io_error("cannot write", part, ec)};
    downloaded += data->size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_publish >= kTick) {
      progress.send(single_progress(probe, downloaded));
      last_publish = now;
    }
  }

  if (expected && downloaded != *expected) co_return Err{Error::short_read()};
  if (auto ec = fd.close()) co_return Err{io_error("cannot write", part, ec)};
  std::error_code renamed;
  co_await run_blocking(blocking_pool(), [&] { renamed = files::publish_part(part, destination); });
  if (renamed) co_return Err{io_error("cannot rename", part, renamed)};
  co_return Outcome{Completed{destination}};
}

// ---- the run ----------------------------------------------------------------------

// The segmented driver on the run's strand; its workers go to `workers_ex`, the
// caller's plain executor, so that they run in parallel.
asio::awaitable<Result<Outcome, Error>> drive(asio::any_io_executor workers_ex, Probe probe, Start start,
                                              std::shared_ptr<httpclient::Client> client, std::string url,
                                              const Options& options, Control control, ProgressSender& progress);

asio::awaitable<Result<Outcome, Error>> run_on_strand(asio::any_io_executor workers_ex,
                                                      std::shared_ptr<httpclient::Client> client, std::string url,
                                                      std::filesystem::path dir, const Options& options,
                                                      Control control, ProgressSender progress) {
  if (!valid_absolute(url)) co_return Err{Error::http("invalid address: " + url)};

  httpclient::Request request;
  request.url = url;
  request.headers = engine_headers(options.headers);
  request.headers.emplace_back("Range", "bytes=0-");
  request.headers.emplace_back("Accept-Encoding", "identity");
  request.decode_content = false;
  // With one connection the probe's answer is the whole body, read by one writer; with
  // several it is the first segment's, gathered into chunks.
  request.receive_buffer = options.connections <= 1 ? kStraightReceiveBytes : kChunkedReceiveBytes;

  if (control.is_ready()) co_return Outcome{Stopped{dir}};
  auto sent = co_await (client->send(std::move(request)) || control_ready(control));
  if (sent.index() == 1) co_return Outcome{Stopped{dir}};
  auto& answer = std::get<0>(sent);
  if (!answer.ok()) co_return Err{Error::http(answer.error().message)};

  Probe probe;
  const httpclient::ResponseHead& head = answer->head();
  // Length the body must have for the single stream to be complete.
  std::optional<std::uint64_t> expected;
  if (head.status == 206) {
    const auto range = http::content_range(head.headers);
    if (!range || range->start != 0 || encoded(head)) co_return Err{Error::bad_range()};
    probe.size = range->total;
    probe.resumable = range->total.has_value();
    if (!range->total) {
      const auto last = http::content_range_last(head.headers);
      if (!last || *last == std::numeric_limits<std::uint64_t>::max()) co_return Err{Error::bad_range()};
      expected = *last + 1;
    }
  } else if (head.status == 416 && empty_resource(head)) {
    probe.size = 0;
    probe.resumable = true;
  } else if (head.status >= 200 && head.status <= 299) {
    if (!http::first_value(head.headers, "Content-Encoding")) probe.size = head.content_length;
    expected = probe.size;
  } else {
    co_return Err{Error::status(static_cast<std::uint16_t>(head.status))};
  }
  probe.url = head.final_url;
  probe.etag = http::header_text(head.headers, "ETag");
  probe.last_modified = http::header_text(head.headers, "Last-Modified");

  probe.file_name = name_from_answer(head);
  if (options.file_name && !text::trim(*options.file_name).empty()) probe.file_name = files::sanitize(*options.file_name);
  probe.response.emplace(std::move(answer).value());

  if (probe.resumable && probe.size) {
    const state::Validator validator{*probe.size, probe.etag, probe.last_modified};
    auto claimed = co_await run_blocking(blocking_pool(),
                                         [&] { return claim_segmented(dir, probe.file_name, url, validator); });
    if (!claimed.ok()) co_return Err{std::move(claimed).error()};
    co_return co_await drive(std::move(workers_ex), std::move(probe), std::move(claimed).value(), std::move(client),
                             std::move(url), options, std::move(control), progress);
  }
  co_return co_await single_stream(std::move(probe), expected, std::move(dir), options, control, progress);
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Result<Outcome, Error>>> run_wrapped(asio::any_io_executor workers_ex,
                                                                   std::shared_ptr<httpclient::Client> client,
                                                                   std::string url, std::filesystem::path dir,
                                                                   const Options& options, Control control,
                                                                   ProgressSender progress) {
  co_return co_await run_on_strand(std::move(workers_ex), std::move(client), std::move(url), std::move(dir), options,
                                   std::move(control), std::move(progress));
}

}  // namespace

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(TimePoint due) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

std::string name_from_answer(const httpclient::ResponseHead& head) {
  std::optional<std::string> name;
  if (const auto disposition = http::first_value(head.headers, "Content-Disposition");
      disposition && text::is_valid_utf8(*disposition)) {
    name = name_from_disposition(*disposition);
  }
  if (!name) {
    std::string segment = last_path_segment(head.final_url);
    if (!segment.empty()) name = http::percent_decode(segment);
  }
  return files::sanitize(name ? *name : std::string("download"));
}

asio::awaitable<Result<Outcome, Error>> run(std::shared_ptr<httpclient::Client> client, std::string url,
                                            std::filesystem::path dir, const Options& options, Control control,
                                            ProgressSender progress) {
  // One strand for the whole run, so that its races (`||`) never run two completions
  // at once on the multi-thread runtime.
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(base);
  auto result = co_await asio::co_spawn(strand,
                                        run_wrapped(base, std::move(client), std::move(url), std::move(dir), options,
                                                    std::move(control), std::move(progress)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

// ---- segment worker ---------------------------------------------------------------

namespace {

struct RequestEnd {
  bool progress = false;
};

// Writes `size` bytes into segment `index` at its position, which advances only after
// each write; true when the segment (or the hold on it) ended, which ends the request.
// `written` counts the bytes that went to the file.
Result<bool, Error> write_at(Shared& shared, int fd, std::size_t index, const char* data, std::size_t size,
                             bool& progress, std::size_t& written) {
  written = 0;
  while (written < size) {
    std::uint64_t n = 0;
    std::uint64_t pos = 0;
    {
      std::lock_guard lock(shared.plan_mutex);
      n = segments::room(shared.plan, index, size - written);
      pos = shared.plan.segments[index].pos;
      if (n == 0) segments::release(shared.plan, index);
    }
    if (n == 0) return true;
    std::error_code ec;
    {
      std::lock_guard lock(shared.write_mutex);
      ec = write_all(fd, data + written, n, static_cast<off_t>(pos));
    }
    if (ec) return Err{io_error("cannot write", shared.part_path, ec)};
    bool ended = false;
    {
      std::lock_guard lock(shared.plan_mutex);
      ended = segments::advance(shared.plan, index, n);
    }
    written += n;
    progress = true;
    if (ended) return true;
  }
  return false;
}

// Writes the buffer (see write_at) and empties it.
Result<bool, Error> flush(Shared& shared, int fd, std::size_t index, std::string& buffer, bool& progress) {
  std::size_t written = 0;
  auto ended = write_at(shared, fd, index, buffer.data(), buffer.size(), progress, written);
  buffer.clear();
  return ended;
}

// Writes a segment's body as it is received, on the client's thread: no hop to the
// worker per chunk. libcurl hands the body over in pieces of at most 16 KiB; the pieces
// of one socket read are gathered into one write (of at most kStraightWriteBytes), since
// a buffered write has a fixed cost per call (the inode lock, the time stamps) that
// 16 KiB writes paid eight times over. Gathered bytes are written once the read's pieces
// are all in (delivered), so none wait for a next read. Positions advance after each
// write under the plan's lock (write_at), as with chunks. Once a speed limit is set it
// refuses, so that every byte from then on is paid for before it is written (the
// worker's chunk loop). The worker touches it only after the drain has completed, and
// then writes what may still be gathered (finish).
class FileSink final : public httpclient::BodySink {
 public:
  FileSink(std::shared_ptr<Shared> shared, Fd fd, std::size_t index, std::uint64_t range_left)
      : shared_(std::move(shared)), fd(std::move(fd)), index_(index), range_left(range_left) {}

  Take take(const char* data, std::size_t size) override {
    if (shared_->limiter && shared_->limiter->limited()) return write_gathered() ? Take::End : Take::Refuse;
    // Only the stated range is written: a body running past it is cut there.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, range_left));
    range_left -= n;
    range_ended = range_left == 0;
    if (!gathered_.empty() && gathered_.size() + n > kStraightWriteBytes && write_gathered()) return Take::End;
    if (gathered_.empty() && n >= kStraightWriteBytes) {
      if (write(data, n)) return Take::End;
    } else {
      if (gathered_.capacity() < kStraightWriteBytes) gathered_.reserve(kStraightWriteBytes);
      gathered_.append(data, n);
    }
    if (!range_ended) return Take::All;
    write_gathered();
    return Take::End;
  }

  Take delivered() override { return write_gathered() ? Take::End : Take::All; }

  // Writes what is still gathered; on the worker, after the drain has completed.
  void finish() {
    if (!error && !segment_ended) write_gathered();
  }

  std::shared_ptr<Shared> shared_;  // owned: the client may call take() up to the drain's end
  Fd fd;
  std::size_t index_;
  std::uint64_t range_left;  // of the bytes taken, gathered ones included
  bool progress = false;
  bool range_ended = false;
  bool segment_ended = false;  // the segment or the hold on it ended (write_at)
  std::optional<Error> error;

 private:
  // True when nothing more can be written: an error, or the segment's end.
  bool write(const char* data, std::size_t size) {
    std::size_t written = 0;
    auto ended = write_at(*shared_, fd.get(), index_, data, size, progress, written);
    if (!ended.ok()) {
      error = ended.error();
      return true;
    }
    segment_ended = *ended;
    return segment_ended;
  }

  bool write_gathered() {
    if (gathered_.empty()) return false;
    const bool over = write(gathered_.data(), gathered_.size());
    gathered_.clear();
    return over;
  }

  std::string gathered_;
};

void release(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.plan_mutex);
  segments::release(shared.plan, index);
}

// Checks a ranged answer for position `pos`.
Result<void, Error> check_answer(const Shared& shared, const httpclient::ResponseHead& head, std::uint64_t pos) {
  if (head.status != 206) {
    if (head.status >= 200 && head.status <= 299) {
      // With If-Range a full answer means the validator no longer matches.
      if (!shared.if_range.empty()) return Err{Error::changed()};
      return Err{Error::bad_range()};
    }
    return Err{Error::status(static_cast<std::uint16_t>(head.status))};
  }
  const auto range = http::content_range(head.headers);
  if (!range) return Err{Error::bad_range()};
  if (range->start != pos) {
    if (range->total && *range->total != shared.size) return Err{Error::changed()};
    return Err{Error::bad_range()};
  }
  if (range->total && *range->total != shared.size) return Err{Error::changed()};
  if (encoded(head)) return Err{Error::bad_range()};
  // A server that ignores If-Range sends the bytes of whatever version it has now; the
  // validator it states for them must still be the one we asked for.
  if (!shared.if_range.empty()) {
    const auto stated = http::header_text(head.headers, shared.if_range_is_etag ? "ETag" : "Last-Modified");
    if (stated && *stated != shared.if_range) return Err{Error::changed()};
  }
  return {};
}

asio::awaitable<Result<RequestEnd, Error>> one_request(const std::shared_ptr<Shared>& owner, Control& control,
                                                       std::size_t index, std::optional<httpclient::Response> first) {
  Shared& shared = *owner;
  std::uint64_t pos = 0;
  {
    std::lock_guard lock(shared.plan_mutex);
    pos = shared.plan.segments[index].pos;
  }

  std::optional<httpclient::Response> response = std::move(first);
  if (!response) {
    httpclient::Request request;
    request.url = shared.url;
    request.headers = shared.headers;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(pos) + "-");
    request.headers.emplace_back("Accept-Encoding", "identity");
    if (!shared.if_range.empty()) request.headers.emplace_back("If-Range", shared.if_range);
    request.decode_content = false;
    request.receive_buffer = shared.straight_writes ? kStraightReceiveBytes : kChunkedReceiveBytes;
    if (control.is_ready()) {
      release(shared, index);
      co_return RequestEnd{};
    }
    auto sent = co_await (shared.client->send(std::move(request)) || control_ready(control));
    if (sent.index() == 1) {
      release(shared, index);
      control.get_and_mark_seen();
      co_return RequestEnd{};
    }
    auto& answer = std::get<0>(sent);
    if (!answer.ok()) co_return Err{Error::http(answer.error().message)};
    if (auto checked = check_answer(shared, answer->head(), pos); !checked.ok()) co_return Err{checked.error()};
    response.emplace(std::move(answer).value());
  }

  Fd fd(::open(shared.part_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) co_return Err{io_error("cannot open", shared.part_path, last_error())};

  // Only the bytes of the stated range are the ones asked for: a body that runs past the
  // Content-Range's last byte is cut there, never written over the next positions.
  std::uint64_t range_left = std::numeric_limits<std::uint64_t>::max();
  if (const auto last = http::content_range_last(response->head().headers); last && *last >= pos)
    range_left = *last - pos + 1;
  bool range_ended = false;

  // One buffer per request, reused after each flush: appending into memory already
  // touched costs a copy, where fresh large allocations cost page faults. Reserved at
  // its first use: a body that comes in large chunks never needs it.
  std::string buffer;
  bool progress = false;
  bool interrupted = false;
  bool body_over = false;

  // One writer, unlimited: straight from the receive path into the file (FileSink),
  // no copy into chunks and no hop per chunk. A stop ends
  // the drain at once (the race cancels it, which ends the transfer); what was written
  // up to then is in the plan.
  if (shared.straight_writes && (!shared.limiter || !shared.limiter->limited())) {
    auto sink = std::make_shared<FileSink>(owner, std::move(fd), index, range_left);
    std::optional<Result<httpclient::Drained, httpclient::Error>> drained;
    if (!control.is_ready()) {
      auto which = co_await (response->drain(sink) || control_ready(control));
      if (which.index() == 0) drained.emplace(std::move(std::get<0>(which)));
    }
    sink->finish();
    fd = std::move(sink->fd);
    progress = sink->progress;
    range_left = sink->range_left;
    range_ended = sink->range_ended;
    if (sink->error) co_return Err{std::move(*sink->error)};
    // Ended by write_at: the hold is already let go of, as after a flush that ends it.
    if (sink->segment_ended) co_return RequestEnd{progress};
    if (!drained) {
      interrupted = true;
      body_over = true;
    } else if (!drained->ok()) {
      co_return Err{Error::http(drained->error().message)};
    } else {
      body_over = drained->value() != httpclient::Drained::SinkRefused;
    }
  }

  while (!body_over) {
    auto chunk = co_await next_chunk_or_control(*response, control);
    if (!chunk) {
      interrupted = true;
      break;
    }
    // The buffered bytes are dropped: pos stays at the end of the last flush.
    if (!chunk->ok()) co_return Err{Error::http(chunk->error().message)};
    std::optional<std::string>& data = chunk->value();
    if (!data) break;
    if (data->size() >= range_left) {
      data->resize(static_cast<std::size_t>(range_left));
      range_ended = true;
    }
    range_left -= data->size();
    if (!co_await pay(shared.limiter, data->size(), control)) {
      interrupted = true;  // the unpaid chunk is dropped
      break;
    }
    // Flush first when the chunk would not fit: the buffer then never grows past its
    // reserved size (a reallocation would copy it and fault in fresh memory).
    if (!buffer.empty() && buffer.size() + data->size() > kBufferBytes) {
      auto flushed = flush(shared, fd.get(), index, buffer, progress);
      if (!flushed.ok()) co_return Err{flushed.error()};
      if (*flushed) co_return RequestEnd{progress};  // segment done: drop the rest of the body
    }
    // A large chunk with nothing buffered before it is written as it came: copying it
    // into the buffer first would only add a pass over every byte.
    if (buffer.empty() && data->size() >= kBufferBytes / 2) {
      auto flushed = flush(shared, fd.get(), index, *data, progress);
      response->recycle(std::move(*data));
      if (!flushed.ok()) co_return Err{flushed.error()};
      if (*flushed) co_return RequestEnd{progress};  // segment done: drop the rest of the body
      if (range_ended) break;
      continue;
    }
    if (buffer.capacity() < kBufferBytes) buffer.reserve(kBufferBytes);
    buffer.append(*data);
    response->recycle(std::move(*data));
    if (buffer.size() >= kBufferBytes) {
      auto flushed = flush(shared, fd.get(), index, buffer, progress);
      if (!flushed.ok()) co_return Err{flushed.error()};
      if (*flushed) co_return RequestEnd{progress};  // segment done: drop the rest of the body
    }
    if (range_ended) break;
  }

  if (!buffer.empty()) {
    auto flushed = flush(shared, fd.get(), index, buffer, progress);
    if (!flushed.ok()) co_return Err{flushed.error()};
    if (*flushed) co_return RequestEnd{progress};
  }
  if (interrupted) {
    if (stop_requested(control)) {
      release(shared, index);
      co_return RequestEnd{progress};
    }
    control.get_and_mark_seen();
  }
  bool done = false;
  bool range_read = false;
  {
    std::lock_guard lock(shared.plan_mutex);
    done = segments::finished(shared.plan, index);
    // A range shorter than asked for, read to its end: the rest is asked for anew.
    range_read = !done && range_ended && progress && !interrupted;
    if (done || range_read) segments::release(shared.plan, index);
  }
  if (range_read) co_return RequestEnd{progress};
  // Still held: the worker's error path lets go of it, exactly once. A release here as
  // well could drop the hold of a worker that took the segment up in between.
  if (!done) co_return Err{Error::short_read()};
  co_return RequestEnd{progress};
}

}  // namespace

asio::awaitable<Result<void, Error>> segment_worker(std::shared_ptr<Shared> shared, Control control,
                                                    std::optional<FirstAssignment> first) {
  std::uint32_t attempts = 0;
  for (;;) {
    if (stop_requested(control)) {
      if (first) release(*shared, first->index);  // hand the unread assignment back
      co_return Result<void, Error>{};
    }
    std::size_t index = 0;
    std::optional<httpclient::Response> response;
    if (first) {
      index = first->index;
      response.emplace(std::move(first->response));
      first.reset();
    } else {
      std::lock_guard lock(shared->plan_mutex);
      const auto work = segments::next_work(shared->plan);
      if (!work) co_return Result<void, Error>{};
      index = *work;
    }

    auto result = co_await one_request(shared, control, index, std::move(response));
    if (result.ok()) {
      if (result->progress) attempts = 0;
      continue;
    }
    release(*shared, index);
    const std::uint32_t previous = attempts++;
    if (attempts > shared->retries || result.error().kind() == Error::Kind::Changed)
      co_return Err{std::move(result).error()};
    const auto due =
        shared->clock->now() + std::chrono::seconds(1u << std::min<std::uint32_t>(previous, 4));
    if (control.is_ready()) co_return Result<void, Error>{};
    auto which = co_await (shared->clock->sleep_until(due) || control_ready(control));
    if (which.index() == 1) co_return Result<void, Error>{};
  }
}

// ---- segmented driver ---------------------------------------------------------------

bool one_writer_only(const segments::Plan& plan) {
  std::size_t unfinished = 0;
  bool splittable = false;
  for (const auto& s : plan.segments) {
    if (s.pos >= s.end) continue;
    ++unfinished;
    splittable = s.end - s.pos >= 2 * plan.min_split;
  }
  return unfinished <= 1 && !splittable;
}

state::SavedState snapshot(const std::string& url, const state::Validator& validator, Shared& shared) {
  state::SavedState out{url, validator, {}};
  std::lock_guard lock(shared.plan_mutex);
  out.segments = segments::sorted(shared.plan.segments);
  return out;
}

namespace {

// runtime::Interval on the engine's clock: ticks at start + k * period, missed ones
// skipped; a tick cancelled by the race keeps the schedule.
class Ticker {
 public:
  Ticker(Clock& clock, Clock::TimePoint::duration period)
      : clock_(clock), period_(period), next_(clock.now() + period) {}

  asio::awaitable<void> tick() {
    co_await clock_.sleep_until(next_);
    const auto now = clock_.now();
    next_ += period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  Clock& clock_;
  Clock::TimePoint::duration period_;
  Clock::TimePoint next_;
};

// Bytes of the file written so far, resumed ones included.
std::uint64_t written_bytes(Shared& shared) {
  std::lock_guard lock(shared.plan_mutex);
  std::uint64_t n = 0;
  for (const auto& s : shared.plan.segments) {
    if (!s.empty()) n += s.pos - s.start;
  }
  return n;
}

asio::awaitable<Result<Outcome, Error>> drive(asio::any_io_executor workers_ex, Probe probe, Start start,
                                              std::shared_ptr<httpclient::Client> client, std::string url,
                                              const Options& options, Control control, ProgressSender& progress) {
  const std::uint64_t size = *probe.size;
  const state::Validator validator{size, probe.etag, probe.last_modified};
  std::filesystem::path destination = std::move(start.destination);
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);
  const bool resume = start.resume;
  std::vector<segments::Segment> initial = std::move(start.initial);
  const Hold hold = std::move(start.hold);

  auto shared = std::make_shared<Shared>();
  shared->url = probe.url;
  // The caller's headers came with `url`: after a redirect to another site its
  // credentials stay behind, for every segment request, retry and resume.
  shared->headers = ondrix::url::headers_for(engine_headers(options.headers), url, probe.url);
  shared->part_path = part;
  shared->client = std::move(client);
  shared->plan = segments::plan(std::move(initial), options.min_split);
  shared->size = size;
  shared->limiter = options.limiter;
  shared->retries = options.retries;
  if (options.clock) shared->clock = options.clock;
  shared->if_range = if_range_of(probe.etag, probe.last_modified);
  shared->if_range_is_etag = !shared->if_range.empty() && shared->if_range == probe.etag;

  std::optional<FirstAssignment> first;
  if (!resume) {
    std::optional<std::size_t> index;
    {
      std::lock_guard lock(shared->plan_mutex);
      index = segments::next_work(shared->plan);
    }
    if (index && probe.response) first.emplace(FirstAssignment{*index, std::move(*probe.response)});
  }
  probe.response.reset();

  JoinSet<Result<void, Error>> workers(workers_ex);
  std::uint64_t n = std::max<std::uint64_t>(options.connections, 1);
  {
    std::lock_guard lock(shared->plan_mutex);
    shared->straight_writes = n == 1 || one_writer_only(shared->plan);
  }
  // A plan that can never give a second worker work gets one worker: the others would
  // only start, find nothing and end, each a round of hand-overs between threads, which
  // for a list of small files was a good part of every download's cost.
  if (shared->straight_writes) n = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    workers.spawn(segment_worker(shared, control, i == 0 ? std::move(first) : std::nullopt));
  }

  const auto publish = [&] {
    Progress p;
    p.total = size;
    p.file_name = probe.file_name;
    p.resumable = true;
    {
      std::lock_guard lock(shared->plan_mutex);
      for (std::size_t i = 0; i < shared->plan.segments.size(); ++i) {
        const auto& s = shared->plan.segments[i];
        if (!s.empty()) p.downloaded += s.pos - s.start;
        if (shared->plan.active[i]) ++p.connections;
      }
      p.segments = segments::sorted(shared->plan.segments);
    }
    progress.send(std::move(p));
  };

  std::optional<Error> slot;
  auto gate = std::make_shared<SaveGate>();
  std::uint32_t since_save = 1;                           // the first tick comes at once
  std::uint64_t written_before = written_bytes(*shared);  // at the previous tick
  publish();
  Ticker ticker(*shared->clock, kTick);
  for (;;) {
    // ready() takes nothing: a worker's result that comes with a tick is not lost.
    auto next = co_await (workers.ready() || ticker.tick());
    if (next.index() == 0) {
      auto joined = workers.try_join();
      if (!joined) break;  // every worker has returned
      if (joined->failed()) {
        slot = Error::io("segment task failed");
        continue;
      }
      auto result = joined->get();
      if (!result.ok()) slot = std::move(result).error();
      continue;
    }
    publish();
    std::optional<Error> failed;
    {
      std::lock_guard lock(gate->mutex);
      failed = std::move(gate->failure);
    }
    if (failed) {
      co_await workers.cancel();
      co_return Err{std::move(*failed)};
    }
    // A save that falls due while the pool still works on this download's last one waits
    // for a later tick, and so does one that the finished file would make moot: at the
    // last tick's pace the rest arrives within kNearEndTicks (a sync started then would
    // only hold up the end). A stall slows the pace, and the save follows.
    const std::uint64_t written = written_bytes(*shared);
    const std::uint64_t pace = written - written_before;
    written_before = written;
    const bool near_end = pace > 0 && size - std::min(written, size) < pace * kNearEndTicks;
    if (++since_save >= kSaveEvery && !gate->busy && !near_end) {
      since_save = 0;
      start_save(gate, snapshot(url, validator, *shared), part, destination);
    }
  }

  // The workers wrote their last buffers after the last tick: the final record shows
  // the positions that the state file is about to keep.
  publish();
  bool unfinished = false;
  {
    std::lock_guard lock(shared->plan_mutex);
    for (const auto& s : shared->plan.segments) unfinished = unfinished || (s.start < s.end && s.pos < s.end);
  }
  if (!unfinished) {
    std::error_code moved;
    co_await run_blocking(blocking_pool(), [&] { moved = publish_saved(*gate, part, destination); });
    if (moved) co_return Err{io_error("cannot rename", part, moved)};
    co_return Outcome{Completed{destination}};
  }
  auto saved_end = co_await save_resume(*gate, *shared, url, validator, destination);
  if (!saved_end.ok()) co_return Err{std::move(saved_end).error()};
  if (stop_requested(control)) co_return Outcome{Stopped{destination}};
  if (slot) co_return Err{std::move(*slot)};
  co_return Err{Error::short_read()};
}

asio::awaitable<std::optional<Result<Outcome, Error>>> drive_wrapped(
    asio::any_io_executor workers_ex, Probe probe, std::filesystem::path destination,
    std::shared_ptr<httpclient::Client> client, std::string url, const Options& options, Control control,
    ProgressSender& progress) {
  const state::Validator validator{*probe.size, probe.etag, probe.last_modified};
  auto claimed = co_await run_blocking(blocking_pool(), [&] {
    std::lock_guard lock(claim_mutex());
    return prepare_segmented(destination, state::load_now(destination), url, validator);
  });
  if (!claimed.ok()) co_return Err{std::move(claimed).error()};
  co_return co_await drive(std::move(workers_ex), std::move(probe), std::move(claimed).value(), std::move(client),
                           std::move(url), options, std::move(control), progress);
}

}  // namespace

asio::awaitable<Result<Outcome, Error>> segmented(Probe probe, std::filesystem::path destination, std::uint64_t size,
                                                  std::shared_ptr<httpclient::Client> client, std::string url,
                                                  const Options& options, Control control,
                                                  ProgressSender& progress) {
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  probe.size = size;
  auto result = co_await asio::co_spawn(asio::make_strand(base),
                                        drive_wrapped(base, std::move(probe), std::move(destination),
                                                      std::move(client), std::move(url), options, std::move(control),
                                                      progress),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace ondrix::download
