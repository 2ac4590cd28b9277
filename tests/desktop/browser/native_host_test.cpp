/*
 * Runs register_native_host, extension_ids and config_home against a throwaway folder and compares
 * their results to the byte. The fixture lays out a program folder holding an empty ondrix-host
 * and a separate data folder; the tests pass the path of an ondrix-desktop beside that host, which
 * itself is never created. The registration tests then look at the manifest in the data folder and
 * at its copies below config, or at their absence after a failure. The remaining tests need no
 * fixture: one derives an identifier again from a key in the source tree, the other changes an
 * environment variable and puts it back.
 */
#include "apps/desktop/browser/native_host.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "base/json.hpp"

#include "engine/i18n.hpp"
#include "platform/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::ipc {
namespace {

namespace fs = std::filesystem;

class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The description in the manifest and both error texts are compared in French, so the language
    // is fixed before each test.
    i18n::set_language("fr");
    // The space and the quotes make the manifest test cover JSON escaping: each quote in the path
    // must come out as \" in the file.
    programs = box.make_dir("my \"apps\" dir");
    box.write_file(programs / "ondrix-host", "");
    data = box.make_dir("config/ondrix");
  }
  // "chromium/NativeMessagingHosts" gives
  // config/chromium/NativeMessagingHosts/app.ondrix.host.json inside the sandbox.
  fs::path copy(std::string_view folder) const { return box / "config" / folder / "app.ondrix.host.json"; }

  ondrix::testing::Sandbox box{"ondrix-host-manifest"};
  fs::path programs, data;
};

TEST_F(NativeHostTest, ManifestAndItsCopiesForEachBrowser) {
  ASSERT_TRUE(register_native_host(data, programs / "ondrix-desktop", box / "config").ok());
  const std::string manifest = box.read_file(data / "native-host.json");
  const auto ids = extension_ids();
  ASSERT_FALSE(ids.empty());
  std::string origins;
  for (std::string_view id : ids)
    origins += (origins.empty() ? "" : ",") + std::string("\n    \"chrome-extension://") + std::string(id) + "/\"";
  // The whole text is compared, so key order, two-space indentation and the missing final newline
  // all count.
  EXPECT_EQ(manifest, "{\n  \"allowed_origins\": [" + origins +
                          "\n  ],\n  \"description\": \"Ondrix - int\xc3\xa9gration navigateur\",\n"
                          "  \"name\": \"app.ondrix.host\",\n  \"path\": \"" +
                          box.path().string() + "/my \\\"apps\\\" dir/ondrix-host\",\n  \"type\": \"stdio\"\n}");
  for (std::string_view folder : kNativeHostFolders) EXPECT_EQ(box.read_file(copy(folder)), manifest) << folder;
  for (std::string_view id : ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string_view::npos) << id;
  }

  // A second start writes the same bytes again.
  ASSERT_TRUE(register_native_host(data, programs / "ondrix-desktop", box / "config").ok());
  EXPECT_EQ(box.read_file(data / "native-host.json"), manifest);
  EXPECT_EQ(box.read_file(copy("chromium/NativeMessagingHosts")), manifest);
}

// The test extension's key ships in the sources, so anyone can load an extension under
// its identifier: only a test build allows it, after the store listings.
TEST(ExtensionIds, TheStoreListingsThenTheTestExtensionInATestBuild) {
  const json::Value manifest = json::Value::parse(
      ondrix::testing::read_whole_file(fs::path(ONDRIX_SOURCE_DIR) / "tests/host/extension/manifest.json"));
  const std::string key = manifest.at("key").get<std::string>();
  std::string der(key.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes: 8 characters ending in one '=' return 6,
  // of which 5 are real. The extra bytes must go before hashing, or the digest differs.
  der.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(key.end() - 2, key.end(), '=')));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string test_id;  // the browser's identifier: the hash's first 16 bytes, hex digits written a to p
  // Each byte gives two letters, high half first: 0x3F becomes "dp". Sixteen bytes make the 32
  // letters of an identifier.
  for (int i = 0; i < 16; ++i) {
    test_id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
    test_id.push_back(static_cast<char>('a' + (digest[i] & 0x0F)));
  }

  std::vector<std::string> expected;
  std::string_view store = ONDRIX_STORE_EXTENSION_IDS;
  while (!store.empty()) {
    // On the last entry find returns npos, so substr takes the rest and the empty view ends the
    // loop.
    const auto comma = store.find(',');
    expected.emplace_back(store.substr(0, comma));
    store = comma == std::string_view::npos ? std::string_view() : store.substr(comma + 1);
  }
  EXPECT_EQ(std::count(expected.begin(), expected.end(), test_id), 0) << "the store listings name the test key";
  if (ONDRIX_TEST_EXTENSION_ALLOWED) expected.push_back(test_id);
  const auto ids = extension_ids();
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), expected);
}

TEST_F(NativeHostTest, AMissingHostWritesNothing) {
  fs::remove(programs / "ondrix-host");
  auto r = register_native_host(data, programs / "ondrix-desktop", box / "config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (programs / "ondrix-host").string() + " introuvable");
  EXPECT_FALSE(fs::exists(data / "native-host.json"));
  EXPECT_FALSE(fs::exists(box / "config/google-chrome"));
}

TEST_F(NativeHostTest, AFolderThatCannotBeWrittenStopsTheLaterOnes) {
  // A plain file under this name keeps the folder from being created.
  box.write_file("config/microsoft-edge", "a file where the folder should be");
  auto r = register_native_host(data, programs / "ondrix-desktop", box / "config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "\xc3\xa9" "chec d'\xc3\xa9" "criture de " + copy("microsoft-edge/NativeMessagingHosts").string());
  EXPECT_TRUE(fs::exists(data / "native-host.json"));
  // The copy made before the failure stays; nothing is rolled back.
  EXPECT_TRUE(fs::exists(copy("google-chrome/NativeMessagingHosts")));
  EXPECT_FALSE(fs::exists(box / "config/BraveSoftware"));
  EXPECT_FALSE(fs::exists(box / "config/chromium"));
}

TEST(NativeHostConfigHome, FromTheEnvironmentElseTheHomeFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(config_home(), fs::path("/x/cfg"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value counts as unset, so the home folder is used.
  EXPECT_EQ(config_home(), platform::home_dir() / ".config");
  old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ondrix::ipc
