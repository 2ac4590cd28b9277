// The application configuration that ondrix-desktop carries built in (it reads no
// configuration file at start), and the application context the window shell is built
// from: identity, the main window, the content policy, the updater's settings, the page
// permissions and the embedded front end.
//
// generate_context() runs once per start on the context thread; the context it returns
// is handed to the main thread and owned by the shell from then on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/config/assets.hpp"
#include "apps/desktop/config/permissions.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::main {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, empty when none
  std::string build;  // build metadata, empty when none
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
Result<SemVer, std::string> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // relative to the private scheme's root
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;  // absent: the system places the window
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;        // development only: pages from a local dev server
  std::string front_end_dist;  // relative to the shell configuration's folder
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  json::Value plugins;  // plugin name -> settings; only "updater" has any
};

// The plain-http origin the page-to-core bridge answers on (kept in connect-src).
inline constexpr std::string_view kBridgeOrigin = "http://bridge.localhost";

// The policy set for every page, before the shell adds hashes and nonces.
std::string configured_content_security_policy();

// The updater's feed address and the Base64 of its minisign public-key file, the one
// source of both: defined by the generated update settings that a program links (a test
// build links its own). A program that links none has no feed and no key.
struct UpdaterPluginSettings {
  std::string endpoint;
  std::string public_key;
};
UpdaterPluginSettings updater_plugin_settings();

// The record as built; plugins.updater holds updater_plugin_settings().
AppConfig app_config();

struct AppContext {
  AppConfig config;
  PackageInfo package;
  // No default window icon of our own on this system: the shell keeps its default.
  std::optional<std::vector<std::uint8_t>> default_window_icon_rgba;
  PagePermissions permissions;
  const EmbeddedAssets* assets = nullptr;
};

// Builds the context over `assets` (kept by reference: the table is static). Fails only
// if the fixed version text or a permission pattern does not parse.
Result<AppContext, std::string> generate_context(const EmbeddedAssets& assets);

}  // namespace ondrix::main
