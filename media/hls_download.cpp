#include "media/hls_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/text.hpp"
#include "engine/detail/download_internal.hpp"
#include "engine/files.hpp"
#include "media/mux.hpp"
#include "runtime/join_set.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "url/site.hpp"

namespace ondrix::hls_download {

using media::Error;
using namespace runtime;  // awaitable operators
namespace fs = std::filesystem;

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr std::size_t kAssemblyBuffer = std::size_t{1} << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

Error disk_error(std::string_view what, const fs::path& file, const std::error_code& ec) {
  return Error::disk(std::string(what) + " " + file.string() + ": " + ec.message());
}

// A stop is a true value or a closed sender.
bool stop_requested(const download::Control& control) { return control.get() || control.is_closed(); }

asio::awaitable<void> control_ready(download::Control& control) {
  co_await control.async_ready(asio::use_awaitable);
}

// Pays `n` bytes to the limiter; false when a stop came first.
asio::awaitable<bool> pay(const std::shared_ptr<limiter::Limiter>& limiter, std::uint64_t n,
                          download::Control& control) {
  if (!limiter || !limiter->debit(n)) co_return true;
  for (;;) {
    if (!limiter->pending_wait()) co_return true;
    if (stop_requested(control)) co_return false;
    auto which = co_await (limiter->wait_paid() || control_ready(control));
    if (which.index() == 0) co_return true;
    control.get_and_mark_seen();
  }
}

// The answer's head, racing the control channel when there is one; nullopt = stopped.
using Sent = Result<httpclient::Response, httpclient::Error>;
asio::awaitable<std::optional<Sent>> send_or_stop(httpclient::Client& client, const httpclient::Request& request,
                                                  download::Control* control) {
  if (!control) co_return co_await client.send(request);
  for (;;) {
    if (stop_requested(*control)) co_return std::nullopt;
    auto sent = co_await (client.send(request) || control_ready(*control));
    if (sent.index() == 0) co_return std::move(std::get<0>(sent));
    control->get_and_mark_seen();  // a change that is not a stop: ask again
  }
}

// The next body chunk, or nullopt when a stop came first.
using Chunk = Result<std::optional<std::string>, httpclient::Error>;
asio::awaitable<std::optional<Chunk>> chunk_or_stop(httpclient::Response& response, download::Control* control) {
  if (!control || response.buffered_bytes() > 0) {
    if (control && stop_requested(*control)) co_return std::nullopt;
    co_return co_await response.next_chunk();
  }
  for (;;) {
    if (stop_requested(*control)) co_return std::nullopt;
    auto which = co_await (response.next_chunk() || control_ready(*control));
    if (which.index() == 0) co_return std::move(std::get<0>(which));
    // next_chunk() was cancelled, which ends the transfer: only a stop may get here
    // without losing the body.
    control->get_and_mark_seen();
    if (stop_requested(*control)) co_return std::nullopt;
    co_return co_await response.next_chunk();
  }
}

download::HeaderMap request_headers(const download::HeaderMap& caller) {
  download::HeaderMap out;
  for (const auto& h : caller) {
    if (text::iequals_ascii(h.first, "Range")) continue;  // ours alone
    out.push_back(h);
  }
  return out;
}

// The client's failure in the engine's words: its common causes, the proxy's among them,
// read in the user's language.
Error network_failure(const httpclient::Error& error) {
  return Error::engine(download::detail::network_error(error));
}

// A playlist fetch; nullopt = stopped (only with a control channel).
asio::awaitable<Result<std::optional<HlsPlaylist>, Error>> fetch_playlist(httpclient::Client& client,
                                                                          const std::string& url,
                                                                          const download::HeaderMap& headers,
                                                                          download::Control* control) {
  httpclient::Request request;
  request.url = url;
  request.headers = request_headers(headers);
  auto sent = co_await send_or_stop(client, request, control);
  if (!sent) co_return std::optional<HlsPlaylist>{};
  if (!sent->ok()) co_return Err{network_failure(sent->error())};
  httpclient::Response response = std::move(*sent).value();
  const int status = response.head().status;
  if (status < 200 || status > 299) co_return Err{Error::status(static_cast<std::uint16_t>(status))};
  const Error too_large = Error::network("playlist larger than 32 MiB");
  if (const auto n = response.head().content_length; n && *n > kMaxPlaylistBytes) co_return Err{too_large};
  std::string body;
  for (;;) {
    auto chunk = co_await chunk_or_stop(response, control);
    if (!chunk) co_return std::optional<HlsPlaylist>{};
    if (!chunk->ok()) co_return Err{network_failure(chunk->error())};
    if (!chunk->value()) break;
    const std::string& data = *chunk->value();
    if (data.size() > kMaxPlaylistBytes - body.size()) co_return Err{too_large};
    body += data;
  }
  // Up to 32 MiB of text and kMaxPlaylistEntries resolutions: not on a runtime thread.
  auto parsed = co_await run_blocking(download::blocking_pool(), [&] { return parse_playlist_text(body, url); });
  if (!parsed.ok()) co_return Err{Error::playlist(std::move(parsed).error())};
  co_return std::optional<HlsPlaylist>(std::move(*parsed));
}

// The last component of a path as UTF-8 text.
std::string file_name_of(const fs::path& p) { return text::decode_lossy(p.filename().native()); }

struct ActiveGuard {
  std::atomic<std::uint64_t>& active;
  explicit ActiveGuard(std::atomic<std::uint64_t>& a) : active(a) { ++active; }
  ~ActiveGuard() { --active; }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
};

enum class AttemptEnd { Completed, Stopped };

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Gives a whole ".part" file its final name: synced first, so that the name never stands
// for bytes a crash could still take. Its length is recorded before the rename, so that
// no final name is ever without its record, even when the process is killed in between.
// A record that cannot be written (or is lost) only costs a later run a fetch.
std::optional<Error> seal(const HlsShared& shared, UniqueFd& fd, const fs::path& part_file,
                          const fs::path& final_file, std::uint64_t length) {
  if (::fsync(fd.get()) != 0) return disk_error("cannot write", part_file, last_error());
  if (auto ec = fd.close()) return disk_error("cannot write", part_file, ec);
  if (shared.lengths_fd >= 0) {
    // One write per line: lines of workers appending at once never interleave. Not
    // synced: a name whose record a power cut took is only fetched again.
    const std::string line = final_file.filename().string() + " " + std::to_string(length) + "\n";
    (void)!::write(shared.lengths_fd, line.data(), line.size());
  }
  if (::rename(part_file.c_str(), final_file.c_str()) != 0)
    return disk_error("cannot rename", part_file, last_error());
  return std::nullopt;
}

// The lengths "lengths" records, by file name; a line cut short or malformed is no record.
std::map<std::string, std::uint64_t> recorded_lengths(const fs::path& work) {
  std::map<std::string, std::uint64_t> out;
  const auto text = file::read_regular(work / std::string(kLengthsName));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) continue;
    const std::string_view digits = line.substr(space + 1);
    std::uint64_t length = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) continue;
    out[std::string(line.substr(0, space))] = length;
  }
  return out;
}

