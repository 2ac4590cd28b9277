/*
 * Builds the manager's configuration from the caller's overrides or the platform's folders,
 * creates the Manager and starts its ticker. The order matters: the data folder is restricted
 * first, then the list is loaded and repaired in place, and only then does Manager::create receive
 * it.
 */
#include "apps/desktop/manager/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/i18n.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::main {

namespace fs = std::filesystem;

fs::path download_dir() { return platform::downloads_dir(); }

fs::path tools_dir() {
  const fs::path local = platform::local_dir();
  // A relative folder would make the result depend on the working directory.
  if (local.empty() || !local.is_absolute()) return platform::temp_dir() / "tools";
  return local / "tools";
}

std::shared_ptr<manager::Manager> setup_manager(ManagerSetup setup) {
  const fs::path roaming = setup.roaming_dir.empty() ? platform::roaming_dir() : setup.roaming_dir;
  const fs::path local = setup.local_dir.empty() ? platform::local_dir() : setup.local_dir;
  // downloads.json holds captured cookies: its folder is the user's alone, also when an
  // earlier run left it open to others.
  (void)platform::ensure_private_dir(roaming);  // a failure shows later, as failed saves
  // lstat looks at the entry itself, so a link fails the directory test and its mode is left
  // alone. A folder of ours with 0755 has 055 left under the mask and becomes 0700; one already
  // 0700 is skipped.
  struct stat st {};
  if (::lstat(roaming.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    ::chmod(roaming.c_str(), 0700);

  manager::Config config;
  config.downloads_path = roaming / "downloads.json";
  config.incomplete_dir = local / "incomplete";
  config.default_dir = download_dir();
  config.tools_dir = setup.local_dir.empty() ? tools_dir() : local / "tools";
  // Widened before multiplying: 5,000,000 * 1024 would not fit in 32 bits. Settings are read here
  // because they are moved away below.
  config.limiter = std::make_shared<limiter::Limiter>(std::uint64_t{setup.settings.speed_limit_kbps} * 1024);
  config.items = manager::load_list(config.downloads_path);
  manager::repair_loaded(config.items, config.incomplete_dir,
                         i18n::translate(i18n::current_language(), "av.interruptedClose"));
  config.http_client = setup.client ? setup.client
                                    : std::make_shared<httpclient::Client>(setup.executor, httpclient::Options{});
  config.settings = std::move(setup.settings);
  config.sink = std::move(setup.sink);
  // Copied, not moved: the ticker's strand below still needs it.
  config.executor = setup.executor;
  config.scan_options = std::move(setup.scan_options);
  auto manager = manager::Manager::create(std::move(config));
  if (setup.start_ticker) {
    setup.start_ticker(manager::queue_ticker(manager));
  } else {
    asio::co_spawn(runtime::new_strand(setup.executor), manager::queue_ticker(manager), asio::detached);
  }
  return manager;
}

}  // namespace ondrix::main
