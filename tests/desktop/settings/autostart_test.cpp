#include "apps/desktop/settings/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/sandbox.hpp"

namespace ondrix::autostart {
namespace {

namespace ts = ondrix::testing;

TEST(Autostart, ExecLineQuotesAndEscapesThePath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/ondrix-desktop", "Exec=\"/usr/bin/ondrix-desktop\" --minimized"},
      {"/opt/My Apps/ondrix", "Exec=\"/opt/My Apps/ondrix\" --minimized"},
      // Inside quotes '"', '`' and '$' take a backslash, which the string escapes double.
      {"/a\"b/`c`/$d", "Exec=\"/a\\\\\"b/\\\\`c\\\\`/\\\\$d\" --minimized"},
      // A literal backslash: four of them.
      {"/a\\b", "Exec=\"/a\\\\\\\\b\" --minimized"},
      // '%' would start a field code.
      {"/x/100%/y", "Exec=\"/x/100%%/y\" --minimized"},
      {"/d\xc3\xa9j\xc3\xa0/o", "Exec=\"/d\xc3\xa9j\xc3\xa0/o\" --minimized"},
  };
  for (const auto& c : cases) {
    auto text = entry_text(c.path);
    ASSERT_TRUE(text) << c.path;
    EXPECT_EQ(*text, std::string("[Desktop Entry]\nType=Application\nName=Ondrix\n") + c.exec + "\n")
        << c.path;
  }
  // A line break would end the Exec line and start a key of its own.
  for (const char* bad : {"/a\nExec=/bin/evil", "/a\rb", "/a\tb"}) EXPECT_FALSE(entry_text(bad)) << bad;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  ts::Sandbox box("ondrix-autostart");
  ::setenv("XDG_CONFIG_HOME", box.path().c_str(), 1);
  const auto entry = entry_path();
  EXPECT_EQ(entry, box / "autostart/ondrix.desktop");

  auto program = program_path();
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(*program));

  ASSERT_TRUE(enable(*program));
  EXPECT_EQ(ts::read_whole_file(entry), *entry_text(*program));
  ASSERT_TRUE(enable("/other/path"));  // replaces, whole
  EXPECT_EQ(ts::read_whole_file(entry), *entry_text("/other/path"));
  EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

  ASSERT_TRUE(disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(disable());  // already gone: no error

  // A folder that cannot be made is an error, not a silent success.
  box.write_file("blocked", "x");
  ::setenv("XDG_CONFIG_HOME", (box / "blocked").c_str(), 1);
  auto refused = enable(*program);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("blocked"), std::string::npos) << refused.error();
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ondrix::autostart
