// The single stream: the probe's answer read to its end into "<destination>.part", then
// synced and moved into place; for a resource without ranges of a known size. Any other
// end removes ".part". On the run's strand; the claim, the sync, the rename and the
// removal go to the blocking pool.
#include "engine/download.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/detail/download_internal.hpp"
#include "engine/files.hpp"
#include "engine/http.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // run_blocking

namespace {

Progress single_progress(const Probe& probe, std::uint64_t downloaded) {
  Progress p;
  p.total = probe.size;
  p.file_name = probe.file_name;
  p.downloaded = downloaded;
  p.connections = 1;
  p.resumable = false;
  return p;
}

using namespace detail;

// Reads the body into ".part", and again from byte 0 after a failure the retry policy
// retries: true at its end, false on a stop.
asio::awaitable<Result<bool, Error>> stream(Probe& probe, std::optional<std::uint64_t> expected,
                                            Fd& fd, const std::filesystem::path& part,
                                            const Options& options,
                                            const std::shared_ptr<httpclient::Client>& client,
                                            const HeaderMap& headers, Control& control,
                                            ProgressSender& progress, retry::Waits& waits) {
  // Each attempt starts again from byte 0: only the bytes past the furthest attempt before
  // it are new (retry::Run), so a server that cuts every answer at one place runs out of
  // attempts while one that cuts now and then still gets the file.
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : steady_clock();
  std::optional<httpclient::Response> response = std::move(probe.response);
  std::uint64_t furthest = 0;
  retry::Run run(options.retries);
  auto last_publish = std::chrono::steady_clock::now();
  const auto report = [&](std::uint64_t left) {
    Progress p = single_progress(probe, 0);
    p.wait_seconds = left;
    progress.send(std::move(p));
  };
  const auto request = [&] { return first_request(probe.url, headers, 1); };
  for (;;) {
    std::uint64_t downloaded = 0;
    std::optional<Error> failed;
    retry::Failure failure{retry::Again::Always, std::nullopt};
    for (;;) {
      auto chunk = co_await next_chunk_or_control(*response, control);
      if (!chunk) co_return false;
      if (!chunk->ok()) {
        // A body that ends cleanly before its announced length is short, not a network fault.
        failed = chunk->error().kind == httpclient::Error::Kind::ShortBody
                     ? Error::short_stream()
                     : detail::network_error(chunk->error());
        failure = retry::of(chunk->error(), retry::Stage::Body);
        break;
      }
      std::optional<std::string>& data = chunk->value();
      if (!data) break;
      if (!co_await pay(options.limiter, data->size(), control)) co_return false;
      if (auto ec = write_all(fd.get(), data->data(), data->size(), -1))
        co_return Err{io_error("cannot write", part, ec)};
      downloaded += data->size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_publish >= kTick) {
        progress.send(single_progress(probe, downloaded));
        last_publish = now;
      }
    }
    if (!failed && expected && downloaded != *expected) failed = Error::short_stream();
    if (!failed) co_return true;
    response.reset();
    if (run.gained(downloaded > furthest ? downloaded - furthest : 0)) waits.progressed();
    furthest = std::max(furthest, downloaded);

    // The next attempt: the same first request, until an answer from byte 0 comes.
    const auto wait = run.next(failure);
    if (!wait) co_return Err{std::move(*failed)};
    const auto waited = co_await retry::wait(*clock, waits, *wait, false, control);
    if (waited == retry::Waited::Stopped) co_return false;
    if (waited == retry::Waited::OverBound) co_return Err{std::move(*failed)};
    auto asked = co_await ask_first(*client, request, retry::Stage::Head, run, waits, *clock,
                                    control, report);
    if (!asked.ok()) co_return Err{std::move(asked).error()};
    if (!*asked) co_return false;
    const httpclient::ResponseHead& head = (*asked)->head();
    if (head.status == 206) {
      const auto range = http::content_range(head.headers);
      if (!range || range->start != 0) co_return Err{Error::bad_range()};
    } else if (head.status < 200 || head.status > 299) {
      co_return Err{Error::status(static_cast<std::uint16_t>(head.status))};
    }
    response.emplace(std::move(**asked));
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
      co_return Err{io_error("cannot write", part, last_error())};
  }
}

// A single stream never resumes: what it ends with other than the finished file is only
// in the way of its retry, which then takes the same name. Closed and removed on the
// pool: the last close of a large unlinked file frees all its extents.
asio::awaitable<void> discard(Fd& fd, const std::filesystem::path& part) {
  co_await run_blocking(blocking_pool(), [&fd, &part] {
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  });
}

// The data on disk before the name says "finished", then the name.
std::error_code finish(Fd& fd, const std::filesystem::path& part, std::filesystem::path& destination) {
  if (::fdatasync(fd.get()) != 0) return last_error();
  if (auto ec = fd.close()) return ec;
  return files::publish_part(part, destination);
}

}  // namespace

namespace detail {

asio::awaitable<Result<Outcome, Error>> single_stream(Probe probe, std::optional<std::uint64_t> expected,
                                                      std::filesystem::path dir, const std::string& url,
                                                      const Options& options,
                                                      std::shared_ptr<httpclient::Client> client, HeaderMap headers,
                                                      Control& control, ProgressSender& progress,
                                                      std::shared_ptr<retry::Waits> waits) {
  auto claimed = co_await run_blocking(blocking_pool(), [&] {
    return claim_single(dir, probe.file_name, url, source::key_of(options.source, url),
                        options.private_folder);
  });
  if (!claimed.ok()) co_return Err{std::move(claimed).error()};
  std::filesystem::path destination = std::move(claimed->destination);
  Fd fd = std::move(claimed->fd);
  const Hold hold = std::move(claimed->hold);
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);

  auto ended = co_await stream(probe, expected, fd, part, options, client, headers, control, progress, *waits);
  if (!ended.ok()) {
    co_await discard(fd, part);
    co_return Err{std::move(ended).error()};
  }
  if (!*ended) {
    co_await discard(fd, part);
    co_return Outcome{Stopped{destination}};
  }
  std::error_code renamed;
  co_await run_blocking(blocking_pool(), [&] { renamed = finish(fd, part, destination); });
  if (renamed) {
    co_await discard(fd, part);
    co_return Err{io_error("cannot rename", part, renamed)};
  }
  co_return Outcome{Completed{destination}};
}

}  // namespace detail

}  // namespace ondrix::download
