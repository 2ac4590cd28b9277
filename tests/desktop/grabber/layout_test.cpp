/*
 * Checks how a web address is turned into a file path below a root folder and how a body is then
 * written to such a path. The LocalPath tests parse each address first and pass the result to
 * local_path, once against exact paths and once against rules that hold for whatever name comes
 * out. The SaveFile tests write into a sandbox of their own and look at the disk afterwards, both
 * when the save succeeds and when something stands in its way.
 */
#include "apps/desktop/grabber/layout.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/sandbox.hpp"

namespace ondrix::grabber {
namespace {

// The page flag matters for the ending: /dir/ gives index.html either way, but /a//b becomes
// a/b.html only because it is a page.
struct LayoutCase {
  const char* address;
  bool page;
  const char* expected;  // below the root
};

TEST(LocalPath, MapsAddressesBelowTheRoot) {
  const std::string long_name(200, 'n');
  // The query goes between stem and extension, and a page that lacks .html or .htm gets .html on
  // top: c.php?id=5&x=1 becomes c_id=5&x=1.php.html. A slash or backslash in the query leaves just
  // what follows the last one, so s?a/b\c ends as c. A segment of %2e%2e climbs like "..", but
  // %2e%2e%2fb is an ordinary name and stays as written.
  const LayoutCase cases[] = {
      {"http://EXAMPLE.com/", true, "example.com/index.html"},
      {"http://h.test:8080/a/b/c.php?id=5&x=1", true, "h.test_8080/a/b/c_id=5&x=1.php.html"},
      {"https://h.test:443/x.html", true, "h.test/x.html"},
      {"http://h.test:80/x.htm", true, "h.test/x.htm"},
      {"http://h.test/dir/", true, "h.test/dir/index.html"},
      {"http://h.test/dir/", false, "h.test/dir/index.html"},
      {"http://h.test//a//b", true, "h.test/a/b.html"},
      // No component of the saved site is a hidden file or folder.
      {"http://h.test/.hidden?q=1", true, "h.test/_hidden_q=1.html"},
      {"http://h.test/.git/config", false, "h.test/_git/config"},
      {"http://h.test/a/..ssh/.bashrc", false, "h.test/a/__ssh/_bashrc"},
      {"http://h.test/s?x/.profile", false, "h.test/_profile"},
      {"http://h.test/A.HTM", true, "h.test/A.HTM"},
      {"http://h.test/index.html?p=2", true, "h.test/index_p=2.html"},
      {"http://h.test/style.css?v=3", false, "h.test/style_v=3.css"},
      {"http://h.test/s?a:b*c", false, "h.test/s_a_b_c"},
      {"http://h.test/s?x/y%5Cz", false, "h.test/y%5Cz"},
      {"http://h.test/s?a/b\\c", false, "h.test/c"},
      {"http://h.test/CON/x", true, "h.test/_CON/x.html"},
      {"http://h.test./x", true, "h.test/x.html"},
      {"http://[::1]:8080/x", true, "[__1]_8080/x.html"},
      {"http://[2001:db8::2]/", true, "[2001_db8__2]/index.html"},
      {"http://h.test/a/../../../etc/passwd", false, "h.test/etc/passwd"},
      {"http://h.test/%2e%2e/%2E%2e/x", false, "h.test/x"},
      {"http://h.test/a/%2e%2e%2fb", false, "h.test/a/%2e%2e%2fb"},
      {"http://h.test/..%5c..%5cwin.ini", false, "h.test/__%5c..%5cwin.ini"},
      {"http://h.test/a%00b/c", true, "h.test/a%00b/c.html"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.address);
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(local_path("/root", u.value(), c.page), std::filesystem::path("/root") / c.expected) << c.address;
  }
  auto long_page = url::parse("http://h.test/" + long_name);
  ASSERT_TRUE(long_page);
  // The limit of 150 characters outranks the page ending: 200 letters come out as 150 with no
  // .html.
  EXPECT_EQ(local_path("/r", long_page.value(), true), std::filesystem::path("/r/h.test") / std::string(150, 'n'));
  // A long query keeps its first 60 characters.
  auto long_query = url::parse("http://h.test/p.css?" + std::string(80, 'q'));
  ASSERT_TRUE(long_query);
  EXPECT_EQ(local_path("/r", long_query.value(), false), std::filesystem::path("/r/h.test") / ("p_" + std::string(60, 'q') + ".css"));
}

TEST(LocalPath, EveryComponentIsOneSafeName) {
  const char* addresses[] = {"http://h.test/../..", "http://h.test/a/.//./..//b/", "http://h.test/%2e%2e?",
                             "http://h.test/x?..", "http://h.test/x?/..", "http://h.test/ ./ ../"};
  for (const char* a : addresses) {
    auto u = url::parse(a);
    ASSERT_TRUE(u) << a;
    const auto path = local_path("/root", u.value(), false);
    auto rel = path.lexically_relative("/root");
    ASSERT_FALSE(rel.empty()) << a;
    // A path that left /root would show up here as "..", and one that ended in a slash as an empty
    // part.
    for (const auto& part : rel) {
      EXPECT_NE(part, ".") << a;
      EXPECT_NE(part, "..") << a;
      EXPECT_FALSE(part.empty()) << a;
    }
  }
}

TEST(SaveFile, CreatesFoldersAndReplaces) {
  testing::Sandbox box;
  const auto file = box.path() / "site" / "a" / "b.html";
  ASSERT_TRUE(save_file(file, "one"));
  // The second save meets folders that exist and must replace the text, not append to it.
  ASSERT_TRUE(save_file(file, "two!"));
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "two!");
  EXPECT_TRUE(save_file(box.path() / "empty.css", ""));
  EXPECT_EQ(std::filesystem::file_size(box.path() / "empty.css"), 0u);
}

// A file where a folder must be refuses the save whatever the rights (CI runs as root).
TEST(SaveFile, AFileWhereAFolderMustBeIsFalse) {
  testing::Sandbox box;
  const auto blocker = box.write_file("blocker", "a file");
  // Here a folder would have to be made below a file; in the next call the file itself is the
  // parent.
  EXPECT_FALSE(save_file(blocker / "site" / "x.html", "x"));
  EXPECT_FALSE(save_file(blocker / "x.html", "x"));
  EXPECT_EQ(box.read_file("blocker"), "a file");
  // A folder where the file must be.
  box.make_dir("page.html");
  EXPECT_FALSE(save_file(box.path() / "page.html", "x"));
  // The refused save must not have removed the folder to make room.
  EXPECT_TRUE(std::filesystem::is_directory(box.path() / "page.html"));
}

}  // namespace
}  // namespace ondrix::grabber
