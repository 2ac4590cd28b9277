#include "media/split.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "engine/files.hpp"
#include "media/hls_download.hpp"
#include "media/hls_text.hpp"
#include "media/mux_job.hpp"
#include "runtime/first_of.hpp"
#include "runtime/runtime.hpp"
#include "url/site.hpp"

namespace ondrix::split {

namespace fs = std::filesystem;
using download::Outcome;
using media::Error;
using LegResult = Result<Outcome, Error>;

namespace {

// The file's size when its metadata can be read.
asio::awaitable<std::optional<std::uint64_t>> metadata_size(fs::path path) {
  co_return co_await runtime::run_blocking(download::blocking_pool(), [&]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  });
}

// The size of a regular file of this user with one name (never through a link), else
// none: only such a leg file is one an earlier run of ours finished.
asio::awaitable<std::optional<std::uint64_t>> own_file_size(fs::path path) {
  co_return co_await runtime::run_blocking(download::blocking_pool(), [&]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (!mux::is_own_file(path) || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  });
}

// Renames on the blocking pool, replacing the target; the system's text on failure.
asio::awaitable<std::optional<std::string>> rename_over(fs::path from, fs::path to) {
  co_return co_await runtime::run_blocking(download::blocking_pool(), [&]() -> std::optional<std::string> {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return ec.message();
    return std::nullopt;
  });
}

// The extension after the last ".", none when that dot starts the name.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool stop_requested(const download::Control& control) { return control.get() || control.is_closed(); }

// co_spawn and the awaitable operators need default-constructible results.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Publishes one combined record each time either leg publishes, until both have ended.
asio::awaitable<bool> combine_progress(runtime::WatchReceiver<download::Progress> picture,
                                       runtime::WatchReceiver<download::Progress> sound,
                                       download::ProgressSender& out, std::string name) {
  bool picture_open = true;
  bool sound_open = true;
  while (picture_open || sound_open) {
    std::size_t which = picture_open ? 0 : 1;
    if (picture_open && sound_open) which = co_await runtime::first_of(picture, sound);
    auto& leg = which == 0 ? picture : sound;
    if (!co_await leg.changed()) {
      (which == 0 ? picture_open : sound_open) = false;
      continue;
    }
    out.send(combine(picture.get(), sound.get(), name));
  }
  co_return true;
}

asio::awaitable<void> relay_until(download::Control job, LegsStop legs, runtime::WatchReceiver<bool> legs_done) {
  using namespace runtime;
  co_await (relay_control(std::move(job), std::move(legs)) || legs_done.wait_for([](bool v) { return v; }));
}

asio::awaitable<LegResult> run(std::shared_ptr<httpclient::Client> client, std::string video_url,
                               std::string audio_url, fs::path dir,
                               std::optional<std::string> file_name, download::Options options,
                               download::Control control, download::ProgressSender progress) {
  // The first free output name, or the one whose work folder an earlier run of this
  // source left.
  const std::string stem = output_stem(file_name);
  const std::string key = source::key_of(options.source, video_url + "\n" + audio_url);
  auto claimed = co_await runtime::run_blocking(download::blocking_pool(), [&] {
    return hls_download::claim_work(
        dir, [&](std::uint32_t n) { return output_name(stem, n); }, kWorkSuffix, key,
        options.private_folder);
  });
  if (!claimed) co_return Err{Error::disk(claimed.error().message())};
  const hls_download::Claimed where = std::move(claimed).value();
  // The legs work through the folder opened, never by its name again.
  const fs::path work = where.work_through();
  const std::string name = where.output.has_filename()
                               ? text::decode_lossy(where.output.filename().native())
                               : std::string();

  auto [stop_tx, stop_rx] = runtime::watch_channel<bool>(false);
  const LegsStop stop = std::make_shared<runtime::WatchSender<bool>>(std::move(stop_tx));

  // The relay runs until it passed a stop on or the legs have ended (`legs_done`).
  auto [legs_done, legs_done_rx] = runtime::watch_channel<bool>(false);
  asio::co_spawn(runtime::new_strand(co_await asio::this_coro::executor),
                 relay_until(control, stop, std::move(legs_done_rx)), asio::detached);

  auto [picture_tx, picture_rx] = runtime::watch_channel<download::Progress>(download::Progress{});
  auto [sound_tx, sound_rx] = runtime::watch_channel<download::Progress>(download::Progress{});

  download::Options picture_options = options;
  picture_options.file_name = std::string(kVideoLeg);
  picture_options.source = source::part_of(key, kVideoLeg);
  download::Options sound_options = options;
  // The headers came with the picture's address: the sound's gets credentials only on its site.
  sound_options.headers = ondrix::url::headers_for(options.headers, video_url, audio_url);
  sound_options.file_name = std::string(kAudioLeg);
  sound_options.source = source::part_of(key, kAudioLeg);
  sound_options.connections = sound_connections(options.connections);

  using namespace runtime;
  auto [picture, sound, combined] = co_await (
      optional_of(download_legs(client, std::move(video_url), work, std::string(kVideoLeg),
                                std::move(picture_options), stop_rx, stop,
                                std::move(picture_tx))) &&
      optional_of(download_legs(client, std::move(audio_url), work, std::string(kAudioLeg),
                                std::move(sound_options), stop_rx, stop, std::move(sound_tx))) &&
      combine_progress(std::move(picture_rx), std::move(sound_rx), progress, name));
  (void)combined;
  legs_done.send(true);

  const bool stopped = stop_requested(control);
  if (!picture->ok() && !stopped) co_return Err{picture->error()};
  if (!sound->ok() && !stopped) co_return Err{sound->error()};
  const auto* video = picture->ok() ? std::get_if<download::Completed>(&**picture) : nullptr;
  const auto* audio = sound->ok() ? std::get_if<download::Completed>(&**sound) : nullptr;
  if (!video || !audio) co_return download::Stopped{where.output};

  const fs::path assembly = work / kAssembly;
  Result<void, mux::Error> merged;
  try {
    merged = co_await mux::merge_on(download::blocking_pool(), video->path, audio->path, assembly);
  } catch (const std::exception& e) {
    co_return Err{Error::disk(std::string("merge job failed: ") + e.what())};
  }
  if (!merged) co_return Err{Error::mux(merged.error())};
  // The merge synced the assembly: it is durable before it is named and the legs go. A
  // file that appeared under the output's name meanwhile is never replaced: the next free
  // number is taken.
  fs::path named = where.output_through();
  const std::error_code published = co_await runtime::run_blocking(
      download::blocking_pool(), [&] { return files::publish_part(assembly, named); });
  if (published) co_return Err{Error::disk(published.message())};
  // The output has its name: a work folder left behind is said, and the download is done.
  co_await runtime::run_blocking(download::blocking_pool(), [&] { where.remove_work(); });
  co_return download::Completed{where.output.parent_path() / named.filename()};
}

asio::awaitable<std::optional<LegResult>> run_wrapped(std::shared_ptr<httpclient::Client> client,
                                                      std::string video_url, std::string audio_url, fs::path dir,
                                                      std::optional<std::string> file_name,
                                                      download::Options options, download::Control control,
                                                      download::ProgressSender progress) {
  co_return co_await run(std::move(client), std::move(video_url), std::move(audio_url), std::move(dir),
                         std::move(file_name), std::move(options), std::move(control), std::move(progress));
}

}  // namespace

