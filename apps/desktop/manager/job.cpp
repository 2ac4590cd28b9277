// One run of a download (execute), the job task around it (run_job) and the ticker.
#include <sys/stat.h>

#include <exception>
#include <iostream>

#include "apps/desktop/manager/antivirus.hpp"
#include "apps/desktop/settings/categories.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/manager/move.hpp"
#include "apps/desktop/manager/page_analysis.hpp"
#include "base/text.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "media/hls_download.hpp"
#include "media/split.hpp"
#include "media/ytdlp.hpp"
#include "platform/platform.hpp"
#include "runtime/first_of.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::manager {

namespace fs = std::filesystem;

namespace {

std::string translate(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

JobFailed failed(i18n::Message reason) {
  std::string text = i18n::render(reason);
  return JobFailed{std::move(text), std::move(reason)};
}

JobResult from_outcome(const download::Outcome& outcome) {
  if (const auto* c = std::get_if<download::Completed>(&outcome)) return JobCompleted{c->path};
  return JobStopped{std::get<download::Stopped>(outcome).path};
}

// The job block of the item's kind. Owns what it needs; the options live as long as it.
asio::awaitable<JobResult> run_kind(std::shared_ptr<httpclient::Client> client, Item item, fs::path folder,
                                    std::shared_ptr<download::Options> options, download::Control control,
                                    download::ProgressSender progress) {
  switch (item.kind) {
    case ItemKind::File: {
      auto r = co_await download::run(std::move(client), item.url, folder, *options, std::move(control),
                                      std::move(progress));
      if (!r) co_return failed(engine::to_message(r.error()));
      co_return from_outcome(*r);
    }
    case ItemKind::Hls: {
      auto r = co_await hls_download::download(std::move(client), item.url, folder, item.filename_override,
                                               *options, std::move(control), std::move(progress));
      if (!r) co_return failed(r.error().message());
      co_return from_outcome(*r);
    }
    case ItemKind::Split: {
      if (!item.audio_url) co_return failed({"mgr.noAudio", {}});
      auto r = co_await split::download(std::move(client), item.url, *item.audio_url, folder, item.filename_override,
                                        *options, std::move(control), std::move(progress));
      if (!r) co_return failed(r.error().message());
      co_return from_outcome(*r);
    }
    case ItemKind::Page: break;
  }
  co_return failed({"mgr.pageNotAnalyzed", {}});
}

void apply_progress(Manager& manager, std::uint64_t id, const download::Progress& p, double speed) {
  manager.update(id, [&](Item& item) {
    if (!p.file_name.empty()) item.filename = p.file_name;
    item.size = p.total;
    item.downloaded = p.downloaded;
    item.connections = p.connections;
    item.wait_seconds = p.wait_seconds;
    item.resumable = p.resumable;
    item.segments = p.segments;
    item.parts = p.parts.second != 0 ? std::optional(p.parts) : std::nullopt;
    item.speed = speed;
  });
}

// Moves a completed file from the work folder into its target folder under a free name,
// then removes the work folder and reads the file's size, in one step on the pool.
asio::awaitable<JobResult> move_into_place(const fs::path& completed, const Item& item, Manager& manager,
                                           std::optional<std::uint64_t>& size) {
  const std::string name = completed.has_filename() ? text::decode_lossy(completed.filename().native()) : "";
  const fs::path folder =
      item.auto_dir ? settings::target_dir(manager.settings(), manager.config().default_dir, name) : item.dir;
  std::optional<fs::path> work;
  if (item.work_dir && manager.is_own_work_dir(item.id, *item.work_dir)) work = *item.work_dir;
  auto moved = co_await runtime::run_blocking(manager.blocking_pool(), [&] {
    auto r = files::move_to_free_name_now(completed, folder, completed.filename().native());
    if (!r) return r;
    std::error_code ec;
    if (const auto n = fs::file_size(*r, ec); !ec) size = n;
    // The file has its place: a work folder left behind is said, not made the item's error.
    if (work) {
      fs::remove_all(*work, ec);
      if (ec) std::cerr << "ondrix: cannot remove " << work->native() << ": " << ec.message() << '\n';
    }
    return r;
  });
  if (!moved) {
    co_return failed(std::move(i18n::Message{"mgr.moveFailed", {}}
                                   .text("dir", text::decode_lossy(folder.native()))
                                   .text("e", moved.error().message())));
  }
  co_return JobCompleted{*moved};
}

}  // namespace

asio::awaitable<std::optional<ItemStatus>> execute(Item item, std::shared_ptr<Manager> manager, download::Control control) {
  const std::uint64_t id = item.id;
  auto end_with_error = [&](i18n::Message reason) {
    manager->update(id, [&](Item& i) {
      set_reason(i, std::move(reason));
      i.status = ItemStatus::Error;
    });
    return ItemStatus::Error;
  };

  // 0. A file the scan flagged goes before a new copy is fetched: filed under a free name
  // beside it, the new one would take over `path` and leave the flagged one with no entry.
  // When it cannot be deleted the item stays as it was.
  if (item.scan && item.scan->state == "threat" && item.path) {
    const fs::path flagged = *item.path;
    const bool deleted = co_await runtime::run_blocking(manager->blocking_pool(), [&] {
      std::error_code ec;
      fs::remove(flagged, ec);
      return !ec;
    });
    const Item before = item;
    manager->update(id, [&](Item& i) {
      if (deleted) {
        i.path.reset();
      } else {
        i.status = ItemStatus::Error;
        i.error = before.error;
        i.reason = before.reason;
        i.scan = before.scan;
      }
    });
    // Nothing ran: no end to report, so no notification of a failure.
    if (!deleted) co_return std::nullopt;
    item.path.reset();
    item.scan.reset();
  }

  // 1. A page is analysed first; a stop during the analysis pauses it.
  if (item.kind == ItemKind::Page) {
    using namespace runtime;
    auto stop = control;
    auto raced = co_await (analyse_page(item, manager) || stop.wait_for([](bool v) { return v; }));
    if (raced.index() == 1) {
      manager->update(id, [](Item& i) { i.status = ItemStatus::Paused; });
      co_return ItemStatus::Paused;
    }
    auto analysed = std::get<0>(std::move(raced));
    if (!analysed) co_return end_with_error(std::move(i18n::Message{"mgr.pageAnalysis", {}}.message("e", analysed.error())));
    item = std::move(*analysed);
  }

  // 2. Options.
  auto options = std::make_shared<download::Options>();
  options->headers = header_map(item.headers);
  options->file_name = item.filename_override;
  options->connections = item.max_connections;
  options->min_split = 1024 * 1024;
  options->limiter = manager->limiter();
  options->retries = 5;
  // The item is the source of what its stopped runs left: a renewed address (a page
  // analysed again) continues them.
  options->source = "item " + std::to_string(id);

  // 3. The folder the job writes into: its private work folder, else the target folder.
  const bool own_work_dir = item.work_dir && manager->is_own_work_dir(id, *item.work_dir);
  const fs::path folder = own_work_dir ? *item.work_dir : item.dir;
  options->private_folder = own_work_dir;
  auto made = co_await runtime::run_blocking(manager->blocking_pool(), [&]() -> std::string {
    if (own_work_dir) {
      auto r = platform::ensure_private_dir(folder);
      return r ? std::string() : r.error().code.message();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec ? ec.message() : std::string();
  });
  if (!made.empty()) co_return end_with_error(std::move(i18n::Message{"mgr.workDir", {}}.text("e", made)));

  // 4. Start the job on its own strand; its end is signalled on `done`.
  auto [progress_tx, progress_rx] = runtime::watch_channel<download::Progress>(download::Progress{});
  auto [done_tx, done_rx] = runtime::watch_channel<bool>(false);
  auto result = std::make_shared<std::optional<JobResult>>();
  {
    auto job = run_kind(manager->client(), item, folder, options, std::move(control), std::move(progress_tx));
    auto ex = runtime::new_strand(co_await asio::this_coro::executor);
    asio::co_spawn(
        ex,
        [](asio::awaitable<JobResult> body, std::shared_ptr<std::optional<JobResult>> out,
           runtime::WatchSender<bool> done) -> asio::awaitable<void> {
          try {
            *out = co_await std::move(body);
          } catch (const std::exception& e) {
            *out = JobFailed{e.what(), std::nullopt};
          }
          done.send(true);
        }(std::move(job), result, std::move(done_tx)),
        asio::detached);
  }

  // 5./6. Progress records until the job ends.
  SpeedMeter meter;
  auto apply = [&](const download::Progress& p) {
    const double speed = meter.sample(SpeedMeter::Clock::now(), p.downloaded);
    apply_progress(*manager, id, p, speed);
  };
  bool progress_open = true;
  for (;;) {
    if (!progress_open) {
      co_await done_rx.wait_for([](bool v) { return v; });
      break;
    }
    if (co_await runtime::first_of(progress_rx, done_rx) == 1) break;
    if (co_await progress_rx.changed()) {
      apply(progress_rx.get());
    } else {
      progress_open = false;
    }
  }
  if (progress_rx.has_changed()) apply(progress_rx.get_and_mark_seen());

  // 7. The end of the job; a completed file in the work folder goes to its folder.
  JobResult r = result->has_value() ? std::move(**result) : JobResult{failed({"err.shortRead", {}})};
  std::optional<std::uint64_t> final_size;
  if (auto* c = std::get_if<JobCompleted>(&r); c && own_work_dir)
    r = co_await move_into_place(c->path, item, *manager, final_size);

  // 8. The final size (read by the move above when there was one).
  if (auto* c = std::get_if<JobCompleted>(&r); c && !final_size) {
    const fs::path p = c->path;
    final_size = co_await runtime::run_blocking(manager->blocking_pool(), [&]() -> std::optional<std::uint64_t> {
      std::error_code ec;
      const auto n = fs::file_size(p, ec);
      if (ec) return std::nullopt;
      return n;
    });
  }

  // 9. A stop that took the partial file with it (a download without ranges starts over):
  // the item must not go on showing the bytes that are gone.
  bool bytes_gone = false;
  if (auto* s = std::get_if<JobStopped>(&r); s && item.kind == ItemKind::File && s->path != folder) {
    const fs::path part = files::with_suffix(s->path, files::kPartSuffix);
    bytes_gone = co_await runtime::run_blocking(manager->blocking_pool(), [&] {
      std::error_code ec;
      return !fs::exists(fs::symlink_status(part, ec));
    });
  }

  // 10. End state.
  ItemStatus status = ItemStatus::Error;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JobCompleted>) status = ItemStatus::Completed;
        else if constexpr (std::is_same_v<T, JobStopped>) status = ItemStatus::Paused;
      },
      r);
  manager->update(id, [&](Item& i) {
    i.speed = 0;
    i.connections = 0;
    i.wait_seconds = 0;
    if (auto* c = std::get_if<JobCompleted>(&r)) {
      i.status = ItemStatus::Completed;
      if (final_size) i.size = final_size;
      if (i.size) i.downloaded = *i.size;
      i.filename = c->path.has_filename() ? text::decode_lossy(c->path.filename().native()) : "";
      if (c->path.has_parent_path()) i.dir = c->path.parent_path();
      i.path = c->path;
      i.segments.clear();
      i.headers.clear();
    } else if (auto* s = std::get_if<JobStopped>(&r)) {
      i.status = ItemStatus::Paused;
      // A stop before the engine chose its file carries the folder itself: the name
      // stays, rather than becoming the work folder's.
      if (s->path != folder) i.filename = s->path.has_filename() ? text::decode_lossy(s->path.filename().native()) : "";
      if (bytes_gone) {
        i.downloaded = 0;
        i.segments.clear();
      }
    } else {
      i.status = ItemStatus::Error;
      auto& f = std::get<JobFailed>(r);
      i.error = f.message;
      i.reason = f.reason;
    }
  });
  co_return status;
}

