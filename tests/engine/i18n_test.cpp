/*
 * Checks the choice of language, the lookup and filling of texts, number formatting and the
 * translation files themselves. The current language is state shared by the whole process:
 * set_language changes it, and translate_args, format_size, format_decimal and render read it,
 * while translate takes its language as an argument. The catalogue is built once, on first use,
 * from JSON embedded in the program, and the file tests compare that JSON with the source tree.
 * The last tests run the first load and the language switch under several threads.
 */
#include "engine/i18n.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <latch>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace ondrix::i18n {
namespace {

// Every test leaves the process in the initial language.
class I18n : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test early, so a language set halfway through a
  // loop does not reach the next test.
  void TearDown() override { set_language("fr"); }
};

// A tag is first compared with the known codes, then by its primary part, the text before '-' or
// '_', and otherwise gives English. So "zh_TW" goes through "zh" to "zh-CN". The primary part must
// match whole: "ukr" is not "uk", and "-fr" has an empty one.
TEST_F(I18n, LanguageChoice) {
  struct Case {
    std::string_view tag;
    std::string_view code;
  };
  const Case cases[] = {
      {"EN", "en"},
      {"de-AT", "de"},
      {"de_AT", "de"},
      {"pt", "pt-BR"},
      {"pt-PT", "pt-BR"},
      {"pt_BR", "pt-BR"},  // not the exact code: found through its primary part
      {"zh", "zh-CN"},
      {"zh_TW", "zh-CN"},
      {"zh-Hant-TW", "zh-CN"},
      {"sr", "en"},
      {"", "en"},
      {"-fr", "en"},
      {"fr-aaaaaaaaaaaaaaaaa", "fr"},  // 20 bytes: too long to be a code, primary part fr
      {"pt-BR-aaaaaaaaaaaaaa", "pt-BR"},
      {"PT-br", "pt-BR"},
      {"ZH-cn", "zh-CN"},
      {"Wo", "wo"},
      {"uk-UA", "uk"},
      {"ukr", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tag '") + std::string(c.tag) + "'");
    EXPECT_EQ(match_language(c.tag), c.code);
    set_language("ja");  // a value none of the cases gives
    // Takes the raw tag, and current_language must then give the table's code, "de" for "de_AT".
    // Starting from another language shows that an unknown tag such as "sr" really moves to
    // English and does not leave the old choice in place.
    set_language(c.tag);
    EXPECT_EQ(current_language(), c.code);
  }
}

// Guards the table against a code that is shadowed by another one. The upper-case form must come
// back in the table's own spelling: "PT-BR" gives "pt-BR".
TEST_F(I18n, EveryTableCodeChoosesItself) {
  for (std::string_view code : kLanguages) {
    std::string upper(code);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return std::toupper(c); });
    EXPECT_EQ(match_language(code), code);
    EXPECT_EQ(match_language(upper), code);
  }
}

