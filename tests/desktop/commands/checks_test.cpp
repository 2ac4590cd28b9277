/*
 * Checks the three rules applied to what a caller passes in: the address, the destination folder
 * and the kind of item an address stands for. The first two give back a Result whose value or
 * error text is compared in full, so a reworded message fails here. The kind has no error and
 * falls back to a plain file. The folder check also creates folders on disk, so its test works
 * inside a sandbox.
 */
#include "apps/desktop/commands/checks.hpp"

#include <gtest/gtest.h>

#include "engine/i18n.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::main {
namespace {

namespace fs = std::filesystem;
using manager::ItemKind;

// ---- the checks every road into the list applies ----

TEST(Checks, DownloadAddresses) {
  i18n::set_language("en");
  const std::string refused = "Invalid address: it must start with http:// or https://";
  // The second text is the accepted address or the refusal. Blanks at both ends go, the no-break
  // space included, while a blank inside the path stays.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://h.test/f.zip", "https://h.test/f.zip"},
      {"HTTP://H.test/F.zip", "HTTP://H.test/F.zip"},  // letter case kept
      {"  \u00a0http://h.test/a b\t\n", "http://h.test/a b"},
      {"hTTpS://x", "hTTpS://x"},
      {"https://", refused},
      {"http:/h.test", refused},
      {"h.test/f.zip", refused},
      {"ftp://h.test/f", refused},
      {"https ://h.test", refused},
      {"", refused},
      {"xhttp://h.test", refused},
  };
  for (const auto& [input, expected] : cases) {
    auto r = check_url(input);
    EXPECT_EQ(r.ok() ? r.value() : r.error(), expected) << "[" << input << "]";
  }
}

TEST(Checks, DestinationFolders) {
  i18n::set_language("en");
  testing::Sandbox box("ondrix-checks");
  const fs::path deep = box / "a/b/c";
  auto made = check_dir("  " + deep.string() + " \t");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, deep);
  EXPECT_TRUE(fs::is_directory(deep)) << "created with its parents";
  EXPECT_TRUE(check_dir(deep.string()).ok()) << "an existing folder is fine";

  // None of these starts with a slash, which is why "~/x" and the Windows path are refused like
  // any relative name.
  for (const char* relative : {"Downloads", "./x", "~/x", "", "   ", "C:\\Users\\x"}) {
    auto r = check_dir(relative);
    ASSERT_FALSE(r.ok()) << relative;
    EXPECT_EQ(r.error(), "The destination folder must be a full path.") << relative;
  }
  box.write_file("file", "x");
  // The parent is a regular file, so creating the folder fails and the system's own reason ends
  // the message.
  auto under_file = check_dir((box / "file/sub").string());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), "Folder not accessible: Not a directory");
  auto is_file = check_dir((box / "file").string());
  ASSERT_FALSE(is_file.ok());
  EXPECT_EQ(is_file.error().rfind("Folder not accessible: ", 0), 0u) << is_file.error();
  // The byte E9 at the end of a name begins a UTF-8 sequence that is never completed. The refusal
  // comes before anything is created.
  auto not_utf8 = check_dir((box / "caf\xe9").string());
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), "Folder not accessible: the name is not valid UTF-8");
  EXPECT_FALSE(fs::exists(box / "caf\xe9"));
  i18n::set_language("fr");
  EXPECT_EQ(check_dir((box / "caf\xe9").string()).error(), "Dossier inaccessible : le nom n'est pas de l'UTF-8 valide");
  i18n::set_language("en");
}

TEST(Checks, KindFromAddress) {
  // The ending of the path decides, in either letter case, after the query and fragment are cut:
  // "LIVE.M3U8?token=1" is Hls, but "a?x=.m3u8" is a File.
  const std::vector<std::pair<std::string, ItemKind>> cases{
      {"https://h/live.m3u8", ItemKind::Hls},   {"https://h/LIVE.M3U8?token=1", ItemKind::Hls},
      {"https://h/list.m3u#t=3", ItemKind::Hls}, {"https://h/a.m3u8x", ItemKind::File},
      {"https://h/a?x=.m3u8", ItemKind::File},  {"https://h/a#.m3u", ItemKind::File},
      {"https://h/video.mp4", ItemKind::File},  {"", ItemKind::File},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(kind_from_url(input), expected) << input;
}

}  // namespace
}  // namespace ondrix::main
