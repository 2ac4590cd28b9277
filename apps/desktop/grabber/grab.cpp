#include "apps/desktop/grabber/grab.hpp"

#include <deque>

#include "apps/desktop/grabber/layout.hpp"
#include "runtime/join_set.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::grabber {

namespace {

using namespace runtime;  // awaitable operators

using Clock = std::chrono::steady_clock;

struct AssetDone {
  url::Url address;
  bool saved = false;
};

asio::awaitable<AssetDone> asset_task(std::shared_ptr<httpclient::Client> client, url::Url address,
                                      std::filesystem::path path, std::shared_ptr<AddressGuard> guard,
                                      Context context) {
  const bool saved = co_await fetch_asset(std::move(client), address, std::move(path), std::move(guard), context);
  co_return AssetDone{std::move(address), saved};
}

}  // namespace

asio::awaitable<bool> fetch_asset(std::shared_ptr<httpclient::Client> client, url::Url address,
                                  std::filesystem::path path, std::shared_ptr<AddressGuard> guard,
                                  Context context) {
  const auto deadline = Clock::now() + context.limits.asset_time;
  auto response = co_await send_get(*client, address, std::move(guard), deadline);
  if (!response) co_return false;
  Body body = co_await read_body(*response, context.limits.max_body, deadline);
  if (!body.whole) co_return false;  // a cut file is a failed one, never written as the file
  if (context.files) {
    co_return co_await runtime::run_blocking(*context.files,
                                             [&path, &bytes = body.bytes] { return save_file(path, bytes); });
  }
  co_return save_file(path, body.bytes);
}

asio::awaitable<Result<GrabReport, std::string>> run(Context context, main::Grab& grab, Job job, DirCheck check_dir) {
  std::optional<std::filesystem::path> root;
  if (job.source) {
    auto checked = check_dir(job.dir);
    if (!checked) co_return Err{std::move(checked).error()};
    root = std::move(checked).value();
  }
  auto channel = runtime::watch_channel<bool>(false);
  grab.start(std::move(channel.first));
  runtime::WatchReceiver<bool> cancel = std::move(channel.second);
  auto crawled = co_await crawl(context, job, root, cancel);
  if (!crawled) co_return Err{std::move(crawled).error()};
  CrawlResult result = std::move(crawled).value();
  GrabReport report;
  report.files = std::move(result.files);
  if (!job.source) co_return report;
  report.saved = std::move(result.saved);
  if (result.cancelled) co_return report;

  SavedSite& saved = *report.saved;
  std::deque<url::Url> queue(std::make_move_iterator(result.assets.begin()),
                             std::make_move_iterator(result.assets.end()));
  runtime::JoinSet<AssetDone> tasks(co_await asio::this_coro::executor);
  std::size_t running = 0;
  for (;;) {
    while (running < context.limits.in_flight && !queue.empty()) {
      url::Url address = std::move(queue.front());
      queue.pop_front();
      auto path = local_path(*root, address, false);
      ++running;
      tasks.spawn(asset_task(context.client, std::move(address), std::move(path), result.guard, context));
    }
    if (running == 0) break;
    // Named locals: g++ 12 mishandles temporaries in a co_await expression inside a loop.
    auto joining = tasks.join_next();
    auto stopping = cancel.wait_for([](bool stop) { return stop; });
    auto outcome = co_await (std::move(joining) || std::move(stopping));
    if (outcome.index() == 1) {
      co_await tasks.cancel();
      break;
    }
    auto& joined = std::get<0>(outcome);
    if (!joined) {
      running = 0;
      continue;
    }
    --running;
    if (joined->failed()) continue;
    AssetDone done = joined->get();
    ++(done.saved ? saved.assets : saved.failed);
    emit_progress(context.events, saved.pages, saved.pages + saved.assets, done.address.href());
  }
  co_return report;
}

}  // namespace ondrix::grabber
