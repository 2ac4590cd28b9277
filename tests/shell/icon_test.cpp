#include "shell/icon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/desktop/program_icon.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::shell {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(IconTheme, WritesThePrivateThemeFolderAndReplacesAnOlderIcon) {
  testing::Sandbox box("ondrix-icon");
  const fs::path root = box / "icons";
  const fs::path file = root / "hicolor" / "scalable" / "apps" / "ondrix-desktop.svg";
  auto first = write_icon_theme(root, "ondrix-desktop", "<svg>old</svg>");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, root);
  EXPECT_EQ(read(file), "<svg>old</svg>");
  for (const fs::path& p : {root, root / "hicolor", root / "hicolor" / "scalable", file.parent_path()})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;

  auto second = write_icon_theme(root, "ondrix-desktop", main::program_icon_svg());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read(file), main::program_icon_svg());
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(IconTheme, RefusesWhatCannotBeAThemeIcon) {
  testing::Sandbox box("ondrix-icon");
  std::ofstream(box / "taken") << "a file";
  EXPECT_FALSE(write_icon_theme(box / "taken", "ondrix-desktop", "<svg/>"));
  for (const char* name : {"", ".", "..", "../escape", "a/b"})
    EXPECT_FALSE(write_icon_theme(box / "icons", name, "<svg/>")) << name;
  EXPECT_FALSE(fs::exists(box / "escape.svg"));
}

TEST(DefaultWindowIcon, TheBuiltInDrawingLoadsAndGarbageIsRefused) {
  auto loaded = set_default_window_icon(main::program_icon_svg());
  EXPECT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(set_default_window_icon("not an image"));
  EXPECT_FALSE(set_default_window_icon(""));
}

}  // namespace
}  // namespace ondrix::shell