std::string output_stem(const std::optional<std::string>& name) {
  std::string text = name ? std::string(text::trim(*name)) : std::string();
  if (text.empty()) text = "video";
  const auto dot = text.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = text::ascii_lower(std::string_view(text).substr(dot + 1));
    if (ext == "mp4" || ext == "m4a" || ext == "mkv" || ext == "webm") text.resize(dot);
  }
  return files::sanitize(text);
}

std::string output_name(const std::string& stem, std::uint32_t n) {
  // The work folder "<output>.ondrix-mux" is a name of the same folder: it must fit too.
  constexpr std::size_t kMaxBytes = 255 - kWorkSuffix.size();
  const std::string name = stem + ".mp4";
  return n == 0 ? files::fit_name(name, kMaxBytes) : files::numbered_name(name, n, kMaxBytes);
}

bool is_hls_leg(std::string_view url) {
  const auto end = url.find_first_of("?#");
  const std::string path = text::ascii_lower(url.substr(0, end));
  return path.size() > 4 && path.ends_with(".m3u8");
}

std::uint64_t sound_connections(std::uint64_t picture) { return picture / 2 > 1 ? picture / 2 : 1; }

download::Progress combine(const download::Progress& picture, const download::Progress& sound,
                           const std::string& name) {
  download::Progress out;
  if (picture.total && sound.total) out.total = *picture.total + *sound.total;
  out.file_name = name;
  out.segments = picture.segments;
  const std::uint64_t shift = picture.total.value_or(0);
  for (auto s : sound.segments) {
    s.start += shift;
    s.end += shift;
    s.pos += shift;
    out.segments.push_back(s);
  }
  out.downloaded = picture.downloaded + sound.downloaded;
  out.connections = picture.connections + sound.connections;
  out.parts = {0, 0};
  out.resumable = picture.resumable && sound.resumable;
  // A wait the server asked for is said while no leg transfers.
  if (out.connections == 0) out.wait_seconds = std::max(picture.wait_seconds, sound.wait_seconds);
  return out;
}

