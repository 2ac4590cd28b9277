/*
 * Finds, announces and installs updates, for the background task and for the page commands alike.
 * Both kinds of check go through check_with, which puts the result in Pending and sends the event.
 * Both installations then download, verify, stop the downloads, launch and exit, in that order.
 * They differ in when they take the release: install_update at its start, auto_update_cycle just
 * before it announces the installation, which lets it notice that another caller took or replaced
 * the release. The coroutines that get a Host by reference need it alive until they finish.
 */
#include "apps/desktop/update/update.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/update/installer_format.hpp"
#include "engine/i18n.hpp"

namespace ondrix::update {

namespace {

// The escapes are the UTF-8 bytes of "à", which keeps the output independent of the source file's
// encoding.
constexpr std::string_view kReportPrefix = "mise \xc3\xa0 jour : ";

std::string report_line(std::string_view text) { return std::string(kReportPrefix) + std::string(text); }

asio::awaitable<Result<CheckOutcome, std::string>> check_with(Host& host, Updater& updater) {
  auto checking = updater.check();
  auto found = co_await std::move(checking);
  if (!found) co_return Err{std::move(found).error()};
  // Stored before the event goes out, so that a window answering the event with an install finds
  // the release in Pending. An empty result is stored too and clears an older release; the error
  // return above leaves Pending untouched.
  host.pending().replace(*found);
  if (*found) host.emit("update", events::update((*found)->version, (*found)->notes));
  co_return CheckOutcome{std::move(found).value()};
}

// Whether Pending still holds a release of `version`.
bool still_pending(Host& host, const std::string& version) {
  const auto current = host.pending().copy();
  // Compares the version alone: a later check that found the same version again still counts as
  // the same release.
  return current && current->version == version;
}

}  // namespace

void Pending::replace(std::optional<Release> release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

std::optional<Release> Pending::take() {
  std::lock_guard lock(mutex_);
  std::optional<Release> out = std::move(release_);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset a
  // second take would return an emptied Release instead of nothing.
  release_.reset();
  return out;
}

std::optional<Release> Pending::copy() const {
  std::lock_guard lock(mutex_);
  return release_;
}


asio::awaitable<Result<CheckOutcome, std::string>> check(Host& host) {
  auto built = host.updater();
  if (!built) co_return Err{std::move(built).error()};
  std::shared_ptr<Updater> updater = std::move(built).value();
  co_return co_await check_with(host, *updater);
}

asio::awaitable<bool> auto_update_cycle(Host& host) {
  auto built = host.updater();
  if (!built) {
    host.report(report_line(built.error()));
    co_return false;
  }
  std::shared_ptr<Updater> updater = std::move(built).value();
  auto checked = co_await check_with(host, *updater);
  if (!checked) {
    host.report(report_line(checked.error()));
    co_return false;
  }
  if (!checked->release) co_return false;
  if (!host.auto_update_enabled()) co_return false;
  // A copy, not a take: during the long download and the wait for idle the user can still install
  // this release from the page. It may also be gone already, since another caller can take it
  // after the check.
  const std::optional<Release> release = host.pending().copy();
  if (!release) co_return false;

  auto downloading = updater->download(*release, {});
  auto bytes = co_await std::move(downloading);
  if (!bytes) {
    host.report(report_line(i18n::translate_args("upd.downloadFailed", {{"e", bytes.error()}})));
    co_return false;
  }
  // Checked now, before anything is stopped: an installer that cannot run leaves the
  // downloads alone, and this release is not tried again until a check finds it anew.
  auto verified = updater->verify(*release, std::move(bytes).value());
  if (!verified) {
    // Removes just the release that failed; if a check has meanwhile stored another version, that
    // one stays.
    if (still_pending(host, release->version)) host.pending().take();
    host.report(report_line(i18n::translate_args("upd.installFailed", {{"e", verified.error()}})));
    co_return false;
  }

  // All conditions are tested again after each sleep, because the wait has no upper limit and the
  // setting, the queue or the release may change during it. Switching the setting off here drops
  // the verified bytes but leaves the release in Pending for the page.
  for (;;) {
    if (!still_pending(host, release->version)) co_return false;  // taken or replaced meanwhile
    if (!host.auto_update_enabled()) co_return false;
    if (!host.downloads_busy()) break;
    auto waiting = host.sleep(kIdleStep);  // named: g++ 12 mishandles temporaries in a co_await inside a loop
    co_await std::move(waiting);
  }
  // Taken before the notice, so an install_update called during the 5 s finds nothing pending and
  // does not start a second installer.
  host.pending().take();
  host.notify(i18n::translate(i18n::current_language(), "upd.notifyTitle"),
              i18n::translate_args("upd.notifyBody", {{"version", release->version}}));
  co_await host.sleep(kNoticeToInstall);
  co_await host.shutdown_downloads();
  if (auto launched = updater->launch(*verified); !launched) {
    // At this point the downloads are stopped and the release is out of Pending; false sends
    // auto_update into its normal pause before the next check.
    host.report(report_line(i18n::translate_args("upd.installFailed", {{"e", launched.error()}})));
    co_return false;
  }
  host.exit_program(0);
  co_return true;
}

// Takes the shared pointer by value, so the coroutine frame keeps the Host alive for the cycles,
// which hold it by reference.
asio::awaitable<void> auto_update(std::shared_ptr<Host> host) {
  co_await host->sleep(kFirstCheck);
  // Awaitables inside the loop are named locals: g++ 12 mishandles temporaries with
  // destructors in a co_await expression inside a loop.
  for (;;) {
    try {
      auto cycle = auto_update_cycle(*host);
      if (co_await std::move(cycle)) co_return;  // the program is ending
    } catch (const std::system_error& e) {
      // A cancelled wait must end the task, so it is passed on. Other exceptions are reported and
      // cost one cycle. This handler has to come before the one for std::exception, the base
      // class, which would otherwise catch the cancellation too.
      if (e.code() == asio::error::operation_aborted) throw;
      host->report(report_line(e.what()));
    } catch (const std::exception& e) {
      host->report(report_line(e.what()));
    }
    auto pause = host->sleep(kBetweenCycles);
    co_await std::move(pause);
  }
}

asio::awaitable<Result<json::Value, std::string>> check_update(Host& host, std::string current_version) {
  auto checked = co_await check(host);
  if (!checked) {
    // The detailed error goes to the error stream, while the page gets one general translated
    // text.
    host.report(report_line(checked.error()));
    co_return Err{i18n::translate(i18n::current_language(), "upd.offline")};
  }
  json::Value reply = json::Value::object();
  if (checked->release) {
    json::Value available = json::Value::object();
    available["notes"] = checked->release->notes ? json::Value(*checked->release->notes) : json::Value(nullptr);
    available["version"] = checked->release->version;
    reply["available"] = std::move(available);
  } else {
    reply["available"] = nullptr;
  }
  reply["current"] = std::move(current_version);
  co_return reply;
}

asio::awaitable<Result<json::Value, std::string>> install_update(Host& host) {
  // Taking it first makes a second call during the download answer that nothing is pending. It is
  // not put back on failure, so a retry needs a new check.
  const std::optional<Release> release = host.pending().take();
  if (!release) co_return Err{i18n::translate(i18n::current_language(), "upd.nonePending")};
  auto built = host.updater();
  if (!built) co_return Err{i18n::translate_args("upd.downloadFailed", {{"e", built.error()}})};
  std::shared_ptr<Updater> updater = std::move(built).value();

  auto downloading = updater->download(*release, [&host](std::uint64_t done, std::optional<std::uint64_t> total) {
    host.emit("update-progress", events::update_progress(done, total));
  });
  auto bytes = co_await std::move(downloading);
  if (!bytes) co_return Err{i18n::translate_args("upd.downloadFailed", {{"e", bytes.error()}})};
  auto verified = updater->verify(*release, std::move(bytes).value());
  if (!verified) co_return Err{i18n::translate_args("upd.installFailed", {{"e", verified.error()}})};

  co_await host.shutdown_downloads();
  if (auto launched = updater->launch(*verified); !launched)
    co_return Err{i18n::translate_args("upd.installFailed", {{"e", launched.error()}})};
  host.exit_program(0);
  co_return json::Value(nullptr);
}

std::string install_failure_text(std::string_view plain, std::optional<std::string_view> reason) {
  static constexpr std::string_view kKinds[] = {"damaged", "arguments", "read", "notYours",
                                                "write",   "replace",   "start"};
  const auto read = reason ? installer::read_reason(*reason) : std::nullopt;
  // Text that is not three lines, or a kind outside the list, falls back to `plain`; this also
  // keeps unknown text out of the translation key below. "read\n/opt/x\ndenied" leads to the key
  // "upd.why.read" with the error "denied" and the path "/opt/x".
  if (!read || std::find(std::begin(kKinds), std::end(kKinds), read->kind) == std::end(kKinds))
    return std::string(plain);
  // The error first: a path may hold any text, "{e}" too.
  return i18n::translate_args("upd.why." + read->kind, {{"e", read->error}, {"path", read->path}});
}

}  // namespace ondrix::update