// One GET of one segment (or the initialization section) into its ".part" file, renamed
// to its final name when whole.
// `failure`: what the retry policy makes of an error (another attempt, by default).
asio::awaitable<Result<AttemptEnd, Error>> attempt(HlsShared& shared, download::Control& control,
                                                   std::uint64_t number, download::retry::Failure& failure) {
  ActiveGuard counted(shared.active);
  const bool is_init = number == kInitNumber;
  const std::string& uri = is_init ? shared.init->uri : shared.segments[number].uri;
  const std::optional<ByteRange> range = is_init ? shared.init->range : shared.segments[number].range;
  const fs::path final_file = final_path(shared, number);
  fs::path part_file = final_file;
  part_file.replace_extension(".part");

  httpclient::Request request;
  request.url = uri;
  // A playlist may name hosts of any site: the credentials go only to those of its own.
  request.headers = request_headers(ondrix::url::headers_for(shared.headers, shared.origin, uri));
  request.decode_content = false;
  if (range) {
    const std::uint64_t last = saturating_add(range->offset, std::max<std::uint64_t>(range->length, 1) - 1);
    request.headers.emplace_back("Range", "bytes=" + std::to_string(range->offset) + "-" + std::to_string(last));
  }
  auto sent = co_await send_or_stop(*shared.client, request, &control);
  if (!sent) co_return AttemptEnd::Stopped;
  if (!sent->ok()) {
    failure = download::retry::of(sent->error(), download::retry::Stage::Head);
    co_return Err{network_failure(sent->error())};
  }
  httpclient::Response response = std::move(*sent).value();
  const int status = response.head().status;
  if (status < 200 || status > 299) {
    // A status that says "later" is asked again, when the server asks, after its wait;
    // any other as often as the retries allow (a playlist's host may be flaky).
    failure = download::retry::of_status(response.head());
    failure.again = download::retry::Again::Always;
    co_return Err{Error::status(static_cast<std::uint16_t>(status))};
  }

  // A whole resource sent for a ranged request: keep only the range.
  const bool cut = range && status == 200;
  std::uint64_t skip = cut ? range->offset : 0;
  const std::uint64_t keep = cut ? range->length : std::numeric_limits<std::uint64_t>::max();

  UniqueFd fd = mux::create_fresh(part_file, 0644);
  if (!fd) co_return Err{disk_error("cannot create", part_file, last_error())};

  std::uint64_t added = 0;  // what this attempt added to shared.bytes
  auto take_back = [&] { shared.bytes -= added; };
  bool stopped = false;
  for (;;) {
    if (added >= keep) break;  // the range is complete; the rest of the body is not needed
    auto chunk = co_await chunk_or_stop(response, &control);
    if (!chunk) {
      stopped = true;
      break;
    }
    if (!chunk->ok()) {
      take_back();
      failure = download::retry::of(chunk->error(), download::retry::Stage::Body);
      co_return Err{network_failure(chunk->error())};
    }
    if (!chunk->value()) break;
    std::string& data = *chunk->value();
    if (!co_await pay(shared.limiter, data.size(), control)) {
      stopped = true;
      break;
    }
    std::string_view piece = data;
    const std::uint64_t skipped = std::min<std::uint64_t>(skip, piece.size());
    piece.remove_prefix(skipped);
    skip -= skipped;
    if (piece.size() > keep - added) piece = piece.substr(0, keep - added);
    for (std::size_t written = 0; written < piece.size();) {
      const ssize_t n = ::write(fd.get(), piece.data() + written, piece.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto ec = last_error();
        take_back();
        co_return Err{disk_error("cannot write", part_file, ec)};
      }
      written += static_cast<std::size_t>(n);
    }
    added += piece.size();
    shared.bytes += piece.size();
    response.recycle(std::move(data));
  }
  if (stopped) {
    fd.close();
    take_back();
    co_await run_blocking(download::blocking_pool(), [&part_file] { ::unlink(part_file.c_str()); });
    co_return AttemptEnd::Stopped;
  }
  if (cut && added < keep) {
    take_back();
    co_return Err{Error::engine(engine::Error::short_read())};
  }
  response.cancel();
  auto sealed = co_await run_blocking(
      download::blocking_pool(), [&] { return seal(shared, fd, part_file, final_file, added); });
  if (sealed) {
    take_back();
    co_return Err{std::move(*sealed)};
  }
  if (is_init) {
    shared.init_whole = true;
  } else {
    ++shared.done;
  }
  co_return AttemptEnd::Completed;
}