// Uses a small catalogue of its own, so the order of fallback is checked without depending on the
// real texts. The search goes from the language asked for to French and then to the key, and never
// into a third language.
TEST(I18nLookup, FallsBackToFrenchKeyByKeyThenToTheKey) {
  const Catalogue catalogue = {
      {"fr", {{"a", "A-fr"}, {"b", "B-fr"}}},
      {"de", {{"a", "A-de"}, {"only.de", "D"}}},
  };
  struct Case {
    std::string_view language, key, text;
  };
  const Case cases[] = {
      {"de", "a", "A-de"},           // own text
      {"de", "b", "B-fr"},           // missing in German: the French text
      {"de", "only.de", "D"},        // a key French lacks is still found in its language
      {"fr", "only.de", "only.de"},  // French lacks it: the key
      {"xx", "a", "A-fr"},           // language not in the catalogue: French
      {"xx", "nope", "nope"},       {"", "b", "B-fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + "/" + std::string(c.key));
    EXPECT_EQ(detail::lookup(catalogue, c.language, c.key), c.text);
  }
  // With no languages at all, even the French fallback is absent, and the key must still come
  // back.
  EXPECT_EQ(detail::lookup(Catalogue{}, "fr", "x.y"), "x.y");
}

// translate does not match tags the way set_language does. "EN" is an unknown language here and
// gives French, so callers must pass a code from the table.
TEST(I18nTranslate, UnknownLanguageGivesFrenchAndUnknownKeyGivesTheKey) {
  const Messages& french = load_catalogue().at("fr");
  for (const auto& [key, text] : french) {
    EXPECT_EQ(translate("xx", key), text) << key;
    EXPECT_EQ(translate("EN", key), text) << key;  // codes are exact inside the catalogue
  }
  // An unknown key looks the same in every language. The empty key follows the same rule and comes
  // back as an empty text.
  for (std::string_view code : kLanguages) {
    EXPECT_EQ(translate(code, "err.doesNotExist"), "err.doesNotExist");
    EXPECT_EQ(translate(code, ""), "");
  }
  // Fixed texts tie the catalogue to real wording. The loop above compares it only with itself and
  // would not notice two languages exchanged.
  EXPECT_EQ(translate("en", "err.shortRead"), "connection lost before the end of the segment");
  EXPECT_EQ(translate("fr", "err.shortRead"), "connexion coupée avant la fin du segment");
}

// Arguments are applied one after the other in the order given, each to the text the previous ones
// left, at every place its name occurs. With dir = "{e}" first, the text becomes "to {e}: {e}" and
// then "to E: E". An argument does not go back over the value it has just inserted, so "{e}{e}"
// stays.
TEST_F(I18n, TranslateArgsFillsPlaceholdersInOrder) {
  set_language("en");
  struct Case {
    const char* what;
    std::string_view key;
    std::vector<Arg> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"both filled",
       "mgr.moveFailed",
       {{"dir", R"(D:\Films)"}, {"e", "Access denied"}},
       R"(download complete, but it could not be moved to D:\Films: Access denied)"},
      {"argument order does not matter",
       "mgr.moveFailed",
       {{"e", "E"}, {"dir", "D"}},
       "download complete, but it could not be moved to D: E"},
      {"missing argument leaves its placeholder",
       "mgr.moveFailed",
       {{"e", "E"}},
       "download complete, but it could not be moved to {dir}: E"},
      {"argument without placeholder changes nothing",
       "err.disk",
       {{"x", "X"}, {"e", "full"}},
       "disk: full"},
      {"a value naming a later placeholder is filled",
       "mgr.moveFailed",
       {{"dir", "{e}"}, {"e", "E"}},
       "download complete, but it could not be moved to E: E"},
      {"a value naming an earlier placeholder stays",
       "mgr.moveFailed",
       {{"e", "{dir}"}, {"dir", "D"}},
       "download complete, but it could not be moved to D: D"},
      {"a value holding its own placeholder is not filled again",
       "err.disk",
       {{"e", "{e}{e}"}},
       "disk: {e}{e}"},
      {"integers in decimal",
       "av.threatOther",
       {{"code", 2}},
       "The antivirus reports a problem (code 2): do not open this file."},
      {"64-bit integer",
       "err.status",
       {{"code", std::numeric_limits<std::uint64_t>::max()}},
       "the server responded 18446744073709551615"},
      {"negative integer", "err.status", {{"code", -7}}, "the server responded -7"},
      {"path",
       "dir.inaccessible",
       {{"e", std::filesystem::path("/tmp/a b")}},
       "Folder not accessible: /tmp/a b"},
      {"unknown key comes back as the key", "no.such", {{"e", "x"}}, "no.such"},
      {"no arguments",
       "mgr.moveFailed",
       {},
       "download complete, but it could not be moved to {dir}: {e}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(translate_args(c.key, std::span<const Arg>(c.args)), c.text);
  }
  // The same key follows the current language.
  set_language("fr");
  // Here the arguments come as a braced list, where the table passes a span over a vector; both
  // forms must be accepted.
  EXPECT_EQ(translate_args("mgr.moveFailed", {{"dir", "/d"}, {"e", "refusé"}}),
            "téléchargement terminé, mais impossible de le placer dans /d : refusé");
  EXPECT_EQ(translate_args("mgr.exists", {{"name", "a.zip"}}),
            "« a.zip » existe déjà dans ce dossier.");
}

// One unit is 2^20 bytes for MB and 2^30 for GB. The unit is chosen from the exact size before
// rounding: below 2^30 bytes the result is a whole number of MB, from there on GB with one
// decimal. The largest value is just under 2^34 GB and rounds up to it.
TEST_F(I18n, FormatSizeAndDecimalInEnglishAndFrench) {
  struct SizeCase {
    std::uint64_t bytes;
    std::string_view en, fr;
  };
  const SizeCase sizes[] = {
      {0, "0 MB", "0 Mo"},
      {1, "0 MB", "0 Mo"},
      {536870912, "512 MB", "512 Mo"},
      {2621440, "2 MB", "2 Mo"},           // 2.5 MiB: ties to even
      {3670016, "4 MB", "4 Mo"},           // 3.5 MiB
      {1073741823, "1024 MB", "1024 Mo"},  // just below 1024 MiB: still in MB, then rounded
      {1073741824, "1.0 GB", "1,0 Go"},
      {1610612736, "1.5 GB", "1,5 Go"},
      {1181116006, "1.1 GB", "1,1 Go"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB", "17179869184,0 Go"},
  };
  struct DecimalCase {
    double x;
    std::string_view en, fr;
  };
  // 0.25, 0.75, 2.25 and -1.25 are exact in binary, so they are true ties and go to the even
  // digit. 9.96 checks the carry into a new digit, and 1e6 that thousands are not grouped.
  const DecimalCase decimals[] = {
      {0.0, "0.0", "0,0"},     {1.5, "1.5", "1,5"},
      {0.25, "0.2", "0,2"},  // exact tie: even
      {0.75, "0.8", "0,8"},    {2.25, "2.2", "2,2"},
      {0.35, "0.3", "0,3"},  // stored just below 0.35
      {-1.25, "-1.2", "-1,2"}, {1e6, "1000000.0", "1000000,0"},
      {9.96, "10.0", "10,0"},
  };
  // Both tables run in each language, so the two columns may differ only in the separator and the
  // unit.
  for (std::string_view language : {"en", "fr"}) {
    set_language(language);
    for (const SizeCase& c : sizes) {
      EXPECT_EQ(format_size(c.bytes), language == "en" ? c.en : c.fr) << language << " " << c.bytes;
    }
    for (const DecimalCase& c : decimals) {
      EXPECT_EQ(format_decimal(c.x), language == "en" ? c.en : c.fr) << language << " " << c.x;
    }
  }
}

// unit.bytes holds the unit names in rising order, separated by blanks. The expected results are
// built from the catalogue, so a translator may change a unit or separator without touching this
// test. The digits stay Latin in every language, unlike the numbers of a Message.
TEST_F(I18n, FormatSizeUsesTheUnitsOfTheCurrentLanguage) {
  for (std::string_view code : kLanguages) {
    set_language(code);
    const std::string units = translate(code, "unit.bytes");
    std::vector<std::string> words;
    std::istringstream in(units);
    for (std::string w; in >> w;) words.push_back(w);
    // Stops the test before words[2] and words[3] are read from a list that is too short.
    ASSERT_GE(words.size(), 4U) << code;
    const std::string sep = translate(code, "num.decimal");
    // 536870912 is 512 times 2^20, and 1610612736 is one and a half times 2^30. One size falls on
    // each side of the limit between the third and the fourth unit.
    EXPECT_EQ(format_size(536870912), "512 " + words[2]) << code;
    EXPECT_EQ(format_size(1610612736), "1" + sep + "5 " + words[3]) << code;
  }
}

// The keys every language must hold.
const std::set<std::string> kKeys = {
    "num.decimal",
    "num.digits",
    "unit.bytes",
    "unit.mbps",
    "err.network",
    "err.disk",
    "err.status",
    "err.badRange",
    "err.changed",
    "err.shortRead",
    "err.shortStream",
    "net.refused",
    "net.hostNotFound",
    "net.timeout",
    "net.tls",
    "net.tlsUntrusted",
    "net.tlsExpired",
    "net.tlsWrongName",
    "net.why",
    "net.peer",
    "net.reset",
    "net.proxyNotFound",
    "net.proxyRefused",
    "net.proxyUnreachable",
    "net.proxyTunnel",
    "net.proxyAuth",
    "net.proxyTarget",
    "net.proxyFailed",
    "net.proxySettings",
    "net.tlsNotTls",
    "net.tlsRefused",
    "net.tlsVersion",
    "media.encrypted",
    "media.live",
    "media.noVariant",
    "media.separateAudio",
    "media.emptyPlaylist",
    "media.nestedMaster",
    "media.mux",
    "media.mp4Unsupported",
    "media.notHls",
    "media.badUri",
    "media.tooLong",
    "yt.install",
    "yt.checksum",
    "yt.timeout",
    "yt.playlist",
    "yt.unreadable",
    "yt.noVideo",
    "yt.notPlaylist",
    "yt.emptyPlaylist",
    "q.single",
    "q.best",
    "q.lightest",
    "q.middle",
    "q.audio",
    "q.video",
    "q.split",
    "q.hls",
    "q.hlsLower",
    "q.minutes",
    "q.file",
    "q.soundOnly",
    "q.singleFile",
    "folder.compressed",
    "folder.documents",
    "folder.music",
    "folder.programs",
    "folder.video",
    "folder.images",
    "tray.show",
    "tray.add",
    "tray.startQueue",
    "tray.stopQueue",
    "tray.stopAll",
    "tray.quit",
    "notify.completed",
    "notify.failed",
    "notify.threat",
    "app.file",
    "app.downloadNotFound",
    "app.fileGone",
    "app.noVideoSelected",
    "app.proxyError",
    "app.saveFailed",
    "app.foldersFailed",
    "app.autostartFailed",
    "app.shutdownMessage",
    "app.shutdownExit",
    "app.shutdownSignal",
    "app.pickFolder",
    "url.invalid",
    "url.scheme",
    "url.invalidScheme",
    "dir.notAbsolute",
    "dir.inaccessible",
    "dir.notUtf8",
    "dir.notFound",
    "av.removed",
    "av.moved",
    "av.noDefender",
    "av.timeout",
    "av.failed",
    "av.clean",
    "av.threatDefender",
    "av.threatOther",
    "av.defenderFailed",
    "av.interrupted",
    "av.interruptedClose",
    "av.running",
    "mgr.pageAnalysis",
    "mgr.workDir",
    "mgr.pageNotAnalyzed",
    "mgr.noAudio",
    "mgr.noQuality",
    "mgr.moveFailed",
    "mgr.stopBeforeRename",
    "mgr.exists",
    "mgr.renameFailed",
    "basket.notFound",
    "basket.full",
    "basket.nameTooLong",
    "basket.patternTooLong",
    "basket.tooLarge",
    "basket.badQuality",
    "basket.emptyPattern",
    "ext.folderMissing",
    "ext.unknownBrowser",
    "ext.notInstalled",
    "ipc.noVideo",
    "ipc.basketEmpty",
    "ipc.sendFailed",
    "ipc.noValidUrl",
    "ipc.tooManyItems",
    "ipc.badRequest",
    "ipc.basketFolder",
    "ipc.unsupportedUrl",
    "ipc.folderRefused",
    "ipc.hiddenFolder",
    "ipc.controlCharacter",
    "ipc.noLink",
    "ipc.badMessage",
    "ipc.registryFailed",
    "proxy.client",
    "proxy.badAddress",
    "proxy.badUser",
    "proxy.badPassword",
    "proxy.error",
    "proxy.direct",
    "proxy.windows",
    "proxy.manual",
    "proxy.directNoWindows",
    "proxy.authRefused",
    "proxy.failedVia",
    "proxy.noResponse",
    "proxy.authNeeded",
    "proxy.ok",
    "proxy.unreadable",
    "proxy.unreadableRetype",
    "proxy.unreadableSession",
    "upd.downloadFailed",
    "upd.installFailed",
    "upd.why.damaged",
    "upd.why.arguments",
    "upd.why.read",
    "upd.why.notYours",
    "upd.why.write",
    "upd.why.replace",
    "upd.why.start",
    "upd.notifyTitle",
    "upd.notifyBody",
    "upd.offline",
    "upd.nonePending",
};

// Collects the {name} marks of a text for comparison between languages. A multiset ignores order,
// which a translation may change, but counts repeats, so a placeholder used twice in French must
// be used twice elsewhere.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex pattern(R"(\{[A-Za-z0-9_]*\})");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// Reads in binary mode so line endings are not converted and the comparison with the embedded copy
// is byte for byte. A file that cannot be opened gives an empty string, which is why the caller
// checks that it exists first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A message keeps its key and values and is rendered in the language current at the
// time: nested messages in that language too, numbers in its digits, outside texts as
// they are.
TEST(I18nMessage, RendersInTheLanguageOfTheMoment) {
  Message status{"err.status", {}};
  status.number("code", 403);
  Message nested{"err.network", {}};
  // The inner message is stored with its key, not as finished text, so rendering the outer one in
  // German translates both.
  nested.message("e", Message{"net.refused", {}});
  Message outside{"err.disk", {}};
  // This value looks like a placeholder, a number and a printf format at once. It must come
  // through unchanged, even in Arabic, where number() values change digits.
  outside.text("e", "{code} 0123 %f");
  struct Case {
    const char* language;
    std::string status, nested, outside;
  };
  // Where the wording is not fixed here, the expected text is the translation with its placeholder
  // cut out: 6 is the length of "{code}" and 3 that of "{e}". A text without the placeholder makes
  // find return npos, and replace then throws. Urdu keeps Latin digits while Persian does not. An
  // empty nested or outside means that check is skipped.
  for (const Case& c : std::vector<Case>{
           {"en", "the server responded 403", "network: the server refused the connection", "disk: {code} 0123 %f"},
           {"de", "der Server antwortete mit 403", "Netzwerk: der Server hat die Verbindung abgelehnt", "Datenträger: {code} 0123 %f"},
           {"ar", "ردّ الخادم بالرمز ٤٠٣", "الشبكة: رفض الخادم الاتصال", translate("ar", "err.disk").replace(translate("ar", "err.disk").find("{e}"), 3, "{code} 0123 %f")},
           {"fa", translate("fa", "err.status").replace(translate("fa", "err.status").find("{code}"), 6, "۴۰۳"), "", ""},
           {"ur", translate("ur", "err.status").replace(translate("ur", "err.status").find("{code}"), 6, "403"), "", ""},
       }) {
    SCOPED_TRACE(c.language);
    set_language(c.language);
    EXPECT_EQ(render(status), c.status);
    if (!c.nested.empty()) {
      EXPECT_EQ(render(nested), c.nested);
    }
    if (!c.outside.empty()) {
      EXPECT_EQ(render(outside), c.outside);
    }
  }
  set_language("en");
  // A literal has no key and its braces are not filled. A default Message renders as nothing.
  EXPECT_EQ(render(Message::literal("as it is {e}")), "as it is {e}");
  EXPECT_EQ(render(Message{}), "");
}

// First checks each file against its embedded copy and the key list while gathering the texts,
// then compares the gathered languages with French and English. The second part relies on the
// first having filled texts for every language.
TEST(I18nCatalogueFiles, EveryFileIsEmbeddedAndHoldsTheSameKeysAndPlaceholders) {
  // Adding or removing a key means changing the list and this count together, as well as each
  // language file.
  ASSERT_EQ(kKeys.size(), 173U);
  const auto sources = detail::embedded_sources();
  // The loop uses one index for both lists, so they must have the same length and, as the code
  // comparison below checks, the same order.
  ASSERT_EQ(sources.size(), kLanguages.size());
  const std::filesystem::path dir = std::filesystem::path(ONDRIX_SOURCE_DIR) / "engine" / "locales";

  std::map<std::string, std::map<std::string, std::string>> texts;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string code(kLanguages[i]);
    SCOPED_TRACE(code);
    EXPECT_EQ(sources[i].code, code);
    const std::filesystem::path file = dir / (code + ".json");
    ASSERT_TRUE(std::filesystem::exists(file));
    // Fails when a JSON file was edited and the program still holds the previous text.
    EXPECT_EQ(read_file(file), sources[i].json) << "embedded copy differs from " << file;

    auto parsed = json::parse_strict(sources[i].json);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : parsed->items()) {
      // The type is checked before the value is read as a string, and a wrong one ends the test.
      ASSERT_TRUE(value.is_string()) << key;
      const std::string text = value.get<std::string>();
      EXPECT_FALSE(text.empty()) << key;
      keys.insert(key);
      texts[code][key] = text;
    }
    // Comparing whole sets finds both a key that is missing and one that is not in the list.
    EXPECT_EQ(keys, kKeys);
  }
  // texts is keyed by code, so a code listed twice would lower this count. A new language changes
  // the number here and in the next test.
  ASSERT_EQ(texts.size(), 24U);

  const auto& french = texts.at("fr");
  const auto& english = texts.at("en");
  for (const auto& [code, messages] : texts) {
    SCOPED_TRACE(code);
    // Counted for English too, where every text matches itself, which is why the limit below
    // leaves English out.
    int same_as_english = 0;
    for (const auto& [key, text] : messages) {
      EXPECT_EQ(placeholders(text), placeholders(french.at(key))) << key << ": " << text;
      // The scanner of this build is ClamAV: no text names another one.
      EXPECT_EQ(text.find("Defender"), std::string::npos) << key << ": " << text;
      if (text == english.at(key)) ++same_as_english;
    }
    // The keys keep their names, but their texts must name the scanner. The check above only
    // forbids the other name and would accept a text that names none.
    for (const char* key : {"av.noDefender", "av.threatDefender", "av.defenderFailed"}) {
      EXPECT_NE(messages.at(key).find("ClamAV"), std::string::npos) << key;
    }
    // The product name stays as it is wherever French writes it.
    for (const auto& [key, text] : french) {
      if (text.find("Ondrix") != std::string::npos) {
        EXPECT_NE(messages.at(key).find("Ondrix"), std::string::npos) << key;
      }
    }
    // A language with digits of its own writes its sentences' numbers in them; Latin
    // digits stay only inside Latin names ("MP4", "UTF-8") and placeholders.
    if (messages.at("num.digits") != "0123456789") {
      for (const auto& [key, text] : messages) {
        // This entry is the list of digits itself, not a sentence.
        if (key == "num.digits") continue;
        for (std::size_t i = 0; i < text.size(); ++i) {
          // Jumps to the closing brace so that digits in a placeholder name do not count. A brace
          // that is never closed gives npos, and the next line ends the scan.
          if (text[i] == '{') i = text.find('}', i);
          if (i == std::string::npos) break;
          // The cast is needed because bytes of UTF-8 text can be negative as char, and isdigit is
          // undefined for those.
          if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
          std::size_t before = i;
          // Walks back over digits and hyphens to what stands before the number. For "MP4" that is
          // 'P', and for "UTF-8" the hyphen is passed and 'F' is found, so both are Latin names. A
          // number after a space, or at the start of the text, has no letter before it and fails.
          while (before > 0 && (std::isdigit(static_cast<unsigned char>(text[before - 1])) || text[before - 1] == '-'))
            --before;
          const bool in_latin_name = before > 0 && std::isalpha(static_cast<unsigned char>(text[before - 1]));
          EXPECT_TRUE(in_latin_name) << key << ": Latin digits in " << text;
          while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
        }
      }
    }
    // A language left as a copy of English is a translation not done; a few texts
    // ("{n} min", "Proxy: {e}") may rightly read the same.
    if (code != "en") {
      EXPECT_LT(same_as_english, 20) << "texts identical to English";
    }
  }
}

