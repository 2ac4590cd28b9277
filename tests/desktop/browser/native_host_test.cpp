#include "apps/desktop/browser/native_host.hpp"

#include <gtest/gtest.h>

#include "engine/i18n.hpp"
#include "platform/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::ipc {
namespace {

namespace fs = std::filesystem;

class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("fr");
    programs = box.make_dir("my \"apps\" dir");
    box.write_file(programs / "ondrix-host", "");
    data = box.make_dir("config/ondrix");
  }
  fs::path copy(std::string_view folder) const { return box / "config" / folder / "app.ondrix.host.json"; }

  ondrix::testing::Sandbox box{"ondrix-host-manifest"};
  fs::path programs, data;
};

TEST_F(NativeHostTest, ManifestAndItsCopiesForEachBrowser) {
  ASSERT_TRUE(register_native_host(data, programs / "ondrix-desktop", box / "config").ok());
  const std::string manifest = box.read_file(data / "native-host.json");
  const auto ids = extension_ids();
  EXPECT_EQ(manifest, "{\n  \"allowed_origins\": [\n    \"chrome-extension://" + std::string(ids[0]) +
                          "/\",\n    \"chrome-extension://" + std::string(ids[1]) +
                          "/\",\n    \"chrome-extension://" + std::string(ids[2]) +
                          "/\"\n  ],\n  \"description\": \"Ondrix - int\xc3\xa9gration navigateur\",\n"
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

TEST_F(NativeHostTest, AMissingHostWritesNothing) {
  fs::remove(programs / "ondrix-host");
  auto r = register_native_host(data, programs / "ondrix-desktop", box / "config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (programs / "ondrix-host").string() + " introuvable");
  EXPECT_FALSE(fs::exists(data / "native-host.json"));
  EXPECT_FALSE(fs::exists(box / "config/google-chrome"));
}

TEST_F(NativeHostTest, AFolderThatCannotBeWrittenStopsTheLaterOnes) {
  box.write_file("config/microsoft-edge", "a file where the folder should be");
  auto r = register_native_host(data, programs / "ondrix-desktop", box / "config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "\xc3\xa9" "chec d'\xc3\xa9" "criture de " + copy("microsoft-edge/NativeMessagingHosts").string());
  EXPECT_TRUE(fs::exists(data / "native-host.json"));
  EXPECT_TRUE(fs::exists(copy("google-chrome/NativeMessagingHosts")));
  EXPECT_FALSE(fs::exists(box / "config/BraveSoftware"));
  EXPECT_FALSE(fs::exists(box / "config/chromium"));
}

TEST(NativeHostConfigHome, FromTheEnvironmentElseTheHomeFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(config_home(), fs::path("/x/cfg"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(config_home(), platform::home_dir() / ".config");
  old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ondrix::ipc
