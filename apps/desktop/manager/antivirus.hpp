// The Internet mark of finished files and their antivirus scan with the removal watch.
//
// Mark: the extended attribute "user.Zone.Identifier" holds the zone text (CR LF lines:
// "[ZoneTransfer]", "ZoneId=3", then "ReferrerUrl=" and "HostUrl=" lines), beside the
// freedesktop "user.xdg.origin.url" and "user.xdg.referrer.url". Addresses are cut at
// their first '?' or '#' and lose any user:password part; an address holding a control
// character is left out, so no line can be forged into the mark.
//
// Scan: a configured scanner command (argument vector, never a shell, "%f" replaced by
// the file's path, ONDRIX_SCAN_PATH in its environment), else ClamAV (clamdscan when a
// clamd socket answers, else clamscan, looked up on the search path). A scanner that does
// not exit within the time limit is killed with its whole process group. ClamAV is read by
// its own exit codes (0 clean, 1 threat, other failed), also when configured by hand, so a
// scanner failure is never shown as a threat.
//
// Removal watch: the file is checked once per period for a number of cycles; there is no
// system-wide threat history on this platform, so a vanished file reads as moved away
// (RemovalCheck::Gone) and ends the watch without a change.
//
// Threads: everything runs inside the download's job task; no lock is held across a wait,
// and the file calls (the mark, the removal checks) run on the manager's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/settings/settings.hpp"
#include "runtime/asio.hpp"

namespace ondrix::manager {
class Manager;
}

namespace ondrix::antivirus {

enum class RemovalCheck { Removed, Gone, Present };

struct Scanner {
  std::string program;  // a path, or a name looked up on the search path
  std::vector<std::string> args;
  std::string name;   // shown in messages: "ClamAV" or "l'antivirus"
  bool custom = false;
  bool clamav_codes = false;  // exit 1 is a threat, other non-zero codes a failure
};

struct ScanResult {
  std::string state;  // "clean", "threat", "unavailable"
  std::string message;
  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

struct Options {
  std::string search_path;  // where scanners are looked up; empty: $PATH
  std::filesystem::path clamd_config = "/etc/clamav/clamd.conf";  // its LocalSocket is tried
  std::chrono::milliseconds time_limit = std::chrono::seconds(300);
  unsigned watch_cycles = 60;
  std::chrono::milliseconds watch_period = std::chrono::seconds(1);
};

// The text of an address for the mark: cut at '?' / '#', credentials removed; nothing
// when it holds a control character.
std::optional<std::string> mark_address(std::string_view address);

// The bytes of user.Zone.Identifier for a file fetched from `url` (referer optional).
std::string zone_identifier(const std::optional<std::string>& referer, std::string_view url);

// Writes the mark (blocking: three setxattr calls); a failure prints "marque Internet impossible sur <path> : <error>"
// on the standard error stream and nothing else.
void mark_internet(const std::filesystem::path& path, const std::optional<std::string>& referer,
                   std::string_view url);

// Whether a file is to be scanned: scanning on and the name's extension (after the last
// '.', not a leading one, ASCII lower-cased) is one of the words of `extensions`.
bool should_scan(const settings::AntivirusSettings& s, const std::filesystem::path& path);

// The scanner for `file`: the configured command, else ClamAV; nothing when no scanner
// is configured and ClamAV is not installed.
std::optional<Scanner> choose_scanner(const settings::AntivirusSettings& s, const std::filesystem::path& file,
                                      const Options& options);

// Runs the scanner on `file` and reads its outcome.
asio::awaitable<ScanResult> run_scanner(Scanner scanner, std::filesystem::path file, Options options);

// Opens the file for reading, on `pool`: present, gone (missing, no detection recorded)
// or removed.
asio::awaitable<RemovalCheck> check_removed(std::filesystem::path file, asio::thread_pool& pool);

// Pre-check, scanner, post-check, Manager::set_scan, then the watch unless a threat.
asio::awaitable<void> scan(std::shared_ptr<manager::Manager> manager, std::uint64_t id, std::filesystem::path path,
                           settings::AntivirusSettings settings);

// The removal watch: ends on its last cycle, on Gone, or after reporting Removed as a
// threat when the item still has this path.
asio::awaitable<void> watch_removal(std::shared_ptr<manager::Manager> manager, std::filesystem::path path,
                                    std::uint64_t id);

}  // namespace ondrix::antivirus