// Parses each embedded source again and looks up every entry through translate. The sizes must
// match as well: the loop alone would miss an extra key, and a lost key whose French text is the
// same would be hidden by the fallback.
TEST(I18nCatalogueFiles, LoadedCatalogueMatchesTheFiles) {
  const Catalogue& catalogue = load_catalogue();
  ASSERT_EQ(catalogue.size(), 24U);
  for (const detail::Source& source : detail::embedded_sources()) {
    const json::Value object = json::Value::parse(source.json);
    const Messages& messages = catalogue.at(std::string(source.code));
    EXPECT_EQ(messages.size(), object.size());
    for (const auto& [key, value] : object.items()) {
      EXPECT_EQ(translate(source.code, key), value.get<std::string>()) << source.code << " " << key;
    }
  }
}

// Each input breaks the rule in its own way: not JSON, not an object, a value that is not a
// string, a repeated key, text after the end or invalid UTF-8. A repeated key is refused, not
// settled by keeping one of the two.
TEST(I18nCatalogueParse, RefusesObjectsThatAreNotFlatObjectsOfStrings) {
  const std::string_view bad_inputs[] = {
      "",
      "not json",
      "[\"a\"]",
      "\"text\"",
      R"({"a": {"b": "c"}})",
      R"({"a": 1})",
      R"({"a": null})",
      R"({"a": ["x"]})",
      R"({"a": "x", "a": "y"})",
      R"({"a": "x"} trailing)",
      "{\"a\": \"\xC3\x28\"}",  // invalid UTF-8
  };
  for (std::string_view input : bad_inputs) {
    SCOPED_TRACE(std::string(input));
    // A valid source comes first, so the error must name the second one, and one bad language is
    // enough to refuse the whole catalogue.
    const detail::Source sources[] = {{"fr", R"({"a": "b"})"}, {"xx", input}};
    auto result = detail::parse_catalogue(sources);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 can match only at the start, so this tests the prefix. The next check
    // requires some detail after it.
    EXPECT_EQ(result.error().rfind("locales/xx.json : ", 0), 0U) << result.error();
    EXPECT_GT(result.error().size(), std::string_view("locales/xx.json : ").size());
  }
  // An empty text and an empty object are valid to the parser. That the real files hold every key
  // with a non-empty text is checked by the file test above.
  const detail::Source good[] = {{"fr", R"({"a": "b", "c": ""})"}, {"en", "{}"}};
  auto result = detail::parse_catalogue(good);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->at("fr").at("a"), "b");
  EXPECT_EQ(result->at("fr").at("c"), "");
  EXPECT_TRUE(result->at("en").empty());
}