// Copies `from` whole to the end of `to` through `buffer`.
std::error_code append_file(int to, const fs::path& from, std::vector<char>& buffer) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return last_error();
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(to, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      written += w;
    }
  }
}

// Joins the files into "<output>.part" in the work folder, syncs it, gives it its name
// (never replacing) and removes the work folder. On failure what was written stays. The
// work folder goes once the output has its name; a folder that cannot be removed leaves
// the download complete (the file is there), and is said on stderr.
Result<fs::path, Error> assemble(const HlsShared& shared, const Claimed& claimed) {
  const fs::path output = claimed.output;
  const fs::path part = shared.work / files::with_suffix(output.filename(), files::kPartSuffix);
  UniqueFd out = mux::create_fresh(part, 0644);
  if (!out) return Err{disk_error("cannot create", part, last_error())};
  std::vector<char> buffer(kAssemblyBuffer);
  const auto copy = [&](const fs::path& file) -> std::optional<Error> {
    if (auto ec = append_file(out.get(), file, buffer)) return disk_error("cannot copy", file, ec);
    return std::nullopt;
  };
  if (shared.init) {
    if (auto e = copy(final_path(shared, kInitNumber))) return Err{*e};
  }
  for (std::uint64_t i = 0; i < shared.segments.size(); ++i) {
    if (auto e = copy(segment_path(shared.work, i))) return Err{*e};
  }
  // Durable before it is named and before the segments it was made of go.
  if (::fdatasync(out.get()) != 0) return Err{disk_error("cannot write", part, last_error())};
  if (auto ec = out.close()) return Err{disk_error("cannot write", part, ec)};
  fs::path named = claimed.output_through();
  if (auto ec = files::publish_part(part, named)) return Err{disk_error("cannot rename", part, ec)};
  claimed.remove_work();
  return output.parent_path() / named.filename();
}

