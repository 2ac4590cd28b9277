/*
 * Tests the settings record along its whole path: defaults, the two JSON writers, the readers,
 * normalisation, the file on disk, the shared in-memory store and the choice of interface
 * language. Most tests start from Settings::defaults() or everything_changed() and compare whole
 * records with ==, so a field that changes by accident shows up even where a test is about another
 * one. Reading and normalising are kept apart: deserialize() and from_value() check types and
 * widths, normalize() pulls values into range, and load() does both. File tests work inside a
 * Sandbox folder. The last test forks a process and kills it in the middle of its saves to check
 * that the file is replaced whole.
 */
#include "apps/desktop/settings/settings.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/i18n.hpp"
#include "tests/support/env.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::settings {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// Extraction with >> skips runs of white space, so double spaces add no words and an empty list
// gives 0.
std::size_t word_count(std::string_view list) {
  std::istringstream in{std::string(list)};
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// A record with every field away from its default.
Settings everything_changed() {
  // The plain proxy password stays absent, because it does not survive a save. The other values
  // are already in normal form (16 connections, two-digit times, lower-case extensions), so load()
  // after save() must give back an equal record; the file tests rely on that.
  Settings s;
  s.download_dir = "/srv/dl";
  s.category_folders = true;
  s.connections = 16;
  s.max_parallel = 5;
  // The largest 32-bit unsigned value. A writer or reader that went through a signed 32-bit number
  // would turn it into -1.
  s.speed_limit_kbps = 4294967295u;
  s.capture_enabled = false;
  s.capture_extensions = "zip mkv";
  s.start_with_windows = true;
  s.sound_on_complete = false;
  s.notify_on_complete = false;
  s.clipboard_monitor = false;
  s.close_to_tray = false;
  s.auto_update = false;
  s.language = "pt-BR";
  s.setup_done = true;
  // Filled by position: enabled, start, stop, days, shutdown when done. Reordering the members of
  // the struct changes what these values mean.
  s.scheduler = {true, "23:15", "06:30", {true, false, true, false, true, false, false}, true};
  s.proxy.mode = "manual";
  s.proxy.kind = "socks5";
  s.proxy.host = "proxy.lan";
  s.proxy.port = 1080;
  s.proxy.user = "me";
  s.proxy.password_enc = "00ff";
  s.proxy.bypass = "*.lan";
  // Also by position. The two leading booleans are mark-internet and scan; swapping those members
  // would still compile, and as both are false here the tests using this record would not notice.
  s.antivirus = {false, false, "exe", "/usr/bin/scan", "--file %f"};
  return s;
}

// ---- defaults -----------------------------------------------------------------------------

TEST(SettingsDefaults, EveryKeyHasItsDefault) {
  const json::Value v = Settings::defaults().to_value();
  const json::Value all_days = json::Value::array({true, true, true, true, true, true, true});
  // The keys are JSON pointers, so "/proxy/port" means the member port inside the object proxy.
  // The table proves that the listed keys exist with these values; an additional key would be
  // noticed by the exact text in PrettyFormIsTheSettingsFileLayout instead.
  const std::vector<std::pair<std::string, json::Value>> expected = {
      {"/downloadDir", ""},
      {"/categoryFolders", false},
      {"/connections", 8},
      {"/maxParallel", 3},
      {"/speedLimitKbps", 0},
      {"/captureEnabled", true},
      {"/captureExtensions", std::string(kCaptureExtensions)},
      {"/startWithWindows", false},
      {"/soundOnComplete", true},
      {"/notifyOnComplete", true},
      {"/clipboardMonitor", true},
      {"/closeToTray", true},
      {"/autoUpdate", true},
      {"/language", "auto"},
      {"/setupDone", false},
      {"/scheduler/enabled", false},
      {"/scheduler/start", "02:00"},
      {"/scheduler/stop", ""},
      {"/scheduler/days", all_days},
      {"/scheduler/shutdownWhenDone", false},
      {"/proxy/mode", "system"},
      {"/proxy/kind", "http"},
      {"/proxy/host", ""},
      {"/proxy/port", 8080},
      {"/proxy/user", ""},
      {"/proxy/passwordEnc", ""},
      {"/proxy/bypass", "localhost, 127.0.0.1"},
      {"/antivirus/markInternet", true},
      {"/antivirus/scan", true},
      {"/antivirus/extensions", std::string(kScanExtensions)},
      {"/antivirus/command", ""},
      {"/antivirus/args", "%f"},
  };
  for (const auto& [pointer, value] : expected) {
    const json::Value::json_pointer p(pointer);
    // A missing key ends the test here, before at() is asked for something that is not there.
    ASSERT_TRUE(v.contains(p)) << pointer;
    EXPECT_EQ(v.at(p), value) << pointer;
  }
  // Checked on the record itself, since the plain password does not appear in the JSON form.
  EXPECT_FALSE(Settings::defaults().proxy.password.has_value());
  EXPECT_EQ(Settings::defaults().proxy, ProxySettings::defaults());

  // The table above compares the lists with the very constants they come from, so it cannot notice
  // an edit to a constant. These counts can: 48 words joined by 47 spaces leave 144 characters of
  // the 191, and 28 words with 27 spaces leave 84 of the 111. Whoever changes a list on purpose
  // must update both numbers.
  EXPECT_EQ(word_count(kCaptureExtensions), 48u);
  EXPECT_EQ(kCaptureExtensions.size(), 191u);
  EXPECT_EQ(word_count(kScanExtensions), 28u);
  EXPECT_EQ(kScanExtensions.size(), 111u);
  EXPECT_EQ(kLoopbackBypass.size(), 20u);
  // The defaults are already clean.
  EXPECT_EQ(Settings::normalize(Settings::defaults()), Settings::defaults());
}

// ---- writers ------------------------------------------------------------------------------

TEST(SettingsWriters, PrettyFormIsTheSettingsFileLayout) {
  // The two long extension lists are cut to one word to keep the expected text readable.
  Settings s = Settings::defaults();
  s.capture_extensions = "zip";
  s.antivirus.extensions = "exe";
  // Index 6 is the last day, so the single false must come out at the end of the array; a reversed
  // order would put it first.
  s.scheduler.days[6] = false;
  s.proxy.password = "secret";  // never written
  // The whole text is compared, which fixes the key order, the indent of two spaces, one array
  // element per line and the absence of a final line break. SaveWritesThePrettyFormAtomically
  // expects the same text in the file.
  const std::string expected =
      "{\n"
      "  \"downloadDir\": \"\",\n"
      "  \"categoryFolders\": false,\n"
      "  \"connections\": 8,\n"
      "  \"maxParallel\": 3,\n"
      "  \"speedLimitKbps\": 0,\n"
      "  \"captureEnabled\": true,\n"
      "  \"captureExtensions\": \"zip\",\n"
      "  \"startWithWindows\": false,\n"
      "  \"soundOnComplete\": true,\n"
      "  \"notifyOnComplete\": true,\n"
      "  \"clipboardMonitor\": true,\n"
      "  \"closeToTray\": true,\n"
      "  \"autoUpdate\": true,\n"
      "  \"language\": \"auto\",\n"
      "  \"setupDone\": false,\n"
      "  \"scheduler\": {\n"
      "    \"enabled\": false,\n"
      "    \"start\": \"02:00\",\n"
      "    \"stop\": \"\",\n"
      "    \"days\": [\n"
      "      true,\n"
      "      true,\n"
      "      true,\n"
      "      true,\n"
      "      true,\n"
      "      true,\n"
      "      false\n"
      "    ],\n"
      "    \"shutdownWhenDone\": false\n"
      "  },\n"
      "  \"proxy\": {\n"
      "    \"mode\": \"system\",\n"
      "    \"kind\": \"http\",\n"
      "    \"host\": \"\",\n"
      "    \"port\": 8080,\n"
      "    \"user\": \"\",\n"
      "    \"passwordEnc\": \"\",\n"
      "    \"bypass\": \"localhost, 127.0.0.1\"\n"
      "  },\n"
      "  \"antivirus\": {\n"
      "    \"markInternet\": true,\n"
      "    \"scan\": true,\n"
      "    \"extensions\": \"exe\",\n"
      "    \"command\": \"\",\n"
      "    \"args\": \"%f\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(s.serialize_pretty(), expected);
}

TEST(SettingsWriters, CompactFormHasNoSpaceAndTheFieldOrder) {
  Settings s = everything_changed();
  s.proxy.password = "secret";
  // Adjacent raw literals are joined by the compiler without anything between them, so the line
  // breaks here are not part of the expected text.
  const std::string expected =
      R"({"downloadDir":"/srv/dl","categoryFolders":true,"connections":16,"maxParallel":5,)"
      R"("speedLimitKbps":4294967295,"captureEnabled":false,"captureExtensions":"zip mkv",)"
      R"("startWithWindows":true,"soundOnComplete":false,"notifyOnComplete":false,)"
      R"("clipboardMonitor":false,"closeToTray":false,"autoUpdate":false,"language":"pt-BR",)"
      R"("setupDone":true,"scheduler":{"enabled":true,"start":"23:15","stop":"06:30",)"
      R"("days":[true,false,true,false,true,false,false],"shutdownWhenDone":true},)"
      R"("proxy":{"mode":"manual","kind":"socks5","host":"proxy.lan","port":1080,"user":"me",)"
      R"("passwordEnc":"00ff","bypass":"*.lan"},"antivirus":{"markInternet":false,"scan":false,)"
      R"("extensions":"exe","command":"/usr/bin/scan","args":"--file %f"}})";
  EXPECT_EQ(s.serialize(), expected);
}

TEST(SettingsWriters, TextsAreEscapedOnlyWhereJsonRequires) {
  Settings s;
  // Holds a quote, a backslash, a slash, the five controls with a short escape, two controls
  // without one, the delete character and non-ASCII letters.
  s.download_dir = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é中";
  const std::string out = s.serialize();
  EXPECT_NE(out.find(R"("downloadDir":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f" "é中\""),
            std::string::npos)
      << out;
}

TEST(SettingsWriters, BothFormsReadBackToTheSameRecordWithoutThePlainPassword) {
  // Taken by value because the elements of an initializer list are const and the password has to
  // be set on each record.
  for (Settings s : {Settings::defaults(), everything_changed()}) {
    s.proxy.password = "hunter2";
    for (const std::string& text : {s.serialize(), s.serialize_pretty()}) {
      EXPECT_EQ(text.find("hunter2"), std::string::npos);
      // The closing quote matters: without it the search would also hit the key "passwordEnc",
      // which is written.
      EXPECT_EQ(text.find("\"password\""), std::string::npos);
      auto back = Settings::deserialize(text);
      ASSERT_TRUE(back) << back.error();
      Settings expected = s;
      // Equality of the proxy part includes the password, so it has to be removed from the
      // expected record before the comparison.
      expected.proxy.password.reset();
      EXPECT_EQ(back.value(), expected);
      // Whichever of the two forms was read, writing compactly must give the same text.
      EXPECT_EQ(back->serialize(), s.serialize());
    }
  }
}

// ---- readers ------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string text;
  // nullptr: the text must be refused; otherwise it turns the defaults into the expected record.
  std::function<void(Settings&)> expect;
};

