// The single stream: the probe's answer read to its end into "<destination>.part", then
// synced and moved into place; for a resource without ranges of a known size. Any other
// end removes ".part". On the run's strand; the claim, the sync, the rename and the
// removal go to the blocking pool.
#include "engine/download.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/detail/download_internal.hpp"
#include "engine/files.hpp"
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

using detail::Fd;
using detail::io_error;
using detail::last_error;

// Reads the body into ".part": true at its end, false on a stop.
asio::awaitable<Result<bool, Error>> stream(Probe& probe, std::optional<std::uint64_t> expected, Fd& fd,
                                            const std::filesystem::path& part, const Options& options,
                                            Control& control, ProgressSender& progress) {
  httpclient::Response& response = *probe.response;
  std::uint64_t downloaded = 0;
  auto last_publish = std::chrono::steady_clock::now();
  for (;;) {
    auto chunk = co_await detail::next_chunk_or_control(response, control);
    if (!chunk) co_return false;
    if (!chunk->ok()) {
      // A body that ends cleanly before its announced length is short, not a network fault.
      if (chunk->error().kind == httpclient::Error::Kind::ShortBody) co_return Err{Error::short_stream()};
      co_return Err{detail::network_error(chunk->error())};
    }
    std::optional<std::string>& data = chunk->value();
    if (!data) break;
    if (!co_await detail::pay(options.limiter, data->size(), control)) co_return false;
    if (auto ec = detail::write_all(fd.get(), data->data(), data->size(), -1))
      co_return Err{io_error("cannot write", part, ec)};
    downloaded += data->size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_publish >= detail::kTick) {
      progress.send(single_progress(probe, downloaded));
      last_publish = now;
    }
  }
  if (expected && downloaded != *expected) co_return Err{Error::short_stream()};
  co_return true;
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
                                                      std::filesystem::path dir, const Options& options,
                                                      Control& control, ProgressSender& progress) {
  auto claimed = co_await run_blocking(blocking_pool(), [&] { return claim_single(dir, probe.file_name, options.private_folder); });
  if (!claimed.ok()) co_return Err{std::move(claimed).error()};
  std::filesystem::path destination = std::move(claimed->destination);
  Fd fd = std::move(claimed->fd);
  const Hold hold = std::move(claimed->hold);
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);

  auto ended = co_await stream(probe, expected, fd, part, options, control, progress);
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
