/*
 * Checks how read_request turns the text of one JSON request into a variant with one alternative
 * per request type, or into an exact fault message. The text is first read as JSON and its type
 * member picks the alternative; the other members then fill that alternative's fields. The tests
 * follow this path from syntax faults through defaults, repeated keys, nesting depth, bad UTF-8
 * and locale. The last test covers a separate step on a request already read:
 * path_has_control_character looks at the texts that become paths, which read_request itself
 * accepts as they are.
 */
#include "apps/desktop/requests/request.hpp"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "apps/desktop/requests/request_json.hpp"

namespace ondrix::ipc {
namespace {

// Reads a text that must succeed and hold an R. The checks are EXPECT and not ASSERT because
// ASSERT returns without a value and so cannot stand in a function that returns one. After a
// failure the caller gets a default R, so its own checks still run on a valid object, and R must
// therefore be default constructible.
template <class R>
R read_as(std::string_view text) {
  auto r = read_request(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  if (!r.ok()) return R{};
  // Checked apart from success: a text may read well and still give another request type, and
  // std::get would then throw.
  EXPECT_TRUE(std::holds_alternative<R>(*r)) << text;
  return std::holds_alternative<R>(*r) ? std::get<R>(*r) : R{};
}

TEST(ReadRequest, FaultTable) {
  // The names stand in the order of the variant's alternatives, as the index checks further down
  // show: hello is 0, show is 1 and pick_folder is 9. A new request type changes this text.
  const std::string variants =
      "expected one of `hello`, `show`, `download`, `links`, `cli`, `page`, `options`, `add`, `basket`, `pick_folder`";
  struct Case {
    std::string text;
    std::string fault;  // exact
  };
  // The column is the number of characters read so far on the current line, so empty input gives
  // column 0. In the third row the object takes 16 characters and the blank one more, which puts
  // the stray x at column 18. A line feed starts the count again. A value of the wrong kind is
  // reported where it ends: the array ["hello"] at column 9. In the payload rows,
  // 18446744073709551616 is one more than a u64 can hold, so it is read as floating point and
  // refused for its type, not for its range.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"type\":\"hello\"} x", "trailing characters at line 1 column 18"},
      {"{\"type\":\"hello\"}\n\n  }", "trailing characters at line 3 column 3"},
      {"\"hello\"", "invalid type: string \"hello\", expected internally tagged enum Request at line 1 column 7"},
      {"3", "invalid type: integer `3`, expected internally tagged enum Request at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Request at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {"[\"hello\"]", "invalid type: sequence, expected internally tagged enum Request at line 1 column 9"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{\"url\":1}", "missing field `type` at line 1 column 9"},
      {"{\"type\":\"hello\",\"type\":\"hello\"}", "duplicate field `type` at line 1 column 22"},
      {"{\"type\":3}", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {"{\"type\":\"Download\"}", "unknown variant `Download`, " + variants + " at line 1 column 18"},
      {"{\"type\":\"link\"}", "unknown variant `link`, " + variants + " at line 1 column 14"},
      {"{\"type\":\"hello\"", "EOF while parsing an object at line 1 column 15"},
      {"{\"type\" \"hello\"}", "expected `:` at line 1 column 9"},
      {"{type:1}", "key must be a string at line 1 column 2"},
      {"{\"type\":\"hello\",}", "trailing comma at line 1 column 17"},
      {"{\"type\":\"hello\" \"x\":1}", "expected `,` or `}` at line 1 column 17"},
      {"{\"type\":\"hello\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 24"},
      {"{\"type\":\"hello\",\"x\":tru}", "expected ident at line 1 column 24"},
      {"{\"type\":\"hello\",\"x\":01}", "invalid number at line 1 column 22"},
      {"{\"type\":\"hello\",\"x\":1e999}", "number out of range at line 1 column 26"},
      {"{\"type\":\"he\\llo\"}", "invalid escape at line 1 column 13"},
      {"{\"type\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"type\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      // Faults of the payload carry no position.
      {"{\"type\":\"download\"}", "missing field `url`"},
      {"{\"type\":\"download\",\"url\":\"http://a/\",\"url\":\"http://b/\"}", "duplicate field `url`"},
      {"{\"type\":\"download\",\"url\":\"http://a/\",\"forced\":null}", "invalid type: null, expected a boolean"},
      {"{\"type\":\"download\",\"url\":\"http://a/\",\"forced\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean"},
      {"{\"type\":\"download\",\"url\":null}", "invalid type: null, expected a string"},
      {"{\"type\":\"download\",\"url\":\"u\",\"size\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"type\":\"download\",\"url\":\"u\",\"size\":1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{\"type\":\"download\",\"url\":\"u\",\"size\":1e3}", "invalid type: floating point `1000`, expected u64"},
      {"{\"type\":\"download\",\"url\":\"u\",\"size\":18446744073709551616}",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"{\"type\":\"links\",\"links\":[],\"cookies\":null}", "invalid type: null, expected a map"},
      {"{\"type\":\"links\",\"links\":[],\"cookies\":{\"a\":1}}", "invalid type: integer `1`, expected a string"},
      {"{\"type\":\"links\"}", "missing field `links`"},
      {"{\"type\":\"links\",\"links\":null}", "invalid type: null, expected a sequence"},
      {"{\"type\":\"links\",\"links\":[\"http://a/\"]}",
       "invalid type: string \"http://a/\", expected struct Link"},
      {"{\"type\":\"links\",\"links\":[{\"url\":\"u\",\"text\":null}]}", "invalid type: null, expected a string"},
      {"{\"type\":\"links\",\"links\":[{\"text\":\"t\"}]}", "missing field `url`"},
      {"{\"type\":\"options\",\"cookies\":null,\"pageUrl\":\"p\"}", "invalid type: null, expected a map"},
      {"{\"type\":\"options\"}", "missing field `pageUrl`"},
      {"{\"type\":\"options\",\"pageUrl\":\"p\",\"detected\":[{\"url\":\"u\"}]}", "missing field `kind`"},
      {"{\"type\":\"add\"}", "missing field `items`"},
      {"{\"type\":\"add\",\"items\":[{\"url\":\"u\",\"headers\":[[\"Referer\"]]}]}",
       "invalid length 1, expected a tuple of size 2"},
      {"{\"type\":\"add\",\"items\":[{\"url\":\"u\",\"headers\":[[]]}]}", "invalid length 0, expected a tuple of size 2"},
      {"{\"type\":\"add\",\"items\":[{\"url\":\"u\",\"headers\":[[\"a\",\"b\",\"c\"]]}]}",
       "invalid length 3, expected a tuple of size 2"},
      {"{\"type\":\"add\",\"items\":[{\"url\":\"u\",\"headers\":null}]}", "invalid type: null, expected a sequence"},
      {"{\"type\":\"add\",\"items\":[{\"url\":\"u\",\"headers\":[[\"a\",1]]}]}",
       "invalid type: integer `1`, expected a string"},
      {"{\"type\":\"cli\",\"silent\":null}", "invalid type: null, expected a boolean"},
      {"{\"type\":\"page\",\"url\":\"u\",\"playlist\":1}", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    // Ends the test at the first text that is accepted, since there is then no error to compare.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
}

TEST(ReadRequest, TagAnywhereAndIgnoredMembers) {
  // The index is the position of the alternative in the variant. Unknown members are skipped
  // whatever they hold, nested values included.
  EXPECT_EQ(read_request(R"({"type":"hello","x":[1,{"y":null}]})")->index(), 0u);
  EXPECT_EQ(read_request(" {\"type\":\"show\"}\r")->index(), 1u) << "a CR left before the LF is white space";
  // A key that merely begins with type is an ignored member, not a second tag.
  EXPECT_EQ(read_request(R"({"type":"pick_folder","type2":{}})")->index(), 9u);

  // A "cli" request written with sorted keys has its tag among the others.
  const auto cli = read_as<main::CliArgs>(
      R"({"dir":null,"filename":"f","minimized":false,"queue_only":true,"silent":false,)"
      R"("start_queue":true,"type":"cli","url":"http://a.test/x"})");
  // The null dir must read as absent, so it is left unset here, and the false switches equal the
  // defaults. Comparing whole records also catches a field set by mistake.
  main::CliArgs expected;
  expected.url = "http://a.test/x";
  expected.filename = "f";
  expected.queue_only = true;
  expected.start_queue = true;
  EXPECT_EQ(cli, expected);
  EXPECT_EQ(read_as<main::CliArgs>(R"({"type":"cli"})"), main::CliArgs{});
}

TEST(ReadRequest, CaptureDefaultsAndValues) {
  // The url is the one member a download must have. The others read as absent, and forced as
  // false.
  const auto bare = read_as<Capture>(R"({"type":"download","url":"http://a/f.zip"})");
  EXPECT_EQ(bare.url, "http://a/f.zip");
  EXPECT_FALSE(bare.forced);
  EXPECT_FALSE(bare.kind || bare.title || bare.referrer || bare.cookies || bare.user_agent || bare.filename ||
               bare.size || bare.mime);

  // The tag comes last here, so the members before it have to be kept until the type is known. The
  // size is the largest u64, which must arrive exactly and not by way of a double.
  const auto full = read_as<Capture>(
      R"({"url":"https://a/f","forced":true,"kind":"dash","title":"T\u00e9","referrer":"https://r/",)"
      R"("cookies":"a=1; b=2","userAgent":"UA","filename":"f.zip","size":18446744073709551615,)"
      R"("mime":"application/zip","other":{"nested":[1]},"type":"download"})");
  EXPECT_TRUE(full.forced);
  EXPECT_EQ(full.kind, "dash");
  EXPECT_EQ(full.title, "T\xc3\xa9");
  EXPECT_EQ(full.cookies, "a=1; b=2");
  EXPECT_EQ(full.user_agent, "UA");
  EXPECT_EQ(full.size, 18446744073709551615u);
  // A size of 0 is present and differs from an absent one: an empty optional would not equal 0u.
  // Null cookies are accepted for this request type.
  EXPECT_EQ(read_as<Capture>(R"({"type":"download","url":"u","size":0,"cookies":null})").size, 0u);
  // Escapes are decoded, a control character among them too.
  EXPECT_EQ(read_as<Capture>(R"({"type":"download","url":"a\u0000b\r\n\"\\\/\ud83d\ude00"})").url,
            std::string("a\0b\r\n\"\\/\xf0\x9f\x98\x80", 12));
}

TEST(ReadRequest, LinksPagesOptionsAndAdds) {
  // The cookies object has three members but two distinct origins, hence the size of 2 below. The
  // first link leaves out its text, which then reads as empty, and the unknown x of the second is
  // skipped.
  const auto batch = read_as<LinkBatch>(
      R"({"type":"links","pageUrl":"http://p/","links":[{"url":"http://a/1"},{"url":"ftp://b/","text":"B","x":1}],)"
      R"("cookies":{"http://a":"one","http://a":"two","https://c:8443":"three"}})");
  EXPECT_EQ(batch.page_url, "http://p/");
  ASSERT_EQ(batch.links.size(), 2u);
  EXPECT_EQ(batch.links[0].text, "");
  EXPECT_EQ(batch.links[1].text, "B");
  EXPECT_EQ(batch.cookies.size(), 2u);
  EXPECT_EQ(batch.cookies.at("http://a"), "two") << "a repeated origin keeps its later value";

  // Null cookies count as absent here, whereas the fault table shows that links and options refuse
  // null for theirs, which are maps.
  const auto page = read_as<PageRequest>(R"({"type":"page","url":"https://v/w","cookies":null,"playlist":true})");
  EXPECT_TRUE(page.playlist);
  EXPECT_FALSE(page.cookies);

  // The collections may be left out and are then empty. The pageUrl may not.
  const auto options = read_as<OptionsRequest>(R"({"type":"options","pageUrl":"https://v/"})");
  EXPECT_TRUE(options.detected.empty());
  EXPECT_TRUE(options.cookies.empty());
  EXPECT_FALSE(options.deep);
  const auto detected = read_as<OptionsRequest>(
      R"({"type":"options","pageUrl":"p","deep":true,"detected":[{"url":"u","kind":"hls","size":5,"mime":null}]})");
  ASSERT_EQ(detected.detected.size(), 1u);
  EXPECT_EQ(detected.detected[0].kind, "hls");
  EXPECT_EQ(detected.detected[0].size, 5u);

  // The items member is required, as the fault table shows, but it may be an empty array.
  EXPECT_TRUE(read_as<AddRequest>(R"({"type":"add","items":[]})").items.empty());
  // Each header is an array of exactly two strings, name and value. The kind is kept as typed, in
  // capitals, and the second item shows that everything but the url may be left out.
  const auto add = read_as<AddRequest>(
      R"({"type":"add","queue":true,"dir":"/d","items":[{"url":"http://a/x","headers":[["Cookie","c"],["Referer","r"]],)"
      R"("kind":"HLS","audioUrl":"http://a/s","quality":"720p","filename":"x.mp4"},{"url":"http://b/"}]})");
  EXPECT_TRUE(add.queue);
  EXPECT_EQ(add.dir, "/d");
  ASSERT_EQ(add.items.size(), 2u);
  // The outer parentheses are needed: without them the macro would split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(add.items[0].headers, (HeaderList{{"Cookie", "c"}, {"Referer", "r"}}));
  EXPECT_EQ(add.items[0].kind, "HLS");
  EXPECT_EQ(add.items[0].audio_url, "http://a/s");
  EXPECT_TRUE(add.items[1].headers.empty());
}

TEST(ReadRequest, BasketMembersStayInOrderWithRepeatedKeys) {
  // The tag is taken out and the rest stay in the order written, so five members leave four. The
  // repeated id is no fault here, unlike a repeated url in a download. Both are kept, and index 2
  // is the later one.
  const auto basket = read_as<BasketRequest>(R"({"op":"rename","type":"basket","id":1,"id":2,"name":"n"})");
  ASSERT_EQ(basket.members.size(), 4u);
  EXPECT_EQ(basket.members[0].first, "op");
  EXPECT_EQ(basket.members[1].first, "id");
  EXPECT_EQ(basket.members[2].second.unsigned_value, 2u);
  EXPECT_EQ(basket.members[3].first, "name");
}

TEST(ReadRequest, NestingIsBounded) {
  // 127 levels, the request object counting as the first, are read.
  const std::string ok = "{\"type\":\"hello\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_request(ok).ok()) << read_request(ok).error();
  // One bracket more than above. The text before the brackets takes 20 characters and the object
  // is level 1, so bracket 127 opens level 128 at column 20 + 127 = 147, and that is where reading
  // stops.
  const std::string deep = "{\"type\":\"hello\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = read_request(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 147");
  // Half a million brackets end at the limit, not in a stack overflow.
  auto huge = read_request(std::string(500'000, '['));
  ASSERT_FALSE(huge.ok());
  // With no object around them, bracket 128 is itself level 128, hence column 128.
  EXPECT_EQ(huge.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(ReadRequest, InvalidUtf8ReadsAsReplacementCharacters) {
  // The byte FF can't occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD, without failing
  // the request. The literal is split so that b is not read as part of the hex escape.
  EXPECT_EQ(read_as<Capture>("{\"type\":\"download\",\"url\":\"a\xff" "b\"}").url, "a\xef\xbf\xbd" "b");
}

// The program runs under the user's locale (GTK sets it from the environment): a comma
// locale must not change how a number of a request reads.
TEST(ReadRequest, NumbersReadTheSameUnderACommaLocale) {
  // The locale belongs to the whole process, so a change left behind would reach later tests. The
  // destructor also runs when a failed ASSERT leaves the test early.
  struct RestoreLocale {
    // A null second argument asks for the current locale without changing it. The name is copied
    // at once because a later setlocale call may overwrite the storage it points to.
    std::string before = std::setlocale(LC_ALL, nullptr);
    ~RestoreLocale() { std::setlocale(LC_ALL, before.c_str()); }
  } restore;
  ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr)
      << "the fr_FR.UTF-8 locale is missing (scripts/setup.sh generates it)";
  struct Case {
    std::string number;
    double value;
  };
  // A conversion that follows the locale would stop at the point under French rules and read
  // 123.45 as 123. The row with 18446744073709551616 has no point: it is too large for a u64 and
  // must come out as floating point, and as a power of two it is exact in a double.
  const Case cases[] = {
      {"123.45", 123.45},
      {"-0.5", -0.5},
      {"2.5e3", 2500.0},
      {"1E-2", 0.01},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e-400", 0.0},  // below the smallest double, as before
  };
  for (const Case& c : cases) {
    // Uses the number reader directly, so the value itself can be compared and not just a message
    // about it.
    wire::Reader reader(c.number);
    auto node = reader.value(1);
    ASSERT_TRUE(node.ok()) << c.number << ": " << node.error();
    EXPECT_EQ(node->kind, wire::Node::Kind::floating) << c.number;
    EXPECT_EQ(node->floating_value, c.value) << c.number;
    // Nothing may be left over: a number cut off at its point would leave the rest of the text
    // unread.
    EXPECT_TRUE(reader.end().ok()) << c.number;
  }
  // The value is also written back in the message, which must show a point and not a comma.
  auto r = read_request("{\"type\":\"download\",\"url\":\"u\",\"size\":123.45}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: floating point `123.45`, expected u64");
  auto huge = read_request("{\"type\":\"hello\",\"x\":-1e999}");
  ASSERT_FALSE(huge.ok());
  // The fault is reported one character past the number: 20 characters stand before it, the number
  // takes 6, and the closing brace is column 27.
  EXPECT_EQ(huge.error(), "number out of range at line 1 column 27");
}

// The texts that become paths may hold no control character; the same character in any
// other text is left alone, as are letters beyond ASCII.
TEST(ReadRequest, ControlCharactersInTheTextsThatBecomePaths) {
  struct Case {
    std::string text;
    // What path_has_control_character must return. Reading the request succeeds in either case.
    bool refused;
  };
  // The first rows mark the edges of the refused ranges: U+0000 to U+001F, then U+007F to U+009F.
  // The texts looked at are dir and the item filenames of add, dir and filename of cli, and
  // filename of download. In the row with b\nc the first item has no filename, so the check must
  // go on to the second. Url, headers, title and link text may hold such characters.
  const Case cases[] = {
      {R"({"type":"add","dir":"/h/.config/autostart/e.desktop\u0000/../../../Downloads/x","items":[]})", true},
      {R"({"type":"add","dir":"/h/Downloads/a\u0001","items":[]})", true},
      {R"({"type":"add","dir":"/h/Downloads/a\u001f","items":[]})", true},
      {R"({"type":"add","dir":"/h/Downloads/a\u007f","items":[]})", true},
      {R"({"type":"add","dir":"/h/Downloads/a\u0080","items":[]})", true},
      {R"({"type":"add","dir":"/h/Downloads/a\u009f","items":[]})", true},
      {R"({"type":"add","items":[{"url":"http://a/"},{"url":"http://b/","filename":"b\nc"}]})", true},
      {R"({"type":"cli","dir":"/h/a\u0000"})", true},
      {R"({"type":"cli","filename":"a\u001b[2J"})", true},
      {R"({"type":"download","url":"https://a/","filename":"f\u0000.zip"})", true},
      {R"({"type":"add","dir":"/h/Downloads/\u00a0\u00e9\u00ff\u0100\u2028x","items":[{"url":"http://a/","filename":"a b"}]})", false},
      {R"({"type":"add","dir":null,"items":[{"url":"http://a/\u0000","headers":[["X","a\u0000"]]}]})", false},
      {R"({"type":"cli","url":"http://a/\u0000","dir":"/h/Vid\u00e9os"})", false},
      {R"({"type":"download","url":"https://a/","title":"a\u0000b","filename":null})", false},
      {R"({"type":"links","links":[{"url":"http://a/","text":"a\u0000b"}]})", false},
      {R"({"type":"basket","op":"add","name":"a\u0000"})", false},  // read by the basket's own reader
  };
  for (const Case& c : cases) {
    auto r = read_request(c.text);
    // Must hold before the request is used below. A caller that relies on reading alone would not
    // notice the control character.
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
    EXPECT_EQ(path_has_control_character(*r), c.refused) << c.text;
  }
  // Invalid UTF-8 reads as U+FFFD, which is no control character; a lone C2 at the end is none either.
  auto lossy = read_request("{\"type\":\"add\",\"dir\":\"/h/\xc2\",\"items\":[]}");
  ASSERT_TRUE(lossy.ok());
  EXPECT_FALSE(path_has_control_character(*lossy));
  EXPECT_FALSE(has_control_character("/h/\xc2"));
  // U+0080 to U+009F are written as C2 followed by 80 to 9F. Here C2 is followed by A0, the first
  // value past that range, so the lead byte alone must not decide.
  EXPECT_FALSE(has_control_character("/h/\xc2\xa0"));
  // The explicit length keeps the zero byte and the x after it. Without it the string would end at
  // /h/ and hold nothing to find.
  EXPECT_TRUE(has_control_character(std::string("/h/\0x", 5)));
}

}  // namespace
}  // namespace ondrix::ipc