// One bad field refuses the whole text. With {"connections":300,"language":"de"} the number does
// not fit into eight bits, and the valid language is not kept either. Connections 0 is accepted
// because it fits the type; raising it to 1 is left to normalize().
TEST(SettingsReaders, FileTextIsReadAllOrNothing) {
  // A non-empty function that changes nothing: the text must be accepted and give the plain
  // defaults. A nullptr row, by contrast, leaves the std::function empty.
  auto same = [](Settings&) {};
  // Numbers must be written as plain integers, so 3.0 and 3e0 are refused although their value is
  // 3. Null is refused for a text, a boolean or a nested record, while a null password counts as
  // absent. Unknown keys are skipped with whatever they hold, and key names are compared with
  // their case, so "CONNECTIONS":"x" is unknown rather than wrong. Duplicate keys are refused at
  // both levels.
  const std::vector<ReadCase> cases = {
      {"empty", "", nullptr},
      {"null", "null", nullptr},
      {"array", "[]", nullptr},
      {"trailing garbage", "{} x", nullptr},
      {"two values", "{}{}", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{}", nullptr},
      {"surrounding white space", " \t\r\n{}\r\n ", same},
      {"form feed is not white space", "\f{}", nullptr},
      {"invalid UTF-8 in a text", "{\"downloadDir\":\"\xC3\x28\"}", nullptr},
      {"duplicate key", R"({"language":"de","language":"fr"})", nullptr},
      {"duplicate nested key", R"({"proxy":{"host":"a","host":"b"}})", nullptr},
      {"only the language", R"({"language":"de"})", [](Settings& s) { s.language = "de"; }},
      {"connections 300", R"({"connections":300,"language":"de"})", nullptr},
      {"connections 0 is read as 0", R"({"connections":0})", [](Settings& s) { s.connections = 0; }},
      {"connections 255", R"({"connections":255})", [](Settings& s) { s.connections = 255; }},
      {"negative", R"({"maxParallel":-1})", nullptr},
      {"fraction", R"({"maxParallel":3.0})", nullptr},
      {"exponent", R"({"maxParallel":3e0})", nullptr},
      {"number as text", R"({"maxParallel":"3"})", nullptr},
      {"speed at its width", R"({"speedLimitKbps":4294967295})",
       [](Settings& s) { s.speed_limit_kbps = 4294967295u; }},
      {"speed past its width", R"({"speedLimitKbps":4294967296})", nullptr},
      {"port at its width", R"({"proxy":{"port":65535}})", [](Settings& s) { s.proxy.port = 65535; }},
      {"port past its width", R"({"proxy":{"port":65536}})", nullptr},
      {"boolean as number", R"({"setupDone":1})", nullptr},
      {"null text", R"({"downloadDir":null})", nullptr},
      {"null boolean", R"({"closeToTray":null})", nullptr},
      {"proxy with only a port", R"({"proxy":{"port":3128}})", [](Settings& s) { s.proxy.port = 3128; }},
      {"null proxy", R"({"proxy":null})", nullptr},
      {"null scheduler", R"({"scheduler":null})", nullptr},
      {"antivirus as array", R"({"antivirus":[]})", nullptr},
      {"seven days", R"({"scheduler":{"days":[false,true,true,true,true,true,false]}})",
       [](Settings& s) { s.scheduler.days = {false, true, true, true, true, true, false}; }},
      {"six days", R"({"scheduler":{"days":[true,true,true,true,true,true]}})", nullptr},
      {"eight days", R"({"scheduler":{"days":[true,true,true,true,true,true,true,true]}})", nullptr},
      {"a day that is not a boolean", R"({"scheduler":{"days":[true,true,true,0,true,true,true]}})", nullptr},
      {"days as object", R"({"scheduler":{"days":{}}})", nullptr},
      {"null password is absent", R"({"proxy":{"password":null}})", same},
      {"password given", R"({"proxy":{"password":"pw"}})", [](Settings& s) { s.proxy.password = "pw"; }},
      {"password as number", R"({"proxy":{"password":1}})", nullptr},
      {"key differing in case is skipped", R"({"Language":"de","CONNECTIONS":"x"})", same},
      {"unknown keys skipped whatever they hold",
       R"({"extra":{"a":[1,{"b":null}]},"proxy":{"socks":true},"scheduler":{"x":[]}})", same},
      {"wrong type inside a nested record", R"({"antivirus":{"scan":"yes"}})", nullptr},
  };
  for (const ReadCase& c : cases) {
    auto read = Settings::deserialize(c.text);
    // An empty function marks a text that must be refused, and the refusal has to carry a message.
    if (!c.expect) {
      EXPECT_FALSE(read) << c.name;
      // EXPECT_FALSE does not stop the test, so error() is asked for only when there really is
      // one.
      if (!read) {
        EXPECT_FALSE(read.error().empty()) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    // Starts afresh for each row, so that edits of one row do not leak into the next.
    Settings expected = Settings::defaults();
    c.expect(expected);
    EXPECT_EQ(read.value(), expected) << c.name;
  }
}

TEST(SettingsReaders, PageValueErrorsNameTheField) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  // Each text is valid JSON, so the refusal has to come from the reader of the record. 70000
  // exceeds the 65535 that a port can hold, one day is not seven, and a bare text is neither an
  // object nor an array.
  const std::vector<Case> cases = {
      {R"({"maxParallel":"3"})", "maxParallel"},
      {R"({"proxy":{"port":70000}})", "port"},
      {R"({"scheduler":{"days":[true]}})", "days"},
      {R"("settings")", "object"},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse_strict(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto read = Settings::from_value(parsed.value());
    ASSERT_FALSE(read) << c.text;
    // Only a part of the message is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(read.error().find(c.message_part), std::string::npos) << c.text << " -> " << read.error();
  }
  // The page's text is parsed strictly, so a key given twice never reaches the reader.
  EXPECT_FALSE(json::parse_strict(R"({"settings":{"language":"de","language":"fr"}})"));

  // The proxy record can be read alone, with the same rule for absent keys: the port is not given
  // and stays at 8080.
  auto proxy = ProxySettings::from_value(json::Value::parse(R"({"mode":"manual","host":"h","password":"p"})"));
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_EQ(proxy->host, "h");
  EXPECT_EQ(proxy->password, std::optional<std::string>("p"));
  EXPECT_EQ(proxy->port, 8080);
  // Null is accepted for the password inside the record but not for the record as a whole.
  EXPECT_FALSE(ProxySettings::from_value(json::Value(nullptr)));
}

// In the array form the position takes the place of the key: value number i belongs to the i-th
// key in the order the writers use. Inserting a field in the middle therefore shifts the meaning
// of the values after it.
TEST(SettingsReaders, PageValueAsArrayInKeyOrder) {
  using Expect = std::function<void(Settings&)>;
  struct Case {
    std::string name;
    std::string text;
    Expect expect;  // null: refused
  };
  // Fifteen plain values followed by the scheduler, proxy and antivirus records, 18 in all. The
  // nested records are still objects, and keys missing from them keep their defaults.
  const std::string all =
      R"(["/d",true,4,5,6,false,"zip",true,false,false,false,false,false,"de",true,)"
      R"({"enabled":true},{"port":3128},{"scan":true}])";
  // The "one value too many" row cuts the closing bracket off the full text and appends ",1]",
  // giving 19 values. An empty array is fine for the whole record, yet the last row shows that it
  // is refused where a nested record is expected.
  const std::vector<Case> cases = {
      {"empty array is every default", "[]", [](Settings&) {}},
      {"a prefix leaves the rest at the defaults", R"(["/d",true,4])",
       [](Settings& s) {
         s.download_dir = "/d";
         s.category_folders = true;
         s.connections = 4;
       }},
      {"every value", all,
       [](Settings& s) {
         s.download_dir = "/d";
         s.category_folders = true;
         s.connections = 4;
         s.max_parallel = 5;
         s.speed_limit_kbps = 6;
         s.capture_enabled = false;
         s.capture_extensions = "zip";
         s.start_with_windows = true;
         s.sound_on_complete = false;
         s.notify_on_complete = false;
         s.clipboard_monitor = false;
         s.close_to_tray = false;
         s.auto_update = false;
         s.language = "de";
         s.setup_done = true;
         s.scheduler.enabled = true;
         s.proxy.port = 3128;
         s.antivirus.scan = true;
       }},
      {"one value too many", all.substr(0, all.size() - 1) + ",1]", nullptr},
      {"a value of the wrong kind", R"(["/d","yes"])", nullptr},
      {"null in place of a value", R"([null])", nullptr},
      {"a nested record of the wrong kind",
       R"(["/d",true,4,5,6,false,"zip",true,false,false,false,false,false,"de",true,[]])", nullptr},
  };
  for (const Case& c : cases) {
    // Parsing must succeed for refused rows too; otherwise a typing slip in the table would pass
    // for a refusal by the reader.
    auto parsed = json::parse_strict(c.text);
    ASSERT_TRUE(parsed) << c.name;
    auto read = Settings::from_value(parsed.value());
    if (!c.expect) {
      EXPECT_FALSE(read) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    Settings expected = Settings::defaults();
    c.expect(expected);
    EXPECT_EQ(read.value(), expected) << c.name;
  }
  // The stored file keeps the object form only.
  EXPECT_FALSE(Settings::deserialize("[]"));
}

// Each nested record reads text and parsed values by itself, under the rules of the full record:
// absent keys keep defaults, a byte-order mark is refused, and so is a wrong type.
TEST(SettingsReaders, NestedRecordsHaveTheirOwnReaders) {
  auto scheduler = Scheduler::deserialize(R"({"start":"07:00"})");
  ASSERT_TRUE(scheduler) << scheduler.error();
  EXPECT_EQ(scheduler->start, "07:00");
  EXPECT_EQ(scheduler->days, Scheduler{}.days);
  EXPECT_FALSE(Scheduler::deserialize("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(Scheduler::from_value(json::Value::parse(R"({"enabled":"no"})")));

  // The blank after the closing brace is allowed, whereas the comma after the brace in the last
  // proxy text below is refused.
  auto antivirus = AntivirusSettings::deserialize(R"({"command":"clamscan"} )");
  ASSERT_TRUE(antivirus) << antivirus.error();
  EXPECT_EQ(antivirus->command, "clamscan");
  EXPECT_EQ(antivirus->args, "%f");
  EXPECT_FALSE(AntivirusSettings::from_value(json::Value::array()));

  auto proxy = ProxySettings::deserialize(R"({"port":3128})");
  ASSERT_TRUE(proxy) << proxy.error();
  ProxySettings expected;
  expected.port = 3128;
  EXPECT_EQ(proxy.value(), expected);
  EXPECT_FALSE(ProxySettings::deserialize(R"({"port":3128} ,)"));
}

TEST(SettingsRecords, ProxyEqualityIncludesThePassword) {
  // The whole-record comparisons in the other tests depend on this: if == ignored the password, a
  // reader that lost it would go unnoticed.
  ProxySettings a, b;
  EXPECT_EQ(a, b);
  b.password = "";
  EXPECT_NE(a, b);  // absent differs from present-but-empty
  a.password = "";
  EXPECT_EQ(a, b);
  a.password = "x";
  EXPECT_NE(a, b);
}

// ---- normalisation ------------------------------------------------------------------------

TEST(SettingsNormalize, BoundedNumbersAreClampedAtAndPastTheirBounds) {
  // The allowed range is 1 to 32. The pairs cover each bound, its neighbours and both ends of the
  // eight-bit type: 0 becomes 1, while 33 and 255 become 32.
  const std::vector<std::pair<int, int>> connections = {{0, 1}, {1, 1}, {2, 2}, {31, 31}, {32, 32}, {33, 32}, {255, 32}};
  for (auto [in, out] : connections) {
    Settings s;
    // The table holds ints so that the failure text shows a number; a std::uint8_t sent to a
    // stream prints as a character.
    s.connections = static_cast<std::uint8_t>(in);
    EXPECT_EQ(Settings::normalize(s).connections, out) << "connections " << in;
  }
  // Here the range is 1 to 20, so 20 stays and 21 becomes 20.
  const std::vector<std::pair<int, int>> parallel = {{0, 1}, {1, 1}, {19, 19}, {20, 20}, {21, 20}, {255, 20}};
  for (auto [in, out] : parallel) {
    Settings s;
    s.max_parallel = static_cast<std::uint8_t>(in);
    EXPECT_EQ(Settings::normalize(s).max_parallel, out) << "maxParallel " << in;
  }
  // Unbounded ones stay.
  Settings s;
  s.speed_limit_kbps = 4294967295u;
  s.proxy.port = 0;
  EXPECT_EQ(Settings::normalize(s).speed_limit_kbps, 4294967295u);
  EXPECT_EQ(Settings::normalize(s).proxy.port, 0);
}

TEST(SettingsNormalize, ExtensionListsAreCleaned) {
  // The first row shows the steps. Commas, semicolons and white space split it into .MP4, .Mkv,
  // ZIP, tar.gz, a_b and 7z; leading dots are cut and letters lowered; pieces still holding
  // something other than ASCII letters and digits are dropped, here tar.gz and a_b. The rest is
  // joined with single spaces. A piece of dots alone vanishes, and duplicates are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".MP4, .Mkv;ZIP  tar.gz a_b 7z", "mp4 mkv zip 7z"},
      {" ,;\t\n ;; ", ""},
      {"", ""},
      {"mp3 mp3", "mp3 mp3"},
      {"...iso ..", "iso"},
      {"c++ x-y v2 ÉXE exe", "v2 exe"},
      // Unicode white space separates too: no-break space, ideographic space, line separator.
      {"zip\u00a0rar\u3000iso\u2028ogg", "zip rar iso ogg"},
      // A malformed byte is part of its piece and drops it.
      {"zip r\xffr iso", "zip iso"},
  };
  for (const auto& [in, out] : cases) {
    // Checked directly and through normalize() for both lists, so that neither field can be left
    // out of the cleaning.
    EXPECT_EQ(clean_extension_list(in), out) << in;
    Settings s;
    s.capture_extensions = in;
    s.antivirus.extensions = in;
    Settings n = Settings::normalize(s);
    EXPECT_EQ(n.capture_extensions, out) << in;
    EXPECT_EQ(n.antivirus.extensions, out) << in;
  }
}

TEST(SettingsNormalize, LanguageModeAndKindFallBack) {
  // The form is checked here, not whether a translation exists. Ten characters are accepted and
  // eleven are not, hyphens are allowed, underscores and non-ASCII letters are not, and the case
  // is kept. Nothing is trimmed: " en" falls back to "auto".
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"pt-BR", "pt-BR"}, {"EN", "EN"}, {"auto", "auto"}, {"zh-CN", "zh-CN"}, {"abcdefghij", "abcdefghij"},
      {"", "auto"},       {"en_US", "auto"}, {"abcdefghijk", "auto"}, {" en", "auto"}, {"é", "auto"},
  };
  for (const auto& [in, out] : languages) {
    Settings s;
    s.language = in;
    EXPECT_EQ(Settings::normalize(s).language, out) << in;
  }
  // Modes are matched exactly, including case and blanks. "manual" is missing from the rows
  // because the host is empty by default, and manual mode without a host falls back to "system";
  // the next test covers it with hosts.
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"system", "system"}, {"none", "none"}, {"Manual", "system"}, {"", "system"}, {" none", "system"}};
  for (const auto& [in, out] : modes) {
    Settings s;
    s.proxy.mode = in;
    EXPECT_EQ(Settings::normalize(s).proxy.mode, out) << in;
  }
  // The whole word has to match, so "socks5h" is not taken for "socks5" and becomes "http".
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"http", "http"}, {"https", "https"}, {"socks5", "socks5"}, {"socks5h", "http"}, {"SOCKS5", "http"}, {"", "http"}};
  for (const auto& [in, out] : kinds) {
    Settings s;
    s.proxy.kind = in;
    EXPECT_EQ(Settings::normalize(s).proxy.kind, out) << in;
  }
}

