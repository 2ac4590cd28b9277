#include "engine/files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::files {
namespace {

TEST(Sanitize, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"report:final?.pdf", "report_final_.pdf"},
      {"a\tb", "a_b"},
      {"a\xC2\x85" "b", "a_b"},      // U+0085
      {"a\x7F" "b", "a_b"},
      {"<>\"|*", "_____"},
      {"..\\..\\setup.exe", "setup.exe"},
      {"dir/sub/setup.exe", "setup.exe"},
      {"dir/", "_"},
      {"name. . .", "name"},
      {"...", "_"},
      {"", "_"},
      {"  .hidden", "  .hidden"},
      {"aux.txt", "_aux.txt"},
      {"Com7.log", "_Com7.log"},
      {"nul", "_nul"},
      {"COM0", "_COM0"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"con.", "_con"},
      {"com.txt", "com.txt"},
      {"LPT", "LPT"},
      {"COM10", "COM10"},
      {"CON1", "CON1"},
      {"na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC.txt", "na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC.txt"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize(input), expected) << "input: " << input;
}

// A server's name must not plant a hidden file, nor pose as another type by turning the
// text around on screen or by characters that show as nothing.
TEST(Sanitize, NoHiddenFilesNoDirectionControls) {
  const std::pair<std::string, std::string> cases[] = {
      {".bash_profile", "_bash_profile"},
      {"..xsessionrc", "__xsessionrc"},
      {"dir/.ssh", "_ssh"},
      {". .", "_"},
      {".a.", "_a"},
      {"  .hidden", "  .hidden"},  // a leading space already keeps it shown
      {"a.b", "a.b"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice_fdp.exe"},  // U+202E
      {"\xE2\x80\x8E" "a\xE2\x80\x8F", "_a_"},               // U+200E, U+200F
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "____"},  // U+202A-U+202D
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9x", "____x"},  // U+2066-U+2069
      {"\xD8\x9C" "abc", "_abc"},                                   // U+061C
      // Characters that show as nothing hide what follows them, or the whole name.
      {"\xE2\x80\x8B.bashrc", "_.bashrc"},                         // U+200B
      {"a\xE2\x80\x8C\xE2\x80\x8D" "b", "a__b"},                  // U+200C, U+200D
      {"\xE2\x81\xA0x\xEF\xBB\xBF", "_x_"},                        // U+2060, U+FEFF
      {"\xEF\xBB\xBF.profile", "_.profile"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a_b_"},                   // U+2028, U+2029
      // The Hangul fillers: a letter's place with nothing drawn.
      {"\xE3\x85\xA4.bashrc", "_.bashrc"},                          // U+3164
      {"\xE1\x85\x9F\xE1\x85\xA0x\xEF\xBE\xA0", "__x_"},          // U+115F, U+1160, U+FFA0
      // The tag characters, the block's ends included.
      {"\xF3\xA0\x80\x80" "a\xF3\xA0\x80\x81\xF3\xA0\x81\x81" "b\xF3\xA0\x81\xBF", "_a__b_"},
      {"\xF3\xA0\x81\xAE.profile", "_.profile"},                   // U+E006E
      // Neighbours of the controls are ordinary text.
      {"\xD8\x9B\xD8\x9D\xE2\x80\x8A\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA1\xE2\x81\xA5\xE2\x81\xAA\xEF\xBB\xBE",
       "\xD8\x9B\xD8\x9D\xE2\x80\x8A\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA1\xE2\x81\xA5\xE2\x81\xAA\xEF\xBB\xBE"},
      {"\xE1\x85\x9E\xE1\x85\xA1\xE3\x85\xA3\xE3\x85\xA5\xEF\xBE\x9F\xEF\xBE\xA1\xF3\xA0\x82\x80",
       "\xE1\x85\x9E\xE1\x85\xA1\xE3\x85\xA3\xE3\x85\xA5\xEF\xBE\x9F\xEF\xBE\xA1\xF3\xA0\x82\x80"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitize(input), expected) << "input: " << input;
    EXPECT_EQ(sanitize(expected), expected) << "cleaned twice: " << expected;
  }
}

TEST(Sanitize, CapsLongNamesSoThatEverySideFileFits) {
  // 300 two-byte letters: the cut must not split one, and the extension stays.
  std::string stem;
  for (int i = 0; i < 300; ++i) stem += "\xC3\xA9";
  const std::string cleaned = sanitize(stem + ".zip");
  EXPECT_LE(cleaned.size() + std::string(".ondrix.json.tmp").size(), 255u);
  EXPECT_TRUE(cleaned.ends_with("\xC3\xA9.zip"));
  EXPECT_TRUE(text::is_valid_utf8(cleaned));

  const std::string plain = sanitize(std::string(400, 'a'));
  EXPECT_EQ(plain, std::string(kMaxNameBytes, 'a'));

  // A name that fits is left alone.
  const std::string fits(kMaxNameBytes, 'b');
  EXPECT_EQ(sanitize(fits), fits);
}

// A long name whose cut leaves a device name: the cut part is dropped with the spaces
// before it, and what remains must still get its "_".
TEST(Sanitize, ACutThatLeavesADeviceNameIsPrefixed) {
  for (const std::string device : {"aux", "CON", "com1", "nul"}) {
    const std::string cleaned = sanitize(device + std::string(300, ' ') + "]");
    EXPECT_EQ(cleaned, "_" + device);
    EXPECT_EQ(sanitize(cleaned), cleaned);
  }
  const std::string dotted = sanitize("aux." + std::string(300, 'x'));
  EXPECT_EQ(sanitize(dotted), dotted);
  EXPECT_TRUE(dotted.starts_with("_aux.")) << dotted;
  EXPECT_LE(dotted.size(), kMaxNameBytes);
}

// A cut that keeps the extension alone: the long extension starts with a dot, and the
// name must still not be a hidden one.
TEST(Sanitize, ACutThatLeavesOnlyTheExtensionMakesNoHiddenFile) {
  std::string stem;
  for (int i = 0; i < 20; ++i) stem += "\xE6\x97\xA5";
  std::string ext = ".";
  for (int i = 0; i < 79; ++i) ext += "\xE6\x9C\xAC";
  const std::string cleaned = sanitize(stem + ext);
  EXPECT_LE(cleaned.size(), kMaxNameBytes);
  EXPECT_NE(cleaned.front(), '.') << cleaned;
  EXPECT_TRUE(text::is_valid_utf8(cleaned));
  EXPECT_EQ(sanitize(cleaned), cleaned);
}

TEST(NumberedName, Table) {
  struct Case {
    std::string name;
    std::uint32_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {".bashrc", 1, ".bashrc (1)"},
      {"README", 3, "README (3)"},
      {"file.zip", 1, "file (1).zip"},
      {"a.", 12, "a (12)."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
}

TEST(NumberedName, LongNamesGiveWayInTheStemAndKeepTheCounter) {
  struct Case {
    std::string name;
    std::uint32_t n;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdefgh.zip", 1, 12, "abcd (1).zip"},
      {"abcdefgh.zip", 12, 12, "abc (12).zip"},
      {"abcdefghijkl", 3, 12, "abcdefgh (3)"},
      // "é" is two bytes: the cut never splits it.
      {"aaé.zip", 1, 10, "aa (1).zip"},
      // An extension too long to keep beside the counter is cut like the stem.
      {"a.verylongextension", 1, 12, "a.verylo (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n, c.max), c.expected) << c.name;
}

TEST(WithSuffix, AppendsToTheWholePath) {
  EXPECT_EQ(with_suffix("C:\\d\\file.zip", ".part").string(), "C:\\d\\file.zip.part");
  EXPECT_EQ(with_suffix("/d/file.zip", ".ondrix.json").string(), "/d/file.zip.ondrix.json");
  EXPECT_EQ(with_suffix("/d/noext", ".part").string(), "/d/noext.part");
}

class DestinationSearch : public ::testing::Test {
 protected:
  std::filesystem::path find(const std::string& name) {
    runtime::Runtime rt(2, 1);
    auto fut = asio::co_spawn(rt.executor(), find_destination(rt.blocking_pool(), box.path(), name), asio::use_future);
    return fut.get();
  }
  testing::Sandbox box{"ondrix-files"};
};

TEST_F(DestinationSearch, TakesTheNameWhenFree) { EXPECT_EQ(find("file.zip"), box / "file.zip"); }

TEST_F(DestinationSearch, SkipsNamesWhoseFileOrPartExists) {
  box.write_file("file.zip.part", "x");  // an earlier failed single stream
  EXPECT_EQ(find("file.zip"), box / "file (1).zip");
  box.write_file("file (1).zip", "user's file");
  box.write_file("file (2).zip.part", "");
  EXPECT_EQ(find("file.zip"), box / "file (3).zip");
}

TEST(PublishPart, NeverReplacesAFileThatAppearedMeanwhile) {
  testing::Sandbox box{"ondrix-publish"};
  // Free name: the part simply takes it.
  box.write_file("a.zip.part", "data a");
  std::filesystem::path destination = box / "a.zip";
  ASSERT_FALSE(publish_part(box / "a.zip.part", destination));
  EXPECT_EQ(destination, box / "a.zip");
  EXPECT_EQ(box.read_file("a.zip"), "data a");
  EXPECT_FALSE(box.exists("a.zip.part"));

  // The user saved files under the name and its first number while the download ran.
  box.write_file("b.zip", "user's file");
  box.write_file("b (1).zip", "another of the user's");
  box.write_file("b.zip.part", "data b");
  destination = box / "b.zip";
  ASSERT_FALSE(publish_part(box / "b.zip.part", destination));
  EXPECT_EQ(destination, box / "b (2).zip");
  EXPECT_EQ(box.read_file("b (2).zip"), "data b");
  EXPECT_EQ(box.read_file("b.zip"), "user's file");
  EXPECT_EQ(box.read_file("b (1).zip"), "another of the user's");

  // A missing part is an error, not a loop.
  destination = box / "c.zip";
  EXPECT_TRUE(publish_part(box / "c.zip.part", destination));
}

TEST_F(DestinationSearch, NameAtTheLengthCapStillFindsAFreeNumber) {
  const std::string stem(kMaxNameBytes - 4, 'n');
  const std::string name = stem + ".zip";
  box.write_file(name, "user's file");
  const auto first = find(name);
  EXPECT_EQ(first.filename().string(), stem.substr(0, stem.size() - 4) + " (1).zip");
  box.write_file(first.filename().string(), "another");
  const auto second = find(name);
  EXPECT_EQ(second.filename().string(), stem.substr(0, stem.size() - 4) + " (2).zip");
  EXPECT_LE(second.filename().string().size(), kMaxNameBytes);
}

}  // namespace
}  // namespace ondrix::files
