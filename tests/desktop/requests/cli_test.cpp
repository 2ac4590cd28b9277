/*
 * Checks how CliArgs turns a command line or a JSON object into three optional texts and four
 * switches, and how it writes them back as JSON. A table of argument lists is parsed and compared
 * with records built by make, and PrintTo lets a failed comparison show both sides as JSON. The
 * later tests cover the argc and argv form, the emptiness check and the reading rules of
 * from_json. An absent text and an empty text are kept apart.
 */
#include "apps/desktop/requests/cli.hpp"

#include <gtest/gtest.h>

namespace ondrix::main {

// Failure messages show the record as its JSON form.
void PrintTo(const CliArgs& a, std::ostream* os) { *os << a.to_json().dump(); }

namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  CliArgs expected;
};

// Takes its arguments in the field order of CliArgs, because the record is filled by position. An
// omitted text stays absent, whereas make("") gives a url that is present but empty.
CliArgs make(std::optional<std::string> url, std::optional<std::string> dir = {},
             std::optional<std::string> filename = {}, bool silent = false, bool queue_only = false,
             bool start_queue = false, bool minimized = false) {
  return CliArgs{std::move(url), std::move(dir), std::move(filename), silent, queue_only, start_queue, minimized};
}

TEST(CliArgsParse, TableOfCommandLines) {
  const std::string u = "https://example.test/f.zip";
  // A later value replaces an earlier one, and a value option with nothing after it clears what
  // was set: -f a.bin -f first stores a.bin, then leaves filename absent. A value option takes the
  // next argument whatever it looks like, so -d -n gives the url -n and silent stays false.
  const ParseCase cases[] = {
      {"nothing", {}, make({})},
      {"empty arguments skipped", {"", ""}, make({})},
      {"dash d", {"-d", u}, make(u)},
      {"slash d", {"/d", u}, make(u)},
      {"double dash D", {"--D", u}, make(u)},
      {"slash then dashes", {"/--d", u}, make(u)},
      {"dash slash d selects nothing", {"-/d", u}, make(u)},  // u is then a bare address
      {"dash slash d with non address", {"-/d", "x"}, make({})},
      {"minimized any case", {"--MiNiMiZeD"}, make({}, {}, {}, false, false, false, true)},
      {"minimized slash", {"/minimized"}, make({}, {}, {}, false, false, false, true)},
      {"shortened minimized skipped", {"-minimize", "-minimised"}, make({})},
      {"value attached skipped", {"-dhttps://a.test/", "-d=https://b.test/"}, make({})},
      {"d takes the dash n", {"-d", "-n"}, make("-n")},
      {"d takes an empty text", {"-d", ""}, make("")},
      {"f last leaves filename absent", {"-f", "a.bin", "-f"}, make({})},
      {"p last", {"-p", "/x", "-p"}, make({})},
      {"http alone", {"http://"}, make("http://")},
      {"https alone", {"https://"}, make("https://")},
      {"partial prefix skipped", {"http:/", "https:", "htt"}, make({})},
      {"capital prefix skipped", {"HTTP://a.test/", "Https://a.test/"}, make({})},
      {"other scheme skipped", {"ftp://a.test/"}, make({})},
      {"bare then d", {"http://one.test/", "-d", "http://two.test/"}, make("http://two.test/")},
      {"d then bare", {"-d", "http://one.test/", "http://two.test/"}, make("http://two.test/")},
      {"empty dir is present", {"-p", ""}, make({}, "")},
      {"unknown letters skipped", {"-x", "-b", "-\xc3\xa9", "-ab"}, make({})},
      {"en dash is no option", {"\xe2\x80\x93n", "\xe2\x80\x94" "a"}, make({})},
      {"switches", {"-n", "-a", "-s", "-n"}, make({}, {}, {}, true, true, true, false)},
      {"everything",
       {"/N", "-p", "/downloads", "-f", "x y.bin", "--a", "-S", "-minimized", u},
       make(u, "/downloads", "x y.bin", true, true, true, true)},
      {"values kept as typed", {"-f", "  name  ", "-d", " http://a.test/ "},
       make(" http://a.test/ ", {}, "  name  ")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CliArgs::parse(c.args), c.expected) << c.name;
  }
}

TEST(CliArgsParse, ArgvSkipsProgramPathAndInvalidUtf8IsReplaced) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows it,
  // and b is one.
  const char* argv[] = {"/usr/bin/ondrix-desktop", "-f", "a\xff" "b", "-n"};
  // The count includes the program path, so three arguments are left to parse.
  const CliArgs a = CliArgs::parse(4, argv);
  EXPECT_EQ(a.filename, std::optional<std::string>("a\xef\xbf\xbd" "b"));
  EXPECT_TRUE(a.silent);
  EXPECT_FALSE(a.url.has_value());
}

TEST(CliArgsIsEmpty, EachFieldMakesItNonEmpty) {
  EXPECT_TRUE(CliArgs{}.is_empty());
  // One record for each field, with a single change in each. The texts are set to empty strings,
  // which still count as given.
  std::vector<CliArgs> one_field(7);
  one_field[0].url = "";
  one_field[1].dir = "";
  one_field[2].filename = "";
  one_field[3].silent = true;
  one_field[4].queue_only = true;
  one_field[5].start_queue = true;
  one_field[6].minimized = true;
  for (std::size_t i = 0; i < one_field.size(); ++i) EXPECT_FALSE(one_field[i].is_empty()) << i;
}

TEST(CliArgsJson, FormAndReadBack) {
  CliArgs a = make("http://a.test/\"q\\", {}, "", true);
  EXPECT_EQ(a.to_json().dump(),
            R"({"url":"http://a.test/\"q\\","dir":null,"filename":"","silent":true,)"
            R"("queue_only":false,"start_queue":false,"minimized":false})");
  // The url holds a quote and a backslash, so reading back also checks that both escapes are
  // undone.
  auto back = CliArgs::from_json(a.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, a);
}

TEST(CliArgsJson, ReadingRules) {
  // Absent keys mean absent or false; null switches and wrong types are refused.
  auto minimal = CliArgs::from_json(json::Value::parse(R"({"type":"cli"})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal->is_empty());

  // Null is refused for switches but not for texts: the form written in the test above holds a
  // null dir and reads back.
  const char* refused[] = {
      R"({"silent":null})", R"({"minimized":"true"})", R"({"url":5})", R"({"dir":true})", R"([1])",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(CliArgs::from_json(json::Value::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace ondrix::main