TEST(SettingsNormalize, ProxyHostAndUserAreCleaned) {
  struct Case {
    std::string mode, host, out_mode, out_host;
  };
  const std::vector<Case> cases = {
      {"manual", "  http://proxy.lan:3128//  ", "manual", "proxy.lan:3128"},
      {"manual", "socks5://a://b/", "manual", "a://b"},
      {"manual", "proxy.lan", "manual", "proxy.lan"},
      {"manual", "http:///", "system", ""},
      {"manual", " \u3000 ", "system", ""},
      {"none", "http://", "none", ""},
      // No second trim after the scheme is cut.
      {"manual", "http:// h", "manual", " h"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.proxy.mode = c.mode;
    s.proxy.host = c.host;
    // Set on each row to show that the user name is trimmed whatever the mode and host are.
    s.proxy.user = "\t me \n";
    Settings n = Settings::normalize(s);
    EXPECT_EQ(n.proxy.host, c.out_host) << c.host;
    EXPECT_EQ(n.proxy.mode, c.out_mode) << c.host;
    EXPECT_EQ(n.proxy.user, "me");
  }
}

TEST(SettingsNormalize, SchedulerTimesBecomeExactlyHoursColonMinutes) {
  // Each side of the colon is a number with an optional single plus sign and any leading zeros, so
  // "+2:+05" and "2:5" both give 02:05. Hours end at 23 and minutes at 59. "256:00" guards against
  // wrapping, as 256 cut to eight bits would be 0 and pass for midnight. White space, Unicode
  // included, is trimmed at the ends but refused inside.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"02:00", "02:00"},   {" 02:00 ", "02:00"}, {"2:5", "02:05"},       {"+2:+05", "02:05"},
      {"007:7", "07:07"},   {"23:59", "23:59"},   {"0:0", "00:00"},       {"000000000023:00", "23:00"},
      {"\u00a014:30\u3000", "14:30"},
      {"24:00", ""},        {"25:00", ""},        {"12:60", ""},          {"12:30:00", ""},
      {":30", ""},          {"12:", ""},          {"-1:00", ""},          {"", ""},
      {"1 2:00", ""},       {"12 :00", ""},       {"+:00", ""},           {"++1:00", ""},
      {"1200", ""},         {"256:00", ""},       {"\xef\xbc\x92:00", ""},  // full-width digit
  };
  for (const auto& [in, out] : cases) {
    Settings s;
    // Start and stop follow the same rule. A bad start becomes empty text and does not return to
    // its default of 02:00.
    s.scheduler.start = in;
    s.scheduler.stop = in;
    Settings n = Settings::normalize(s);
    EXPECT_EQ(n.scheduler.start, out) << "start " << in;
    EXPECT_EQ(n.scheduler.stop, out) << "stop " << in;
    // normalize_time() itself reports a bad time as an absent value; the empty text arises only
    // when normalize() stores the result.
    if (out.empty()) {
      EXPECT_FALSE(normalize_time(in)) << in;
    } else {
      EXPECT_EQ(normalize_time(in), out) << in;
    }
  }
}

