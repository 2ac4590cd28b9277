// The segmented driver: starts or resumes the plan, runs the segment workers in a join
// set, publishes progress on its ticks, saves the resume state and moves the finished
// file into place. On the run's strand (segmented() makes one of its own); the workers
// go to the plain executor, the saves and the rename to the blocking pool.
#include "engine/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/detail/download_internal.hpp"
#include "engine/files.hpp"
#include "runtime/join_set.hpp"
#include "runtime/runtime.hpp"
#include "url/site.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // awaitable operators
using namespace detail;

namespace {

// Ticks: every 2 s, the first save on the 8th tick, 1.75 s after the start (the first
// tick comes at once).
constexpr std::uint32_t kSaveEvery = 8;
// Ticks within which a download's rest, at its last tick's pace, makes a save moot.
constexpr std::uint64_t kNearEndTicks = 4;

// The If-Range value of a validator: a strong entity tag, else the last-modified text.
std::string if_range_of(const std::optional<std::string>& etag, const std::optional<std::string>& last_modified) {
  if (etag && !etag->empty() && !etag->starts_with("W/")) return *etag;
  if (last_modified && !last_modified->empty()) return *last_modified;
  return {};
}

// Makes the written bytes of `part` durable before a state file claims them.
std::error_code sync_file(const std::filesystem::path& part) {
  Fd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return last_error();
  if (::fdatasync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace

std::optional<Error> save_state(SaveGate& gate, std::uint64_t sequence, const std::filesystem::path& part,
                                const std::filesystem::path& destination, const state::SavedState& saved) {
  if (const std::error_code synced = sync_file(part)) return io_error("cannot flush", part, synced);
  std::lock_guard lock(gate.io_mutex);
  if (gate.published || sequence <= gate.written) return std::nullopt;
  auto written = state::save_now(destination, saved);
  if (!written.ok()) return std::move(written).error();
  gate.written = sequence;
  return std::nullopt;
}

std::error_code publish_saved(SaveGate& gate, const std::filesystem::path& part, std::filesystem::path& destination) {
  const std::filesystem::path planned = destination;  // where the state lives
  // The data on disk before the name says "finished" and before the state that could
  // resume it goes: a power cut must not leave a finished file with a zero tail.
  if (const std::error_code synced = sync_file(part)) return synced;
  std::lock_guard lock(gate.io_mutex);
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

}  // namespace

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
  state::SavedState out{url, validator, {}, shared.source};
  std::lock_guard lock(shared.plan_mutex);
  out.segments = segments::sorted(shared.plan.segments);
  return out;
}

namespace {

// Bytes of the file written so far, resumed ones included.
std::uint64_t written_bytes(Shared& shared) {
  std::lock_guard lock(shared.plan_mutex);
  std::uint64_t n = 0;
  for (const auto& s : shared.plan.segments) {
    if (!s.empty()) n += s.pos - s.start;
  }
  return n;
}

}  // namespace

namespace detail {

asio::awaitable<Result<Outcome, Error>> drive(asio::any_io_executor workers_ex, Probe probe, Start start,
                                              std::shared_ptr<httpclient::Client> client, std::string url,
                                              const Options& options, Control control, ProgressSender& progress,
                                              std::shared_ptr<retry::Waits> waits) {
  const std::uint64_t size = *probe.size;
  const state::Validator validator = validator_of(probe);
  std::filesystem::path destination = std::move(start.destination);
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);
  const bool resume = start.resume;
  std::vector<segments::Segment> initial = std::move(start.initial);
  const Hold hold = std::move(start.hold);
  const Fd part_lock = std::move(start.lock);  // until the download ends

  auto shared = std::make_shared<Shared>();
  shared->url = probe.url;
  shared->source = source::key_of(options.source, url);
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
  if (waits) shared->waits = std::move(waits);
  shared->closes = probe.closes;
  shared->if_range = if_range_of(probe.etag, probe.last_modified);
  shared->if_range_is_etag = !shared->if_range.empty() && shared->if_range == probe.etag;
  if (probe.response) shared->encoding = content_coding(probe.response->head());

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
    // Said while every connection waits for what the server asked.
    if (p.connections == 0) p.wait_seconds = shared->waits->asked_left(shared->clock->now());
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

}  // namespace detail

namespace {

asio::awaitable<std::optional<Result<Outcome, Error>>> drive_wrapped(
    asio::any_io_executor workers_ex, Probe probe, std::filesystem::path destination,
    std::shared_ptr<httpclient::Client> client, std::string url, const Options& options, Control control,
    ProgressSender& progress) {
  const state::Validator validator = validator_of(probe);
  auto claimed = co_await run_blocking(blocking_pool(), [&] {
    return prepare_segmented(destination, state::load_now(destination), url,
                             source::key_of(options.source, url), validator);
  });
  if (!claimed.ok()) co_return Err{std::move(claimed).error()};
  co_return co_await drive(std::move(workers_ex), std::move(probe), std::move(claimed).value(), std::move(client),
                           std::move(url), options, std::move(control), progress, nullptr);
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
