/*
 * Checks the JSON layer from text to disk: strict parsing, the compact, sorted and pretty writers,
 * typed conversion, reading an object field by field, and atomic file writing. The conversion and
 * reader tests take their input from parse_strict, so they rest on the parser tests above them.
 * Where an error's text matters, only a fragment of it is checked, which leaves the rest of the
 * wording free to change. The file-writing tests share a fixture that gives each its own temporary
 * folder.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace ondrix::json {
namespace {

TEST(JsonParseStrict, RefusesWhatALenientReaderWouldAccept) {
  struct Case {
    const char* text;
    bool ok;
    // Looked for in the error only when ok is false.
    const char* error_part;
  };
  // The 0xFF row needs an ordinary literal: in a raw string the escape would stay as four plain
  // characters and the text would be valid UTF-8.
  const Case cases[] = {
      {R"({"a":1,"b":2})", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
      {R"({"o":{"x":1,"x":1}})", false, "duplicate key \"x\""},
      {R"([{"x":1},{"x":2}])", true, ""},  // same key in sibling objects is fine
      {R"({"a":1} trailing)", false, "parse error"},
      {R"({"a":1}   )", true, ""},
      {"{\"a\":\"\xff\"}", false, "UTF-8"},
      {"", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // error() is read only if the parse did fail; a wrong success is already recorded by the check
    // above.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// A NUL byte must not end the text early: what follows it is trailing text (or more of
// the value), never silently dropped.
TEST(JsonParseStrict, RefusesANulByteAnywhere) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length. Through a const char*, "5\0garbage" would
  // arrive as the valid text 5. The last text also has a bad UTF-8 byte after the NUL, and the NUL
  // must still be the error reported.
  for (const auto text : {"5\0garbage"sv, "{\"a\":1}\0{\"a\":2}"sv, "[1,\0 2]"sv, "\"a\0b\""sv, "{}\0"sv,
                          "{\"a\":1}\0\xff"sv}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.ok()) << "accepted a text with a NUL byte at " << text.find('\0');
    EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
  }
}

// Writing a value recurses once per level: a deep text from outside must be refused by
// the reader, not crash the writer.
TEST(JsonParseStrict, RefusesNestingPastTheLimit) {
  // Repeats the opening and closing parts depth times around inner: depth 2 with "[", "" and "]"
  // gives [[]].
  const auto nested = [](std::size_t depth, const std::string& open, const std::string& inner,
                         const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly kMaxDepth levels is still accepted, and the writer must cope with whatever the parser
  // lets through.
  auto deepest = parse_strict(nested(kMaxDepth, "[", "", "]"));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_FALSE(dump_compact(*deepest).empty());
  // One level too many is tried for arrays and for objects, since both count towards the depth.
  // The 500,000 levels make a million bytes, which must come back as an error and not exhaust the
  // stack.
  for (const auto& text : {nested(kMaxDepth + 1, "[", "", "]"), nested(kMaxDepth + 1, "{\"a\":", "1", "}"),
                           nested(500'000, "[", "", "]")}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.ok()) << "accepted " << text.size() << " bytes of nesting";
    EXPECT_NE(r.error().find("nested deeper"), std::string::npos) << r.error();
  }
}

TEST(JsonParseStrict, KeepsKeyOrderOnRoundTrip) {
  auto r = parse_strict(R"({"z":1,"a":{"y":true,"b":null},"m":[1,2]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":{"y":true,"b":null},"m":[1,2]})");
  // Sorting reaches nested objects too (b before y), while array elements keep their order.
  EXPECT_EQ(dump_sorted(*r, false), R"({"a":{"b":null,"y":true},"m":[1,2],"z":1})");
  EXPECT_EQ(dump_pretty(parse_strict(R"({"k":[1]})").value()), "{\n  \"k\": [\n    1\n  ]\n}");
}

TEST(JsonConvert, StrictNumbersAndTypes) {
  auto v = parse_strict(R"({"neg":-1,"frac":1.5,"big":70000,"ok":42,"s":"x","b":true,"n":null})").value();
  // A number that does not fit is refused, not wrapped or cut: -1 for an unsigned type, 1.5 for an
  // integer, 70000 for 16 bits (at most 65535).
  EXPECT_FALSE(convert<std::uint64_t>(v["neg"], "neg").ok());
  EXPECT_FALSE(convert<std::uint32_t>(v["frac"], "frac").ok());
  EXPECT_FALSE(convert<std::uint16_t>(v["big"], "big").ok());
  EXPECT_EQ(convert<std::uint16_t>(v["ok"], "ok").value(), 42);
  EXPECT_EQ(convert<std::int32_t>(v["neg"], "neg").value(), -1);
  EXPECT_DOUBLE_EQ(convert<double>(v["ok"], "ok").value(), 42.0);
  EXPECT_FALSE(convert<std::string>(v["ok"], "ok").ok());
  EXPECT_FALSE(convert<bool>(v["s"], "s").ok());
  EXPECT_FALSE(convert<std::uint64_t>(v["b"], "b").ok());  // booleans are not numbers
  // Null converts successfully to an empty optional; value() unwraps the Result, has_value() asks
  // the optional inside.
  EXPECT_FALSE(convert<std::optional<std::string>>(v["n"], "n").value().has_value());
  auto err = convert<std::uint64_t>(v["neg"], "neg");
  EXPECT_NE(err.error().find("neg"), std::string::npos);
}

TEST(JsonObjectReader, ReadsRequiredOptionalAndRefusesUnknown) {
  auto v = parse_strict(R"({"name":"f","size":10,"tags":["a","b"],"extra":1})").value();
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::string> tags;
  // etag and flag start with values the text does not hold, to show what an absent key does:
  // optional() clears its target, defaulted() leaves it alone.
  std::optional<std::string> etag = "old";
  bool flag = true;
  ObjectReader r(v, "item");
  r.required("name", name).required("size", size).required("tags", tags).optional("etag", etag).defaulted("flag", flag);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(name, "f");
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(etag.has_value());
  EXPECT_TRUE(flag);
  // The reads above named every key but "extra", so this call turns a reader that was fine into a
  // failed one.
  r.deny_unknown();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("extra"), std::string::npos);

  std::uint64_t missing = 0;
  ObjectReader m(v);
  m.required("nope", missing);
  EXPECT_FALSE(m.ok());
  EXPECT_NE(m.error().find("nope"), std::string::npos);

  // The second element is a number, and the error must point at it by its index, tags[1].
  auto mixed = parse_strict(R"({"tags":["a",1]})").value();
  ObjectReader bad_elem(mixed);
  bad_elem.required("tags", tags);
  EXPECT_FALSE(bad_elem.ok());
  EXPECT_NE(bad_elem.error().find("tags[1]"), std::string::npos);

  // A value that is not an object fails the reader on construction, before any field is asked for.
  auto array = parse_strict("[1]").value();
  ObjectReader not_object(array);
  EXPECT_FALSE(not_object.ok());
}

class WriteAtomic : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/ondrix-json-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(WriteAtomic, ReplacesWholeAndLeavesNoTemporary) {
  auto file = dir_ / "settings.json";
  for (bool sync : {false, true}) {
    // The first text is longer than the second, so a write over the old bytes without cutting the
    // file would leave a tail behind "v2".
    ASSERT_TRUE(write_atomic(file, "first version, long text", sync).ok());
    ASSERT_TRUE(write_atomic(file, "v2", sync).ok());
    EXPECT_EQ(read(file), "v2");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json.tmp"));
  }
}

TEST_F(WriteAtomic, FailureKeepsTheOldFile) {
  auto file = dir_ / "downloads.json";
  ASSERT_TRUE(write_atomic(file, "old").ok());
  // A folder in the way of the temporary file makes the write fail.
  std::filesystem::create_directory(dir_ / "downloads.json.tmp");
  auto r = write_atomic(file, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("downloads.json.tmp"), std::string::npos);
  EXPECT_EQ(read(file), "old");
  // A missing parent folder is an error; the write does not create it.
  auto missing = write_atomic(dir_ / "no-such-dir" / "x.json", "x");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace ondrix::json
