// The update check, the periodic automatic update and the two page commands behind the
// update dialog.
//
// `Pending` holds the release found by the last successful check, or nothing; a check
// that finds nothing empties it, a failed one leaves it; both installations take it out
// when they start. The installer is downloaded into memory, verified and its target
// tested before any download is stopped: a bad installer leaves the list and the queue
// as they were. Only then are the downloads stopped and saved and the verified bytes
// started; the program then ends with code 0 (the installer starts the new version).
//
// Threads: everything here runs on the runtime; Pending is locked only for a replace,
// a take or a copy, never across a wait. Cancellation: auto_update() runs until the
// process ends; its waits are timer waits through Host::sleep.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/update/updater.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"
#include "shell/commands.hpp"

namespace ondrix::update {

class Pending {
 public:
  void replace(std::optional<Release> release);
  std::optional<Release> take();
  std::optional<Release> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Release> release_;
};

// What the update part needs of the program around it.
class Host {
 public:
  virtual ~Host() = default;
  virtual Pending& pending() = 0;
  // Builds the updater from the configuration the program carries.
  virtual Result<std::shared_ptr<Updater>, std::string> updater() = 0;
  // The clock of the automatic update.
  virtual asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;
  // An event to every window (payload: compact JSON text); failures are the host's.
  virtual void emit(const std::string& event, const std::string& payload) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // The `autoUpdate` setting as it is now.
  virtual bool auto_update_enabled() = 0;
  // A download runs or the queue is on.
  virtual bool downloads_busy() = 0;
  // Stops every download, waits for them (at most 3 s) and saves the list.
  virtual asio::awaitable<void> shutdown_downloads() = 0;
  // One line on the standard error stream (the line feed is added).
  virtual void report(const std::string& line) = 0;
  // Ends the program with `code` once the installer has started.
  virtual void exit_program(int code) = 0;
};

inline constexpr std::chrono::seconds kFirstCheck{20};
inline constexpr std::chrono::seconds kBetweenCycles{21600};
inline constexpr std::chrono::seconds kIdleStep{60};
inline constexpr std::chrono::seconds kNoticeToInstall{5};

struct CheckOutcome {
  std::optional<Release> release;  // none: no newer version
};

// Asks the feed; stores the result in Pending and sends `update` when there is one.
asio::awaitable<Result<CheckOutcome, std::string>> check(Host& host);

// The background task: the first check after 20 s, then a cycle 6 hours after the end
// of the previous one. With `autoUpdate` on it downloads and verifies a found release,
// waits in steps of 60 s until no download runs and the queue is off, announces the
// installation, and 5 s later stops the downloads and starts the installer.
asio::awaitable<void> auto_update(std::shared_ptr<Host> host);

// One cycle of auto_update, without the waits around it; true once the installer has
// started and the program was told to end.
asio::awaitable<bool> auto_update_cycle(Host& host);

// The page commands: `check_update` answers {"available": {...}|null, "current": ...};
// `install_update` answers only when it fails (the program ends otherwise).
asio::awaitable<Result<json::Value, std::string>> check_update(Host& host, std::string current_version);
asio::awaitable<Result<json::Value, std::string>> install_update(Host& host);

// What a failed installer gave the program it started again (the texts of
// installer::kFailedVariable and kReasonVariable), in the current language; `plain` when
// the reason is missing or of a kind this program does not know.
std::string install_failure_text(std::string_view plain, std::optional<std::string_view> reason);

}  // namespace ondrix::update
