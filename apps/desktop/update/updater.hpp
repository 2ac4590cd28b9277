// The updater: reads the signed feed, downloads a release's installer into memory,
// verifies it and starts it.
//
// Requests go straight to the server (no proxy), https only (redirects too), trusting the
// system's store plus the build's own anchors; 30 s to connect, 60 s without a byte
// fails. The feed may hold 1 MiB, an installer 256 MiB: a larger announced length fails
// before the body, a longer body as soon as it passes the limit.
//
// Installation is split so that nothing is stopped for an installer that cannot run:
// verify() checks the signature, that its trusted comment names the feed's version and
// this platform and that version is newer than the running one, and that this copy's
// folder is the user's to replace;
// launch() then writes exactly the verified bytes into a new private file and starts
// it, in a session of its own, as
//   <file> --passive --target <program folder> --wait-pid <our pid>
// The caller ends the process once launch() succeeded; the installer waits for that.
//
// Threads: check() and download() are awaited on the runtime; verify() and launch() do
// short blocking work and may run on any thread. One Updater serves any number of calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/config/app_config.hpp"
#include "apps/desktop/update/feed.hpp"
#include "apps/desktop/update/minisign.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::update {

inline constexpr std::uint64_t kMaxFeedBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{256} << 20;

// Bytes received so far and the announced size (null without a numeric Content-Length).
using ProgressFn = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// An installer whose signature and target passed verify(); launch() runs these bytes.
struct Verified {
  std::string version;
  std::string bytes;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // A release newer than the running program for this platform, or none.
  virtual asio::awaitable<Result<std::optional<Release>, std::string>> check() = 0;
  virtual asio::awaitable<Result<std::string, std::string>> download(const Release& release,
                                                                     ProgressFn progress) = 0;
  virtual Result<Verified, std::string> verify(const Release& release, std::string bytes) = 0;
  virtual Result<void, std::string> launch(const Verified& installer) = 0;
};

struct UpdaterConfig {
  std::string endpoint;       // https, ending in /update/latest.json
  std::string public_key;     // Base64 of the minisign public-key file
  std::string extra_ca_pem;   // trusted besides the system store; may be empty
  std::optional<std::string> ca_file;  // replaces the system store (tests)
  main::SemVer current;
  std::string platform = platform_key();
  // The folder whose programs an update replaces; empty: that of /proc/self/exe.
  std::filesystem::path program_dir;
  // The programs of that folder that must be the user's when present.
  std::vector<std::string> programs = {"ondrix-desktop", "ondrix-host"};
  // Where the installer is written; empty: the local data folder.
  std::filesystem::path staging_root;
  pid_t wait_pid = 0;  // 0: our own pid
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};  // no byte for this long fails
};

// The update settings of the build, defined by the generated settings library the
// program links (a test build links its own).
struct BuildSettings {
  std::string endpoint;
  std::string public_key;
  std::string extra_ca_pem;
};
BuildSettings build_settings();

// The configuration of the running program: the build settings and version 0.3.3
// (defined with build_settings()).
UpdaterConfig built_in_config();

// Fails for an endpoint that is not https or a key that does not parse.
Result<std::shared_ptr<Updater>, std::string> make_updater(asio::any_io_executor executor, UpdaterConfig config);

// The trusted comment a release's installer is signed with: "version:<v>\tplatform:<p>"
// (other tab-separated fields may stand beside them).
std::string installer_comment(std::string_view version, std::string_view platform);

// The comment test alone: an error text unless `trusted` names `version` and `platform`
// once each and that version is above `current`.
Result<void, std::string> check_installer_comment(std::string_view trusted, std::string_view version,
                                                  std::string_view platform, const main::SemVer& current);

// The folder test alone: an error text unless `dir` and the programs in it are the
// user's and writable.
Result<void, std::string> check_replaceable(const std::filesystem::path& dir,
                                            const std::vector<std::string>& programs);

}  // namespace ondrix::update
