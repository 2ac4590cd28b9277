/*
 * Gives hand-built JSON texts to read_feed and checks whether it finds an update, finds none or
 * fails, for an installed 0.3.3 on linux-x86_64. Two small helpers paste the texts together, and
 * the tables fold each result into 1, 0 or -1 so that one loop can judge all rows. The remaining
 * tests check the order of versions, the platform key and the texts for HTTP status codes. Nothing
 * is fetched, and the signature only has to survive decoding; it is not verified here.
 */
#include "apps/desktop/update/feed.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/desktop/update/signing.hpp"

namespace ondrix::update {
namespace {

const main::SemVer kCurrent{0, 3, 3, "", ""};
// Has the four lines of a signature file but signs nothing; the reader table compares it with the
// decoded signature of each update found.
const std::string kSignatureFile = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n";

// The rest is pasted in unescaped right after the version, so it is either empty or starts with a
// comma: ("0.4.0", "") gives {"version":"0.4.0"}.
std::string feed_with(const std::string& version, const std::string& rest) {
  return R"({"version":")" + version + "\"" + rest + "}";
}

// Returns a fragment for feed_with, leading comma included, not a JSON text of its own.
std::string platforms_entry(const std::string& url, const std::string& platform = "linux-x86_64") {
  return R"(,"platforms":{")" + platform + R"(":{"url":")" + url + R"(","signature":")" +
         testing::base64(kSignatureFile) + R"("}})";
}

TEST(UpdateFeed, VersionTable) {
  struct Case {
    const char* version;
    int expected;  // 1 update, 0 none, -1 error
  };
  // A pre-release ranks below its release, so 0.3.3-rc.1 is no update for 0.3.3 while 0.4.0-beta.1
  // is one. Build data does not count: 0.3.3+build.7 equals 0.3.3. A leading v, a missing third
  // number, leading zeros as in 0.04.0 or -01 and an empty pre-release are errors, not "no
  // update".
  const std::vector<Case> cases = {
      {"0.3.4", 1},  {"0.4.0", 1},    {"1.0.0+b", 1},  {"0.4.0-beta.1", 1}, {"0.3.3", 0},
      {"0.3.2", 0},  {"0.3.3-rc.1", 0}, {"0.3.3+build.7", 0}, {"v0.4.0", -1}, {"0.4", -1},
      {"garbage", -1}, {"", -1},      {"0.04.0", -1},  {"0.4.0-", -1},      {"0.4.0-be$ta", -1},
      {"0.4.0-01", -1},
  };
  for (const Case& c : cases) {
    auto result = read_feed(feed_with(c.version, platforms_entry("https://example.test/o.run")), kCurrent,
                            "linux-x86_64");
    // The result has two layers: a failure gives -1, a success holding no release 0, and one
    // holding a release 1.
    const int got = !result ? -1 : (*result ? 1 : 0);
    EXPECT_EQ(got, c.expected) << c.version << (result ? "" : ": " + result.error());
  }
}

TEST(UpdateFeed, PrecedenceOfPreReleases) {
  // Numeric parts compare as numbers, so beta.2 stands before beta.11 although text order would
  // swap them. A number ranks below a word (alpha.1 before alpha.beta), and a longer list above
  // its own beginning (alpha before alpha.1).
  const std::vector<const char*> ascending = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",       "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",       "1.0.0",         "1.0.1",
                                              "1.1.0",            "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = main::parse_semver(ascending[i]).value(), b = main::parse_semver(ascending[i + 1]).value();
    // Both directions are asked, so a comparison that answers "less" whatever the order fails.
    EXPECT_LT(compare_versions(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(b, a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(UpdateFeed, ReaderTable) {
  const std::string sig = testing::base64(kSignatureFile);
  struct Case {
    const char* name;
    std::string feed;
    int expected;  // 1 update, 0 none, -1 error
    std::optional<std::string> notes = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"platforms form", feed_with("0.4.0", R"(,"notes":"Fixes","pub_date":"2026-01-01T00:00:00Z")" +
                                                platforms_entry("https://u.test/a.run")),
       1, "Fixes"},
      {"top-level form", feed_with("0.4.0", R"(,"url":"https://u.test/a.run","signature":")" + sig + "\""), 1},
      {"notes null", feed_with("0.4.0", R"(,"notes":null)" + platforms_entry("https://u.test/a.run")), 1},
      {"notes absent", feed_with("0.4.0", platforms_entry("https://u.test/a.run")), 1},
      {"notes not a text", feed_with("0.4.0", R"(,"notes":5)" + platforms_entry("https://u.test/a.run")), -1},
      {"no entry for this platform", feed_with("0.4.0", platforms_entry("https://u.test/a.run", "linux-aarch64")), 0},
      {"no url", feed_with("0.4.0", R"(,"platforms":{"linux-x86_64":{"signature":")" + sig + "\"}}"), -1},
      {"no signature", feed_with("0.4.0", R"(,"platforms":{"linux-x86_64":{"url":"https://u.test/a"}})"), -1},
      {"neither url nor signature", feed_with("0.4.0", ""), -1},
      {"http url", feed_with("0.4.0", platforms_entry("http://u.test/a.run")), -1},
      {"file url", feed_with("0.4.0", platforms_entry("file:///tmp/a.run")), -1},
      {"signature not Base64", feed_with("0.4.0", R"(,"url":"https://u.test/a","signature":"*")"), -1},
      {"same version, no entry needed", feed_with("0.3.3", ""), 0},
      {"not JSON", "<html>", -1},
      {"an array", "[]", -1},
      {"version a number", R"({"version":4})", -1},
      {"no version", R"({"url":"https://u.test/a"})", -1},
      {"key twice", R"({"version":"0.4.0","version":"0.5.0"})", -1},
  };
  for (const Case& c : cases) {
    auto result = read_feed(c.feed, kCurrent, "linux-x86_64");
    const int got = !result ? -1 : (*result ? 1 : 0);
    ASSERT_EQ(got, c.expected) << c.name << (result ? "" : ": " + result.error());
    if (got == 1) {
      EXPECT_EQ((*result)->version, "0.4.0") << c.name;
      EXPECT_EQ((*result)->url, "https://u.test/a.run") << c.name;
      EXPECT_EQ((*result)->signature, kSignatureFile) << c.name;
      // A null and an absent "notes" both have to come out as no value, which is the default in
      // Case.
      EXPECT_EQ((*result)->notes, c.notes) << c.name;
    }
  }
}

TEST(UpdateFeed, PlatformKeyNamesTheMachine) {
#if defined(__x86_64__)
  EXPECT_EQ(platform_key(), "linux-x86_64");
#else
  // On other machines only the prefix is fixed; rfind from position 0 matches at the start or not
  // at all.
  EXPECT_EQ(platform_key().rfind("linux-", 0), 0u);
#endif
}

TEST(UpdateFeed, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a known reason keeps its number and gets a fixed text in its place.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(302), "302 Found");
}

}  // namespace
}  // namespace ondrix::update
