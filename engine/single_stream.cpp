// The single stream: the probe's answer read to its end into "<destination>.part", then
// moved into place; for a resource without ranges of a known size. On the run's strand;
// the claim and the rename go to the blocking pool.
#include "engine/download.hpp"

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
      co_return Err{detail::network_error(chunk->error())};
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

}  // namespace detail

}  // namespace ondrix::download
