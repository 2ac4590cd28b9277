/*
 * Builds the fixed application record and, from it, the context for the window shell.
 * generate_context calls app_config, parses its version text with parse_semver, adds the page
 * permissions and points at the caller's assets. The updater's feed and key come from
 * updater_plugin_settings, whose weak definition here returns empty texts unless the program links
 * another.
 */
#include "apps/desktop/config/app_config.hpp"

#include <charconv>

namespace ondrix::main {

namespace {

// Accepts a part only if from_chars consumes all of it: "" , "3x", "-1" and values beyond 64 bits
// fail. "0" passes but "03" does not. The error quotes the whole version, not the part.
Result<std::uint64_t, std::string> number(std::string_view part, std::string_view whole) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part.front() == '0'))
    return Err{"invalid version " + std::string(whole)};
  return v;
}

}  // namespace

// Cuts from the right: "1.2.3-rc.1+b-5" first loses build "b-5", then pre "rc.1", leaving "1.2.3"
// for the numbers.
Result<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The plus must be cut before the dash is sought, since build metadata may itself contain a
  // dash.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return Err{"invalid version " + std::string(text)};
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return Err{"invalid version " + std::string(text)};
  }
  const auto d1 = core.find('.');
  // A missing first dot makes d2 npos as well, so the next check covers too few dots and, with its
  // second search, too many.
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return Err{"invalid version " + std::string(text)};
  auto major = number(core.substr(0, d1), text);
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = number(core.substr(d2 + 1), text);
  if (!major) return Err{major.error()};
  if (!minor) return Err{minor.error()};
  if (!patch) return Err{patch.error()};
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Overridden by the generated update settings of the program (a strong definition).
[[gnu::weak]] UpdaterPluginSettings updater_plugin_settings() { return {}; }

// Has no script-src on purpose of page_policy, which adds one with the page's hashes and nonce.
std::string configured_content_security_policy() {
  return "default-src 'self'; connect-src 'self' ipc: " + std::string(kBridgeOrigin) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = "Ondrix";
  // Also the version that check_update is given. It has to satisfy parse_semver, or
  // generate_context fails.
  c.version = "0.3.3";
  c.identifier = "app.ondrix.desktop";

  WindowConfig main_window;
  main_window.label = "main";
  main_window.create = true;
  main_window.url = "index.html";
  main_window.title = "Ondrix";
  main_window.width = 1000;
  main_window.height = 620;
  main_window.min_width = 720;
  main_window.min_height = 420;
  c.windows.push_back(std::move(main_window));

  c.content_security_policy = configured_content_security_policy();
  c.dev_url = "http://localhost:1420";
  c.front_end_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.external_bins = {"ondrix-host"};

  UpdaterPluginSettings feed = updater_plugin_settings();
  json::Value updater = json::Value::object();
  // Without a feed the list is empty, rather than holding one empty address.
  updater["endpoints"] =
      feed.endpoint.empty() ? json::Value::array() : json::Value::array({std::move(feed.endpoint)});
  updater["pubkey"] = std::move(feed.public_key);
  updater["windows"] = json::Value{{"installMode", "passive"}};
  c.plugins = json::Value::object();
  c.plugins["updater"] = std::move(updater);
  return c;
}

// The returned context points at `assets`, which must outlive it; a failure in the version or the
// permissions is returned as its own error text.
Result<AppContext, std::string> generate_context(const EmbeddedAssets& assets) {
  AppContext ctx;
  ctx.config = app_config();
  auto version = parse_semver(ctx.config.version);
  if (!version) return Err{version.error()};
  ctx.package.name = "Ondrix";
  ctx.package.version = std::move(version).value();
  ctx.package.authors = "";
  // The accented letters are written as UTF-8 bytes. The literal is split before "chargement"
  // because its "c" is a hex digit and would be read as part of the escape.
  ctx.package.description = "Ondrix - gestionnaire de t\xc3\xa9l\xc3\xa9" "chargement";
  ctx.package.package_name = "ondrix-desktop";
  auto permissions = build_page_permissions();
  if (!permissions) return Err{permissions.error()};
  ctx.permissions = std::move(permissions).value();
  ctx.assets = &assets;
  return ctx;
}

}  // namespace ondrix::main
