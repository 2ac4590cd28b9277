/*
 * Builds the JSON text that lets a browser start the host program and writes that one text to the
 * data folder first, then to the browser folders in turn. The one-argument register_native_host
 * finds the running program and hands over to the three-argument one, which stops at the first
 * failure and leaves the copies already written in place.
 */
#include "apps/desktop/browser/native_host.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"

#ifndef ONDRIX_EXTENSION_IDS
#error "ONDRIX_EXTENSION_IDS names the extension's identifiers"
#endif

namespace ondrix::ipc {
namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

}  // namespace

std::vector<std::string_view> extension_ids() {
  // "id1,id2,..." from the build.
  static const std::vector<std::string_view> ids = [] {
    // The views point into the build's string constant, so they outlive any copy of the vector.
    // Empty pieces are skipped: "a,,b" gives "a", then ",b" starts with a comma and adds nothing,
    // then "b" ends the loop.
    std::vector<std::string_view> out;
    std::string_view rest = ONDRIX_EXTENSION_IDS;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (comma != 0) out.push_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  }();
  return ids;
}

std::string native_host_manifest(const fs::path& host) {
  json::Value origins = json::Value::array();
  for (std::string_view id : extension_ids()) origins.push_back("chrome-extension://" + std::string(id) + "/");
  json::Value manifest = json::Value::object();
  manifest["allowed_origins"] = std::move(origins);
  manifest["description"] = "Ondrix - int\xc3\xa9gration navigateur";
  manifest["name"] = kNativeHostName;
  manifest["path"] = host.string();
  manifest["type"] = "stdio";
  return json::dump_sorted(manifest, true);
}

fs::path config_home() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  // An empty variable fails this test too, since its first byte is the terminator.
  if (v && v[0] == '/') return v;
  return platform::home_dir() / ".config";
}

Result<void, std::string> register_native_host(const fs::path& data_dir, const fs::path& program,
                                               const fs::path& config_home) {
  const fs::path host = program.parent_path() / "ondrix-host";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link counts without its target being followed;
  // a lookup that fails reads as absent.
  if (!fs::exists(fs::symlink_status(host, ec))) return Err{host.string() + " introuvable"};
  // The path goes into JSON as text; a program folder that is not UTF-8 cannot be named.
  const std::string text = native_host_manifest(host);

  if (auto written = json::write_atomic(data_dir / "native-host.json", text); !written) return Err{written.error()};
  for (std::string_view folder : kNativeHostFolders) {
    const fs::path dir = config_home / folder;
    const fs::path copy = dir / (std::string(kNativeHostName) + ".json");
    // A folder that already exists is no error, and success clears ec, so no earlier result
    // reaches the test below.
    fs::create_directories(dir, ec);
    bool ok = !ec;
    if (ok) ok = json::write_atomic(copy, text).ok();
    if (!ok) return Err{i18n::translate_args("ipc.registryFailed", {{"key", copy.string()}})};
  }
  return {};
}

Result<void, std::string> register_native_host(const fs::path& data_dir) {
  std::error_code ec;
  // The link gives the real executable's path, so ondrix-host is looked for beside that file even
  // when the program was started through a symlink.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{os_text(ec)};
  return register_native_host(data_dir, program, config_home());
}

}  // namespace ondrix::ipc
