// The grab job: one `Job` from the grabber dialog, run as the crawl and, in source mode,
// the fetch of the style and script files the saved pages use; one grab at a time.
//
// Cancellation contract: the shared `main::Grab` holds the cancel sender of the latest
// grab. A new grab swaps its own sender in and signals the old one; `grab_cancel` takes
// the sender out and signals it. A signalled grab is no failure: run() returns the report of what it found
// or saved until then. Asset fetches in flight are stopped and awaited before run()
// returns; a file being written at that moment may be complete, partial or absent.
// Threads: run() is one task; main::Grab may be used from any thread (its lock is held
// only for the swap or the take, never across a wait).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/grabber/crawl.hpp"
#include "apps/desktop/grabber/records.hpp"
#include "apps/desktop/grabber/running_grab.hpp"
#include "base/result.hpp"
#include "runtime/watch.hpp"

namespace ondrix::grabber {

// The source-mode folder check: the trimmed text must be an absolute path; the folder
// is created with its parents. The error is the translated message.
using DirCheck = std::function<Result<std::filesystem::path, std::string>(std::string_view)>;

// Fetches one asset within limits.asset_time and writes it to `path` when its body came
// whole (Body::whole); true when saved.
asio::awaitable<bool> fetch_asset(std::shared_ptr<httpclient::Client> client, url::Url address,
                                  std::filesystem::path path, std::shared_ptr<AddressGuard> guard,
                                  Context context);

// The body of `grab_site`. Source mode checks `job.dir` first (a refusal touches no
// channel, so a running grab goes on); then the channel swap, the crawl and the assets.
asio::awaitable<Result<GrabReport, std::string>> run(Context context, main::Grab& grab, Job job,
                                                     DirCheck check_dir);

}  // namespace ondrix::grabber
