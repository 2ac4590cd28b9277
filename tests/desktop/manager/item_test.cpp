#include "apps/desktop/manager/item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrix::manager {
namespace {

Item full_item() {
  Item i;
  i.id = 7;
  i.url = "https://example.test/a/file.zip?x=1";
  i.dir = "/home/u/Downloads";
  i.filename = "file.zip";
  i.path = "/home/u/Downloads/file.zip";
  i.size = 1000;
  i.downloaded = 400;
  i.status = ItemStatus::Paused;
  i.error = "réseau : \"quoted\"\n";
  i.added = 1700000000;
  i.max_connections = 8;
  i.headers = {{"Cookie", "a=1"}, {"Referer", "https://example.test/"}};
  i.filename_override = " spaced";
  i.speed = 1234.5;
  i.connections = 3;
  i.resumable = false;
  i.segments = {{0, 500, 200}, {500, 1000, 700}};
  i.parts = std::pair<std::uint64_t, std::uint64_t>{3, 10};
  i.kind = ItemKind::Split;
  i.audio_url = "https://example.test/a.m4a";
  i.work_dir = "/home/u/.local/share/ondrix/incomplete/7";
  i.auto_dir = true;
  i.quality = "720p";
  i.scan = Scan{"clean", "ok"};
  i.reason = std::move(i18n::Message{"mgr.pageAnalysis", {}}.message(
      "e", std::move(i18n::Message{"err.status", {}}.number("code", 404))));
  return i;
}

constexpr std::string_view kMinimal =
    R"({"id":1,"url":"http://h/f","dir":"/d","filename":"f","downloaded":0,"status":"queued","added":5,"max_connections":4})";

TEST(Item, RoundTripsInBothLayouts) {
  const std::vector<Item> items{full_item(), Item{}};
  for (bool indented : {false, true}) {
    auto back = read_list(serialize_list(items, indented));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, items);
  }
}

TEST(Item, KeysComeInRecordOrder) {
  const auto v = full_item().serialize();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{"id",        "url",         "dir",     "filename",   "path",
                                          "size",      "downloaded",  "status",  "error",      "added",
                                          "max_connections", "headers", "filename_override", "speed",
                                          "connections", "wait_seconds", "resumable", "segments", "parts",     "kind",
                                          "audio_url", "work_dir",    "auto_dir", "quality",   "scan",
                                          "reason"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(v["status"], "paused");
  EXPECT_EQ(v["kind"], "split");
}

TEST(Item, RequiredKeysAloneTakeTheDefaults) {
  auto list = read_list("[" + std::string(kMinimal) + "]");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Item& i = list->front();
  EXPECT_EQ(i.status, ItemStatus::Queued);
  EXPECT_EQ(i.max_connections, 4);
  EXPECT_FALSE(i.path || i.size || i.error || i.filename_override || i.resumable || i.parts || i.audio_url ||
               i.work_dir || i.quality || i.scan || i.reason);
  EXPECT_TRUE(i.headers.empty());
  EXPECT_TRUE(i.segments.empty());
  EXPECT_EQ(i.speed, 0);
  EXPECT_EQ(i.kind, ItemKind::File);
  EXPECT_FALSE(i.auto_dir);
}

TEST(Item, OneBadRecordRefusesTheWholeList) {
  const std::string good(kMinimal);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* what;
    std::string record;
  };
  const std::vector<Case> cases{
      {"no max_connections", with(R"(,"max_connections":4)", "")},
      {"max_connections 300", with(R"("max_connections":4)", R"("max_connections":300)")},
      {"speed null", with(R"("added":5)", R"("added":5,"speed":null)")},
      {"unknown status", with(R"("queued")", R"("stopped")")},
      {"negative id", with(R"("id":1)", R"("id":-1)")},
      {"fractional downloaded", with(R"("downloaded":0)", R"("downloaded":1.5)")},
      {"exponent added", with(R"("added":5)", R"("added":5e2)")},
      {"scan without message", with(R"("added":5)", R"("added":5,"scan":{"state":"clean"})")},
      {"repeated key", with(R"("added":5)", R"("added":5,"added":6)")},
      {"header of three", with(R"("added":5)", R"("added":5,"headers":[["a","b","c"]])")},
      {"parts of one", with(R"("added":5)", R"("added":5,"parts":[1])")},
      {"unknown kind", with(R"("added":5)", R"("added":5,"kind":"torrent")")},
      {"headers null", with(R"("added":5)", R"("added":5,"headers":null)")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_list("[" + good + "," + c.record + "]")) << c.what;
  }
  EXPECT_FALSE(read_list("[" + good)) << "missing ]";
  EXPECT_FALSE(read_list("[" + good + "] x")) << "trailing text";
  // The record-by-record reader keeps the list and calls it not whole; the full reader
  // must refuse it too rather than stop at the NUL.
  EXPECT_FALSE(read_list("[" + good + "]" + std::string(1, '\0') + "[]")) << "trailing text after a NUL";
  EXPECT_FALSE(read_list("{}")) << "not an array";
  EXPECT_TRUE(read_list(" \n[" + good + "]\n ")) << "white space around";
}