asio::awaitable<bool> path_exists(fs::path path) {
  co_return (co_await metadata_size(std::move(path))).has_value();
}

asio::awaitable<void> relay_control(download::Control job, LegsStop legs) {
  // wait_for ends true on a stop, false when the job's sender closed without one.
  co_await job.wait_for([](bool v) { return v; });
  legs->send(true);
}

asio::awaitable<LegResult> download_legs(std::shared_ptr<httpclient::Client> client, std::string url, fs::path work,
                                         std::string leg_name, download::Options options,
                                         download::Control control, LegsStop stop,
                                         download::ProgressSender progress) {
  const fs::path leg = work / leg_name;
  if (const auto size = co_await own_file_size(leg)) {
    // Both downloaders name a file only once it is whole: an earlier run finished it.
    download::Progress whole;
    whole.total = *size;
    whole.downloaded = *size;
    progress.send(std::move(whole));
    co_return download::Completed{leg};
  }
  const auto fail = [&stop](Error e) -> LegResult {
    stop->send(true);
    return Err{std::move(e)};
  };
  if (is_hls_leg(url)) {
    auto r = co_await hls_download::download(std::move(client), std::move(url), work, leg_name, options,
                                             std::move(control), std::move(progress));
    if (!r) co_return fail(r.error());
    const auto* done = std::get_if<download::Completed>(&*r);
    if (!done) co_return *r;
    if (extension_of(done->path.filename().native()) == "ts") {
      co_return fail(Error::mux(mux::Error::unsupported(std::string(kMpegTsRefusal))));
    }
    if (done->path != leg) {
      // Only this leg's file is at fault: the other leg goes on, and its file stays whole
      // for a later run.
      if (auto failed = co_await rename_over(done->path, leg)) co_return Err{Error::disk(*failed)};
    }
    co_return download::Completed{leg};
  }
  auto r = co_await download::run(std::move(client), std::move(url), work, options, std::move(control),
                                  std::move(progress));
  if (!r) co_return fail(Error::engine(r.error()));
  co_return *r;
}

asio::awaitable<Result<download::Outcome, media::Error>> download(std::shared_ptr<httpclient::Client> client,
                                                                   std::string video_url, std::string audio_url,
                                                                   fs::path dir, std::optional<std::string> file_name,
                                                                   const download::Options& options,
                                                                   download::Control control,
                                                                   download::ProgressSender progress) {
  // One strand for the whole run: the awaitable operators below must not run two
  // completions at once on the multi-thread runtime.
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  auto result = co_await asio::co_spawn(runtime::new_strand(base),
                                        run_wrapped(std::move(client), std::move(video_url), std::move(audio_url),
                                                    std::move(dir), std::move(file_name), options,
                                                    std::move(control), std::move(progress)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace ondrix::split