asio::awaitable<void> run_job(std::shared_ptr<Manager> manager, Item item, download::Control control,
                              std::uint64_t id, std::optional<std::string> referer, std::string url) {
  // Manager::start counted this task in; count it out however it ends.
  struct Release {
    Manager* m;
    ~Release() { m->task_finished(); }
  } release{manager.get()};

  std::optional<ItemStatus> ran = ItemStatus::Error;
  try {
    ran = co_await execute(std::move(item), manager, std::move(control));
  } catch (const std::exception& e) {
    manager->update(id, [&](Item& i) {
      i.status = ItemStatus::Error;
      set_error_text(i, e.what());
      i.speed = 0;
      i.connections = 0;
      i.wait_seconds = 0;
    });
  }
  const ItemStatus outcome = ran.value_or(ItemStatus::Error);
  manager->release_job(id, outcome);
  const bool removed = co_await manager->finish_removal(id);
  const auto av = manager->settings().antivirus;
  std::optional<fs::path> path;
  if (auto it = manager->find(id); it && it->path) path = it->path;
  const bool qualifies = !removed && outcome == ItemStatus::Completed && path;
  bool to_scan = false;
  if (qualifies) {
    to_scan = antivirus::should_scan(av, *path);
    if (av.mark_internet) {
      co_await runtime::run_blocking(manager->blocking_pool(),
                                     [&] { antivirus::mark_internet(*path, referer, url); });
    }
    if (to_scan) {
      const std::string running = translate("av.running");
      manager->update(id, [&](Item& i) { i.scan = Scan{"running", running}; });
    }
  }
  manager->save();
  // The ticker sends the list: a batch of jobs that end together costs one event, not one each.
  manager->mark_changed();
  if (ran && !removed && (outcome == ItemStatus::Completed || outcome == ItemStatus::Error)) {
    auto found = manager->find(id);
    // A failure carries its reason, for the notification to name it.
    std::optional<std::string> reason;
    if (outcome == ItemStatus::Error && found && found->error) reason = *found->error;
    manager->emit("download-finished", events::download_finished(
                                           found ? std::optional<std::string>(found->filename) : std::nullopt, id,
                                           to_string(outcome), reason));
  }
  manager->advance_queue();
  if (qualifies) {
    if (to_scan) {
      co_await antivirus::scan(manager, id, *path, av);
    } else {
      co_await antivirus::watch_removal(manager, *path, id);
    }
  }
}

asio::awaitable<void> queue_ticker(std::shared_ptr<Manager> manager) {
  Manager::TaskGuard guard(*manager);
  using namespace runtime;
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(500);
  TickerState state;
  auto closed = manager->closed_signal();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (;;) {
    if (closed.get()) co_return;
    const auto woke = Clock::now();
    manager->tick(state);
    // The next grid point, but never sooner than a period after this tick: a late tick
    // must not be followed by a second publication right away.
    auto next = start + kPeriod * state.ticks;
    if (next < woke + kPeriod) next = woke + kPeriod;
    timer.expires_at(next);
    auto which = co_await (timer.async_wait(asio::use_awaitable) || closed.wait_for([](bool v) { return v; }));
    if (which.index() == 1) co_return;
  }
}

}  // namespace ondrix::manager