TEST(SettingsNormalize, LeavesTheOtherFieldsAlone) {
  // The base record is already in normal form, so whatever differs after normalize() comes from
  // the untidy values set below.
  Settings s = everything_changed();
  // Blanks at the ends can be a real part of a folder name, so the path must come through
  // unchanged.
  s.download_dir = "  /spaced dir  ";
  s.proxy.bypass = "  odd ;; list ";
  s.proxy.password_enc = " NOT HEX ";
  s.proxy.password = " pw ";
  s.antivirus.args = "  %f  ";
  s.antivirus.command = "\t/usr/bin/scan  ";
  Settings n = Settings::normalize(s);
  Settings expected = s;
  // The one change expected: the scanner command is trimmed, while its arguments keep their
  // blanks.
  expected.antivirus.command = "/usr/bin/scan";
  EXPECT_EQ(n, expected);
}

// ---- file and store -----------------------------------------------------------------------

TEST(SettingsFile, LoadGivesNormalisedDefaultsForAnyUnreadableFile) {
  testing::Sandbox box("ondrix-settings");
  // load() has no way to report an error. Whatever goes wrong, the caller gets a usable record.
  EXPECT_EQ(load(box / "missing.json"), Settings::defaults());
  box.make_dir("folder.json");
  EXPECT_EQ(load(box / "folder.json"), Settings::defaults());
  // A FIFO in the file's place must not block the start-up.
  ASSERT_EQ(::mkfifo((box / "fifo.json").c_str(), 0600), 0);
  // Nobody opens the write end, so an ordinary blocking open for reading would wait here for ever
  // and hang the test.
  EXPECT_EQ(load(box / "fifo.json"), Settings::defaults());

  const std::vector<std::string> broken = {"", "null", "{\"connections\":300}", "{} x", "\xEF\xBB\xBF{}",
                                           "{\"scheduler\":{\"days\":[true]}}"};
  for (const std::string& text : broken) {
    fs::path file = box.write_file("settings.json", text);
    EXPECT_EQ(load(file), Settings::defaults()) << text;
    // The broken text has to stay in place because the next save sets it aside, as
    // SaveKeepsAnUnreadableFileAsBadCopy shows.
    EXPECT_EQ(testing::read_whole_file(file), text) << "loading must not touch the file";
  }

  // Readable but out of form: load() reads the text and then normalises it, so 0 connections
  // become 1 and " 2:5 " becomes 02:05.
  fs::path file = box.write_file("settings.json",
                                 R"({"connections":0,"language":"de","scheduler":{"start":" 2:5 "}})");
  Settings loaded = load(file);
  EXPECT_EQ(loaded.connections, 1);
  EXPECT_EQ(loaded.language, "de");
  EXPECT_EQ(loaded.scheduler.start, "02:05");
}