// parse_catalogue returns the error to its caller, whereas build_catalogue ends the process. The
// message must reach stderr with the name of the faulty file.
TEST(I18nCatalogueParseDeathTest, MalformedObjectIsFatalWithItsMessage) {
  const detail::Source sources[] = {{"fr", R"({"a": "b"})"}, {"de", R"({"a": 3})"}};
  EXPECT_DEATH(detail::build_catalogue(sources), R"(locales/de\.json : .+)");
}

// Runs in a fresh process (the threadsafe death-test style re-executes the binary) so the
// catalogue is not yet loaded when the threads start.
TEST(I18nConcurrencyDeathTest, ConcurrentFirstUseLoadsTheCatalogueOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child process, so each reports through an exit code of its own from 10
  // to 15, which tells which step failed. The count must be 0 before anything is translated, and 1
  // both after the threads and after the later lookups.
  EXPECT_EXIT(
      {
        if (detail::catalogue_builds() != 0) std::_Exit(10);
        if (current_language() != "fr") std::_Exit(11);
        constexpr int kThreads = 16;
        std::latch start(kThreads);
        std::vector<std::string> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // The latch holds the threads until all 16 have arrived, so their first lookups fall as
          // close together as possible. i is captured by value because the loop goes on changing
          // it. Each thread writes its own element of a vector sized beforehand, so no lock is
          // needed.
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[static_cast<std::size_t>(i)] = translate(i % 2 ? "en" : "de", "err.changed");
          });
        }
        for (auto& t : threads) t.join();
        if (detail::catalogue_builds() != 1) std::_Exit(12);
        for (int i = 0; i < kThreads; ++i) {
          // Repeats the lookup after the join, when loading is over, and compares it with what the
          // thread saw. Getting the key back would mean that no text was found, even if both
          // agree.
          const std::string want = translate(i % 2 ? "en" : "de", "err.changed");
          if (want == "err.changed" || seen[static_cast<std::size_t>(i)] != want) std::_Exit(13);
        }
        if (translate("en", "err.changed") != "the file changed on the server") std::_Exit(14);
        std::_Exit(detail::catalogue_builds() == 1 ? 0 : 15);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(I18n, LanguageChangesWhileOtherThreadsTranslate) {
  // Builds the expected text from translate, which does not depend on the current language, so
  // both results are known before any thread starts.
  auto filled = [](std::string_view code) {
    std::string text = translate(code, "err.disk");
    text.replace(text.find("{e}"), 3, "x");
    return text;
  };
  const std::string english = filled("en"), german = filled("de");
  // If the two texts were equal, the readers' check could not tell one language from the other.
  ASSERT_NE(english, german);
  set_language("en");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string code = current_language();
        if (code != "en" && code != "de") ++bad;
        // The language may change between the two calls, so the text is not compared with the code
        // just read. It must still be entirely one of the two texts, never a mixture or a French
        // fallback.
        const std::string text = translate_args("err.disk", {{"e", "x"}});
        if (text != english && text != german) ++bad;
      }
    });
  }
  // Even steps set German and odd ones English, so the last of the 2000 leaves English.
  for (int i = 0; i < 2000; ++i) set_language(i % 2 ? "en" : "de");
  // The readers loop until they see this, so it must come before the joins. After them no thread
  // is left reading the language when TearDown sets it back.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ondrix::i18n
