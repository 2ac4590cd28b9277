/*
 * Pins the values that the desktop program is configured with and checks that the parts derived
 * from them agree: the updater takes its endpoint and key from the configuration, and the
 * generated context carries the package data, the permissions and the given assets. The version
 * appears here both as text and as parsed numbers, so a release has to change both.
 */
#include "apps/desktop/config/app_config.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/update/updater.hpp"

namespace ondrix::main {

// Declared by hand because the definition is generated from the fixture front end.
const EmbeddedAssets& test_front_end();

namespace {

TEST(AppConfig, IdentityWindowAndPolicy) {
  const AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Ondrix");
  EXPECT_EQ(c.version, "0.3.3");
  EXPECT_EQ(c.identifier, "app.ondrix.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Ondrix");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 620);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 420);
  // Neither a maximum size nor a position is configured.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; connect-src 'self' ipc: http://bridge.localhost; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

TEST(AppConfig, UpdaterSettings) {
  const AppConfig config = app_config();
  ASSERT_EQ(config.plugins.size(), 1u);
  const json::Value& updater = config.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/update/latest.json"));
  EXPECT_EQ(updater["windows"], (json::Value{{"installMode", "passive"}}));
  // Checks only the length of the key; the comparison below ties its content to the updater.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  // The updater checks the feed and with the key that the configuration names.
  const update::UpdaterConfig built = update::built_in_config();
  EXPECT_EQ(built.endpoint, endpoint);
  EXPECT_EQ(built.public_key, updater["pubkey"].get<std::string>());
}

TEST(AppContext, Generated) {
  auto ctx = generate_context(test_front_end());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Ondrix");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 3, 3, "", ""}));
  EXPECT_EQ(ctx->package.authors, "");
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the c of "chargement" is one.
  EXPECT_EQ(ctx->package.description, "Ondrix - gestionnaire de t\xc3\xa9l\xc3\xa9" "chargement");
  // Counted in bytes: 39 characters, of which the two é take two bytes each, give 41.
  EXPECT_EQ(ctx->package.description.size(), 41u);
  EXPECT_EQ(ctx->package.package_name, "ondrix-desktop");
  EXPECT_EQ(ctx->permissions.allowed.size(), 100u);
  // Compares addresses: the context refers to the assets it was given and holds no copy, so they
  // must outlive it.
  EXPECT_EQ(ctx->assets, &test_front_end());
}

TEST(SemVer, Parsing) {
  EXPECT_EQ(*parse_semver("1.20.3-beta.1+build.5"), (SemVer{1, 20, 3, "beta.1", "build.5"}));
  // Exactly three numbers are required, without a leading zero as in 01.2.3, and a "-" or "+" must
  // be followed by something.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "-1.2.3", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ondrix::main