// The reason in its JSON form: nested messages, numbers and texts; one this version cannot
// show is left out and the record keeps its text.
TEST(Item, ReasonsReadBackOrAreLeftOut) {
  const auto with_reason = [](std::string_view reason) {
    std::string record(kMinimal);
    record.insert(record.size() - 1, R"(,"error":"kept","reason":)" + std::string(reason));
    return read_list("[" + record + "]");
  };
  const auto v = full_item().serialize();
  EXPECT_EQ(json::dump_compact(v["reason"]),
            R"({"key":"mgr.pageAnalysis","args":{"e":{"key":"err.status","args":{"code":404}}}})");

  auto literal = with_reason(R"({"key":"","args":{"e":"raw text"}})");
  ASSERT_TRUE(literal) << literal.error();
  EXPECT_EQ(literal->front().reason, i18n::Message::literal("raw text"));

  for (const char* bad : {
           R"({"key":"no.such.key","args":{}})",
           R"({"key":"err.status","args":{"code":-1}})",
           R"({"key":"err.status","args":{"code":1.5}})",
           R"({"key":"err.status"})",
           R"({"key":"err.status","args":[]})",
           R"({"key":"","args":{"x":"y"}})",
           R"({"key":"","args":{"e":7}})",
           R"("err.status")",
           R"({"key":"err.network","args":{"e":{"key":"err.network","args":{"e":{"key":"err.network","args":{"e":{"key":"err.network","args":{"e":{"key":"err.badRange","args":{}}}}}}}}}})",
       }) {
    SCOPED_TRACE(bad);
    auto list = with_reason(bad);
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE(list->front().reason);
    EXPECT_EQ(list->front().error, "kept");
  }
}

TEST(Item, UnknownKeysAndNullScanAreSkipped) {
  std::string s(kMinimal);
  s.insert(s.size() - 1, R"(,"extra":{"deep":[1,{"x":null}]},"scan":null)");
  auto list = read_list("[" + s + "]");
  ASSERT_TRUE(list) << list.error();
  EXPECT_FALSE(list->front().scan);
  EXPECT_EQ(serialize_list(*list, false).find("extra"), std::string::npos);
}

TEST(Item, IndentedLayout) {
  EXPECT_EQ(serialize_list({}, true), "[]");
  EXPECT_EQ(serialize_list({}, false), "[]");
  Item i = full_item();
  const std::string text = serialize_list({i}, true);
  EXPECT_EQ(text.substr(0, 14), "[\n  {\n    \"id\"");
  EXPECT_NE(text.find("\"headers\": [\n      [\n        \"Cookie\",\n        \"a=1\"\n      ],"), std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(serialize_list({Item{}}, false).find(' '), std::string::npos);
}

TEST(Item, TextsBeyondAsciiAreWrittenUnescaped) {
  Item i;
  i.filename = "été\x01.txt";
  const std::string text = serialize_list({i}, false);
  EXPECT_NE(text.find("\"été\\u0001.txt\""), std::string::npos) << text;
}

// A raw server name or a path on disk that is not UTF-8 must not cost the other items
// their save and their event.
TEST(Item, InvalidUtf8NeverStopsTheList) {
  Item odd = full_item();
  odd.id = 1;
  odd.filename = "caf\xe9.zip";
  odd.path = std::filesystem::path("/d/caf\xe9.zip");
  odd.work_dir = std::filesystem::path("/w/\xff");
  Item sound = full_item();
  sound.id = 2;
  for (bool indented : {false, true}) {
    std::string text;
    ASSERT_NO_THROW(text = serialize_list({odd, sound}, indented));
    auto back = read_list(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1], sound);
    EXPECT_EQ((*back)[0].filename, "caf\xEF\xBF\xBD.zip");
    EXPECT_FALSE((*back)[0].path);
    EXPECT_FALSE((*back)[0].work_dir);
  }
}

}  // namespace
}  // namespace ondrix::manager