TEST(SettingsFile, SaveWritesThePrettyFormAtomically) {
  testing::Sandbox box("ondrix-settings");
  // Neither cfg nor ondrix exists yet, so save() has to create both folders on the way.
  const fs::path file = box / "cfg" / "ondrix" / "settings.json";
  const Settings s = everything_changed();
  auto saved = save(file, s);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing::read_whole_file(file), s.serialize_pretty());
  // The text goes to a temporary file beside the target first; after a good save that name must be
  // gone.
  EXPECT_FALSE(fs::exists(box / "cfg" / "ondrix" / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(bad_copy_path(file)));
  // The keyword struct is needed because stat is also the name of a function.
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load(file), s);

  // A readable file is replaced without a copy; unknown keys disappear with the save.
  box.write_file("cfg/ondrix/settings.json", R"({"language":"fr","legacy":1})");
  // The unknown key is skipped on reading, so the file counts as readable and the record that is
  // saved next knows nothing of it.
  Settings next = load(file);
  ASSERT_TRUE(save(file, next));
  EXPECT_FALSE(fs::exists(bad_copy_path(file)));
  EXPECT_EQ(testing::read_whole_file(file).find("legacy"), std::string::npos);
  EXPECT_EQ(load(file).language, "fr");
}

TEST(SettingsFile, SaveKeepsAnUnreadableFileAsBadCopy) {
  testing::Sandbox box("ondrix-settings");
  const fs::path file = box / "settings.json";
  const fs::path bad = box / "settings.json.bad";
  EXPECT_EQ(bad_copy_path(file), bad);

  // The comma after 12 is a typical slip of hand editing and makes the text invalid JSON.
  const std::string hand_edit = "{\n  \"language\": \"de\",\n  \"connections\": 12,\n}\n";
  box.write_file("settings.json", hand_edit);
  // The defaults are now in memory while the user's text is still on disk. Saving without a copy
  // would destroy the edit.
  Settings s = load(file);
  EXPECT_EQ(s, Settings::defaults());
  ASSERT_TRUE(save(file, s));
  // The copy must hold the exact bytes, so that the user can repair the slip and put the file
  // back.
  EXPECT_EQ(testing::read_whole_file(bad), hand_edit);
  EXPECT_EQ(testing::read_whole_file(file), s.serialize_pretty());

  // The copy of an earlier mishap gives way to the newest one; a good save leaves it be.
  box.write_file("settings.json", "garbage 2");
  ASSERT_TRUE(save(file, s));
  EXPECT_EQ(testing::read_whole_file(bad), "garbage 2");
  // The file now holds the good text of the save before, so nothing is set aside and the earlier
  // copy stays.
  ASSERT_TRUE(save(file, s));
  EXPECT_EQ(testing::read_whole_file(bad), "garbage 2");
}