using RunResult = Result<download::Outcome, Error>;

asio::awaitable<RunResult> run(std::shared_ptr<httpclient::Client> client, std::string url, fs::path dir,
                               std::optional<std::string> name, download::Options options,
                               download::Control control, download::ProgressSender& progress) {
  const auto stopped_at = [](fs::path p) { return RunResult{download::Outcome{download::Stopped{std::move(p)}}}; };

  // 1.-3. The playlist, the variant, the refusals.
  auto fetched = co_await fetch_playlist(*client, url, options.headers, &control);
  if (!fetched.ok()) co_return Err{std::move(fetched).error()};
  if (!*fetched) co_return stopped_at(dir);
  HlsPlaylist playlist = std::move(**fetched);
  if (const auto* master = std::get_if<MasterPlaylist>(&playlist)) {
    auto chosen = choose_variant(*master);
    if (!chosen.ok()) co_return Err{std::move(chosen).error()};
    const std::string variant_url = (*chosen)->uri;
    auto variant = co_await fetch_playlist(
        *client, variant_url, ondrix::url::headers_for(options.headers, url, variant_url),
        &control);
    if (!variant.ok()) co_return Err{std::move(variant).error()};
    if (!*variant) co_return stopped_at(dir);
    if (std::holds_alternative<MasterPlaylist>(**variant)) co_return Err{Error::of(Error::Kind::NestedMaster)};
    playlist = std::move(**variant);
  }
  MediaPlaylist media = std::get<MediaPlaylist>(std::move(playlist));
  if (auto refused = refusal(media)) co_return Err{std::move(*refused)};

  // 4.-7. The output's name and its work folder.
  const std::string base = base_name(url, name);
  const std::string_view ext = media.init ? "mp4" : "ts";
  auto& pool = download::blocking_pool();
  const std::string key = source::key_of(options.source, url);
  auto claimed = co_await run_blocking(pool, [&] {
    return claim_work(
        dir, [&](std::uint32_t n) { return candidate_name(base, ext, n); }, kWorkSuffix, key,
        options.private_folder);
  });
  if (!claimed) {
    co_return Err{disk_error("cannot create", work_folder(dir / candidate_name(base, ext, 0), kWorkSuffix),
                             claimed.error())};
  }
  const fs::path output = claimed->output;
  // Every file of the run goes through the folder opened, never by its name again.
  const fs::path work = claimed->work_through();

  // Outlives the workers: they end before the run returns.
  UniqueFd lengths_fd;
  auto shared = std::make_shared<HlsShared>();
  shared->segments = std::move(media.segments);
  shared->init = std::move(media.init);
  shared->headers = options.headers;
  shared->origin = url;
  shared->limiter = options.limiter;
  shared->retries = options.retries;
  shared->work = work;
  shared->client = client;
  if (options.clock) shared->clock = options.clock;

  // 8. Resume: a final file counts as complete when its recorded length is its size; any
  // other is fetched again (a crash, or a file cut short since, cannot be told apart).
  // Only files of this user with one name count: the folder may have been writable by
  // others before it was taken up.
  co_await run_blocking(pool, [&] {
    const fs::path lengths_file = work / std::string(kLengthsName);
    if (!mux::is_own_file(lengths_file)) ::unlink(lengths_file.c_str());
    const std::map<std::string, std::uint64_t> lengths = recorded_lengths(work);
    const auto scan = [&](std::uint64_t number) {
      const fs::path file = final_path(*shared, number);
      struct stat st {};
      const bool found = mux::is_own_file(file) && ::lstat(file.c_str(), &st) == 0;
      const auto size = found ? static_cast<std::uint64_t>(st.st_size) : std::uint64_t{0};
      const auto recorded = lengths.find(file.filename().string());
      if (found && recorded != lengths.end() && recorded->second == size) {
        shared->bytes += size;
        if (number != kInitNumber) {
          ++shared->done;
        } else {
          shared->init_whole = true;
        }
      } else {
        shared->queue.push_back(number);
      }
    };
    if (shared->init) scan(kInitNumber);
    for (std::uint64_t i = 0; i < shared->segments.size(); ++i) scan(i);
    lengths_fd = UniqueFd(::open(lengths_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    shared->lengths_fd = lengths_fd.get();
  });

  // 9.-10. The workers, with a progress record every 250 ms. They watch the run's own
  // channel: a stop is passed on to it, and so is a number that used up its retries, which
  // ends the transfers and back-offs of the others at once.
  auto halt_channel = watch_channel<bool>(stop_requested(control));
  WatchSender<bool>& halt = halt_channel.first;
  const download::Control& halt_watch = halt_channel.second;
  bool halted = halt.get();
  const auto halt_workers = [&] {
    if (!std::exchange(halted, true)) halt.send(true);
  };
  const std::uint64_t count = std::clamp<std::uint64_t>(options.connections, 1, kMaxWorkers);
  JoinSet<Result<void, Error>> workers(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; i < count; ++i) workers.spawn(segment_worker(shared, halt_watch));

  const std::uint64_t in_all = shared->segments.size();
  const std::string file_name = file_name_of(output);
  const auto publish = [&] {
    download::Progress p;
    const std::uint64_t done = shared->done.load();
    const std::uint64_t bytes = shared->bytes.load();
    p.total = estimate_total(in_all, done, bytes);
    p.file_name = file_name;
    p.downloaded = bytes;
    p.connections = shared->active.load();
    if (p.connections == 0) p.wait_seconds = shared->waits.asked_left(shared->clock->now());
    p.parts = {done, in_all};
    p.resumable = true;
    progress.send(std::move(p));
  };
  std::optional<Error> recorded;
  publish();
  download::Ticker interval(*shared->clock, kTick);
  for (;;) {
    // ready() takes nothing: a worker's result that comes with a tick is not lost.
    if (halted) {
      auto next = co_await (workers.ready() || interval.tick());
      if (next.index() == 1) {
        publish();
        continue;
      }
    } else {
      auto next = co_await (workers.ready() || interval.tick() || control_ready(control));
      if (next.index() == 1) {
        publish();
        continue;
      }
      if (next.index() == 2) {
        control.get_and_mark_seen();
        if (stop_requested(control)) halt_workers();
        continue;
      }
    }
    auto joined = workers.try_join();
    if (!joined) break;  // every worker has returned
    if (joined->failed()) {
      std::string what = "segment task failed";
      try {
        std::rethrow_exception(joined->error());
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      recorded = Error::disk(what);
      continue;
    }
    auto result = joined->get();
    if (!result.ok()) {
      recorded = std::move(result).error();
      halt_workers();
    }
  }
  publish();

  // 11. Every segment final: assemble, whatever the control channel says.
  if (shared->done.load() == in_all && has_init_segment(*shared)) {
    auto assembled = co_await run_blocking(pool, [&] { return assemble(*shared, *claimed); });
    if (!assembled.ok()) co_return Err{std::move(assembled).error()};
    co_return RunResult{download::Outcome{download::Completed{std::move(*assembled)}}};
  }
  if (stop_requested(control)) co_return stopped_at(output);
  if (recorded) co_return Err{std::move(*recorded)};
  co_return Err{Error::engine(engine::Error::short_read())};
}

asio::awaitable<std::optional<RunResult>> run_wrapped(std::shared_ptr<httpclient::Client> client, std::string url,
                                                      fs::path dir, std::optional<std::string> name,
                                                      download::Options options, download::Control control,
                                                      download::ProgressSender progress) {
  co_return co_await run(std::move(client), std::move(url), std::move(dir), std::move(name), std::move(options),
                         std::move(control), progress);
}

}  // namespace

std::optional<std::uint64_t> HlsShared::pop() {
  std::lock_guard lock(queue_mutex);
  if (queue.empty()) return std::nullopt;
  const std::uint64_t n = queue.front();
  queue.pop_front();
  return n;
}

void HlsShared::push_front(std::uint64_t number) {
  std::lock_guard lock(queue_mutex);
  queue.push_front(number);
}

fs::path final_path(const HlsShared& shared, std::uint64_t number) {
  return number == kInitNumber ? shared.work / "init.seg" : segment_path(shared.work, number);
}

bool has_init_segment(const HlsShared& shared) { return !shared.init || shared.init_whole; }

Result<const Variant*, Error> choose_variant(const MasterPlaylist& master) {
  if (master.variants.empty()) return Err{Error::of(Error::Kind::NoVariant)};
  const auto separate = [&](const Variant& v) {
    if (!v.audio) return false;
    return std::any_of(master.audio.begin(), master.audio.end(),
                       [&](const AudioRendition& a) { return a.group == *v.audio && a.uri; });
  };
  const Variant* best = nullptr;
  for (const auto& v : master.variants) {
    if (separate(v)) continue;
    if (!best || v.bandwidth >= best->bandwidth) best = &v;
  }
  if (!best) return Err{Error::of(Error::Kind::SeparateAudio)};
  return best;
}

std::optional<Error> refusal(const MediaPlaylist& media) {
  if (media.encrypted) return Error::of(Error::Kind::Encrypted);
  if (!media.ended) return Error::of(Error::Kind::Live);
  if (media.segments.empty()) return Error::of(Error::Kind::EmptyPlaylist);
  return std::nullopt;
}

std::string base_name(std::string_view url, const std::optional<std::string>& name_override) {
  if (name_override) {
    std::string name(text::trim(*name_override));
    if (!name.empty()) {
      if (const auto dot = name.rfind('.'); dot != std::string::npos) {
        const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
        if (ext == "ts" || ext == "mp4" || ext == "m3u8") name.resize(dot);
      }
      return files::sanitize(name);
    }
  }
  std::string_view address = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string_view> pieces;
  while (!address.empty()) {
    const auto slash = address.find('/');
    const std::string_view piece = address.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    address.remove_prefix(slash + 1);
  }
  if (pieces.empty()) return files::sanitize("video");
  const std::string_view last = pieces.back();
  const std::string_view stem = last.substr(0, last.rfind('.'));
  static constexpr std::string_view kGeneric[] = {"index", "master", "playlist", "manifest", "chunklist",
                                                  "prog_index"};
  const std::string lower = text::ascii_lower(stem);
  if (std::find(std::begin(kGeneric), std::end(kGeneric), lower) != std::end(kGeneric)) {
    if (pieces.size() < 2 || pieces[pieces.size() - 2].find(':') != std::string_view::npos)
      return files::sanitize("video");
    return files::sanitize(pieces[pieces.size() - 2]);
  }
  return files::sanitize(stem);
}

std::string candidate_name(const std::string& base, std::string_view ext, std::uint32_t n) {
  const std::string name = base + "." + std::string(ext);
  if (n == 0) return files::fit_name(name, kMaxOutputNameBytes);
  return files::numbered_name(name, n, kMaxOutputNameBytes);
}

Result<WorkFolder, std::error_code> take_work_folder(const folder::Folder& parent,
                                                     const std::string& name, folder::Folder& out) {
  auto made = folder::make_in(parent, name, 0700);
  if (made) {
    out = std::move(made).value();
    return WorkFolder::Made;
  }
  if (made.error() != std::errc::file_exists) return Err{made.error()};
  auto opened = folder::open_in(parent, name);
  if (!opened) {
    if (opened.error() == std::errc::too_many_symbolic_link_levels ||
        opened.error() == std::errc::not_a_directory)
      return WorkFolder::Foreign;
    return Err{opened.error()};
  }
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0) return Err{last_error()};
  if (st.st_uid != ::geteuid()) return WorkFolder::Foreign;
  // Best effort: some file systems keep no modes.
  if ((st.st_mode & 077) != 0) (void)::fchmod(opened->fd(), 0700);
  out = std::move(opened).value();
  return WorkFolder::Resumed;
}

void Claimed::remove_work() const {
  if (auto ec = folder::remove_tree(dir_folder, work.filename().string(), work_folder))
    std::fprintf(stderr, "ondrix: cannot remove %s: %s\n", work.c_str(), ec.message().c_str());
}

Result<Claimed, std::error_code> claim_work(
    const fs::path& dir, const std::function<std::string(std::uint32_t)>& name_of,
    std::string_view suffix, const std::string& key, bool private_folder) {
  auto parent = folder::open(dir, /*create=*/true);
  if (!parent) return Err{parent.error()};
  const auto exists_in = [&](const fs::path& p) {
    struct stat st {};
    return ::fstatat(parent->fd(), p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           errno != ENOENT;
  };
  for (std::uint32_t n = 0;; ++n) {
    Claimed c{dir / name_of(n), {}, {}, {}, {}};
    c.work = work_folder(c.output, suffix);
    const bool last = n == std::numeric_limits<std::uint32_t>::max();
    const auto next = [&]() -> std::optional<std::error_code> {
      if (last) return std::make_error_code(std::errc::file_exists);
      return std::nullopt;
    };
    c.hold = source::Hold::take_if_free(c.work);
    if (c.hold.empty()) {
      if (auto e = next()) return Err{*e};
      continue;
    }
    if (!exists_in(c.work) && exists_in(c.output)) {
      if (auto e = next()) return Err{*e};
      continue;
    }
    auto taken = take_work_folder(*parent, c.work.filename().string(), c.work_folder);
    if (!taken) return Err{taken.error()};
    bool ours = *taken == WorkFolder::Made;
    if (ours) {
      if (!source::write_record(c.work_folder.fd(), key)) return Err{last_error()};
    } else if (*taken == WorkFolder::Resumed) {
      ours = source::takes_up(source::Left{source::read_record(c.work_folder.fd()), std::nullopt},
                              key, key, private_folder);
    }
    if (ours) {
      c.dir_folder = std::move(parent).value();
      return c;
    }
    if (auto e = next()) return Err{*e};
  }
}

std::optional<std::uint64_t> estimate_total(std::uint64_t segments, std::uint64_t done, std::uint64_t bytes) {
  if (done == 0) return std::nullopt;
  const std::uint64_t average = bytes / done;
  if (average != 0 && segments > std::numeric_limits<std::uint64_t>::max() / average) return std::nullopt;
  const std::uint64_t total = segments * average;
  if (total < bytes) return std::nullopt;
  return total;
}

asio::awaitable<Result<void, Error>> segment_worker(std::shared_ptr<HlsShared> shared, download::Control control) {
  for (;;) {
    if (stop_requested(control) || shared->given_up) co_return Result<void, Error>{};
    const auto number = shared->pop();
    if (!number) co_return Result<void, Error>{};
    download::retry::Run run(shared->retries);
    for (;;) {
      download::retry::Failure failure{download::retry::Again::Always, std::nullopt};
      auto result = co_await attempt(*shared, control, *number, failure);
      if (result.ok()) {
        if (*result == AttemptEnd::Stopped) {
          shared->push_front(*number);
          co_return Result<void, Error>{};
        }
        shared->waits.progressed();
        break;
      }
      const auto wait = run.next(failure);
      // Once one number has used its retries the download fails with its error: the
      // other workers neither take it up again nor go on retrying theirs.
      const auto waited = wait && !shared->given_up
                              ? co_await download::retry::wait(*shared->clock, shared->waits, *wait,
                                                               failure.retry_after.has_value(), control)
                              : download::retry::Waited::OverBound;
      if (waited == download::retry::Waited::Done) continue;
      shared->push_front(*number);
      if (waited == download::retry::Waited::Stopped) co_return Result<void, Error>{};
      // Another worker's error stands when it gave up first.
      if (shared->given_up.exchange(true)) co_return Result<void, Error>{};
      co_return Err{std::move(result).error()};
    }
  }
}

asio::awaitable<Result<HlsPlaylist, Error>> parse_playlist(std::shared_ptr<httpclient::Client> client,
                                                           std::string url, download::HeaderMap headers) {
  auto fetched = co_await fetch_playlist(*client, url, headers, nullptr);
  if (!fetched.ok()) co_return Err{std::move(fetched).error()};
  co_return std::move(**fetched);
}

asio::awaitable<Result<PlaylistSummary, Error>> inspect(std::shared_ptr<httpclient::Client> client, std::string url,
                                                        download::HeaderMap headers) {
  auto parsed = co_await parse_playlist(std::move(client), std::move(url), std::move(headers));
  if (!parsed.ok()) co_return Err{std::move(parsed).error()};
  co_return summarize(*parsed);
}

asio::awaitable<Result<download::Outcome, Error>> download(std::shared_ptr<httpclient::Client> client,
                                                           std::string playlist_url, fs::path dir,
                                                           std::optional<std::string> file_name,
                                                           const download::Options& options, download::Control control,
                                                           download::ProgressSender progress) {
  // One strand for the whole run, so that its races (`||`) never run two completions at
  // once on the multi-thread runtime.
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  auto result = co_await asio::co_spawn(new_strand(base),
                                        run_wrapped(std::move(client), std::move(playlist_url), std::move(dir),
                                                    std::move(file_name), options, std::move(control),
                                                    std::move(progress)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace ondrix::hls_download