TEST(SettingsFile, SaveReportsFailureAndLosesNothing) {
  testing::Sandbox box("ondrix-settings");
  // A plain file sits where the parent folder should be, so the folder cannot be created. Unlike a
  // test with withdrawn permissions, this also fails when run as root.
  box.write_file("blocker", "a file, not a folder");
  auto saved = save(box / "blocker" / "settings.json", Settings::defaults());
  ASSERT_FALSE(saved);
  // The message must name the path, or the user could not tell what stands in the way.
  EXPECT_NE(saved.error().find("blocker"), std::string::npos) << saved.error();
  EXPECT_EQ(box.read_file("blocker"), "a file, not a folder");
}

TEST(SettingsStoreTest, LoadGetAndReplace) {
  testing::Sandbox box("ondrix-settings");
  // 99 is above the limit of 20, which shows that the store normalises while loading.
  fs::path file = box.write_file("settings.json", R"({"maxParallel":99,"language":"ja"})");
  SettingsStore store = SettingsStore::load(file);
  EXPECT_EQ(store.path(), file);
  Settings got = store.get();
  EXPECT_EQ(got.max_parallel, 20);
  EXPECT_EQ(got.language, "ja");

  // get() returns a copy, so editing it must not reach the store; changes go in through replace().
  got.language = "changed in the copy";
  EXPECT_EQ(store.get().language, "ja");

  store.replace(everything_changed());
  EXPECT_EQ(store.get(), everything_changed());
  // replace() changes the value in memory only. The file keeps its text until someone calls
  // save().
  EXPECT_EQ(testing::read_whole_file(file), R"({"maxParallel":99,"language":"ja"})");

  SettingsStore missing = SettingsStore::load(box / "none.json");
  EXPECT_EQ(missing.get(), Settings::defaults());
}

TEST(SettingsStoreTest, ReadersSeeWholeRecordsWhileTheValueIsReplaced) {
  // The two records differ in every field except the absent password, so a copy mixed from both
  // would equal neither.
  const Settings a = Settings::defaults();
  const Settings b = everything_changed();
  SettingsStore store("unused.json", a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  // The threads use the locals by reference, so they must be joined before those go out of scope.
  // Nothing in between may leave the test early: destroying a thread that is still joinable ends
  // the program.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Settings s = store.get();
        if (!(s == a) && !(s == b)) ++torn;
      }
    });
  }
  // Even rounds store b and odd ones a, so each call really changes the value under the readers.
  for (int i = 0; i < 5000; ++i) store.replace(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- interface language -------------------------------------------------------------------

TEST(SettingsLanguage, ChoiceFromPreferredNames) {
  struct Case {
    std::vector<std::string> names;
    std::string code;
  };
  // The names are tried in order and the first one with a catalogue wins; "en" is the answer if
  // none has. Case and the choice of hyphen or underscore do not matter. A region without its own
  // catalogue falls to the one for its language, so "pt-PT" gives pt-BR and "zh-TW" gives zh-CN.
  // Empty names are passed over.
  const std::vector<Case> cases = {
      {{"fr-CA", "en-US"}, "fr"},
      {{"pt-PT"}, "pt-BR"},
      {{"zh-TW"}, "zh-CN"},
      {{"ZH_hk"}, "zh-CN"},
      {{"nl-NL", "de-DE"}, "de"},
      {{"nl-NL"}, "en"},
      {{}, "en"},
      {{"EN_us"}, "en"},
      {{"PT-br"}, "pt-BR"},
      {{"", "uk_UA"}, "uk"},
      {{"sw"}, "sw"},
      {{"xx", "yy-ZZ", "ja_JP", "ko"}, "ja"},
  };
  for (const Case& c : cases) {
    // Used only to show the list of names when a row fails.
    std::string joined;
    for (const auto& n : c.names) joined += n + " ";
    EXPECT_EQ(choose_language(c.names), c.code) << joined;
  }
}

TEST(SettingsLanguage, ApplyFollowsTheSettingOrTheLocaleVariables) {
  struct Case {
    std::string setting;
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::string expected;
  };
  const std::optional<std::string> unset;
  // With "auto", the colon-separated LANGUAGE list is tried first: "nl:de_DE.UTF-8" passes over nl
  // and gives de. After it comes the first one set of LC_ALL, LC_MESSAGES and LANG. Later ones are
  // not looked at, so LC_ALL=C gives en although LANG names German.
  const std::vector<Case> cases = {
      // A code is handed on as it is, whatever the environment says.
      {"de", "fr", unset, unset, "ja_JP", "de"},
      {"pt-br", unset, unset, unset, unset, "pt-BR"},
      // Only exactly "auto" follows the user; "AUTO" goes to the catalogue, which knows no such code.
      {"AUTO", "fr", unset, unset, "fr_FR", "en"},
      {"auto", "nl:de_DE.UTF-8", unset, unset, "ja_JP", "de"},
      {"auto", "nl", unset, unset, "ja_JP.UTF-8", "ja"},
      {"auto", unset, unset, "pt_PT.UTF-8", "de_DE", "pt-BR"},
      {"auto", unset, "fr_CA.UTF-8", "de_DE", "it_IT", "fr"},
      {"auto", unset, unset, unset, "zh_TW.UTF-8", "zh-CN"},
      {"auto", unset, "C", unset, "de_DE", "en"},
      {"auto", unset, unset, unset, unset, "en"},
      {"auto", "nl_NL", unset, unset, unset, "en"},
  };
  for (const Case& c : cases) {
    // Each row states all four variables, the absent ones included, so the result does not depend
    // on the locale of the machine running the test.
    ScopedEnv env({{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}});
    // Start elsewhere so that a missing call shows.
    i18n::set_language(c.expected == "ko" ? "vi" : "ko");
    apply_language(c.setting);
    // The language in force is read back from i18n, as apply_language() acts through that shared
    // state.
    EXPECT_EQ(i18n::current_language(), c.expected)
        << c.setting << " LANGUAGE=" << c.language.value_or("-") << " LC_ALL=" << c.lc_all.value_or("-")
        << " LC_MESSAGES=" << c.lc_messages.value_or("-") << " LANG=" << c.lang.value_or("-");
  }
}


// A process saving settings again and again, killed with SIGKILL at random instants and
// restarted from what it reads: the file always reads, and holds the last save that
// completed or the one under way, never an older one; nothing is set aside as unreadable.
TEST(SettingsFile, AKillDuringSavesLeavesTheLastCompletedSaveOrTheNext) {
  testing::Sandbox box{"ondrix-settings-kills"};
  const fs::path file = box / "settings.json";
  // The fixed seed repeats the same save counts and delays in each run. The exact instant of a
  // kill still depends on the scheduler.
  std::mt19937 random(23);
  // Zero matches the first round: there is no file yet, load() gives a speed limit of 0, and the
  // first save carries 1.
  std::uint32_t completed_before = 0;  // the value of the last save known complete
  for (int kill = 0; kill < 25; ++kill) {
    // The child sends each number through this pipe after its save has returned, so the parent
    // knows which saves are complete.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not fall back into the test code. Its loop has no end, and a failure leaves
    // through _exit(), which runs no destructors and so does not touch the sandbox the parent
    // still uses.
    if (child == 0) {
      ::close(done[0]);
      // The restart: carry on from what the file reads.
      Settings s = load(file);
      // The speed limit serves as the serial number of the save and goes on from whatever the file
      // held.
      for (std::uint32_t n = s.speed_limit_kbps + 1;; ++n) {
        s.speed_limit_kbps = n;
        // The length follows from the number, which lets the parent check that both fields come
        // from the same save: number 1 has 4097 letters, number 2 has 4098.
        s.download_dir = "/downloads/" + std::string(4096 + n % 4096, 'd');  // long enough to be cut mid-write
        if (!save(file, s)) ::_exit(3);
        // Sent only after save() has succeeded. So few bytes go through a pipe in one piece, so
        // the parent does not see half a number after a kill.
        if (::write(done[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
      }
    }
    ::close(done[1]);
    // Kill after a random count of completed saves, a random moment into the next.
    const int saves = std::uniform_int_distribution<int>(1, 12)(random);
    std::uint32_t last = completed_before;
    // Each read blocks until the child has finished one more save, so at least one completes per
    // round.
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(done[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    // Spins on the clock instead of sleeping, since a sleep may overshoot a delay of a few
    // microseconds by far.
    for (const auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child's end also makes sure that nothing writes to the file any more when it
    // is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through exit code 3 or 4 did not end by a signal, so a failed save or pipe
    // write shows up here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself: " << status;
    // Collects the numbers of saves finished during the delay. The loop reaches end of file
    // because the child is dead and the parent closed its own write end above; with that end still
    // open, read() would block for ever.
    for (std::uint32_t n = 0; ::read(done[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) last = n;
    ::close(done[0]);

    // The file is read without load(), which would hide an unreadable file behind the defaults.
    const std::string bytes = box.read_file("settings.json");
    auto read = Settings::deserialize(bytes);
    ASSERT_TRUE(read.ok()) << "kill " << kill << " left a file that does not read";
    // If 7 was the last number received, the file may hold 7 or already 8: the kill can hit after
    // the file was replaced but before the number was sent.
    EXPECT_TRUE(read->speed_limit_kbps == last || read->speed_limit_kbps == last + 1)
        << "kill " << kill << ": the file holds save " << read->speed_limit_kbps << ", the last completed was " << last;
    // The prefix has 11 characters, so save 7 must have a path of 11 + 4096 + 7 = 4114. Another
    // length would mean a record put together from two saves.
    EXPECT_EQ(read->download_dir.size(), std::string("/downloads/").size() + 4096 + read->speed_limit_kbps % 4096);
    EXPECT_FALSE(fs::exists(bad_copy_path(file))) << "kill " << kill;
    EXPECT_GT(last, completed_before);
    // Taken from the file and not from last, because the next child carries on from the file. If
    // it holds 8 while 7 was the last reported, the next number sent is 9.
    completed_before = read->speed_limit_kbps;
  }
}

}  // namespace
}  // namespace ondrix::settings
