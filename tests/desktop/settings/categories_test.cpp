/*
 * Checks how a file name or address leads to a download folder. The extension is taken from the
 * name, looked up in the category table for a translation key, and that key becomes a folder name
 * under the base folder. If a folder for the category already exists under the name of some
 * language it is used, otherwise the current language supplies the name. The interface language is
 * state shared by the whole program, so tests that depend on it set it through ScopedLanguage, and
 * those that touch the disk work in a Sandbox.
 */
#include "apps/desktop/settings/categories.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/i18n.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::settings {
namespace {

namespace fs = std::filesystem;

// Sets the interface language for one test and puts the previous one back.
class ScopedLanguage {
 public:
  // The previous language is stored in the initializer list, which runs before the body changes
  // it.
  explicit ScopedLanguage(std::string_view code) : previous_(i18n::current_language()) {
    i18n::set_language(code);
  }
  ~ScopedLanguage() { i18n::set_language(previous_); }
  // A copy would put the language back a second time, possibly over one set in the meantime.
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

 private:
  // A string of its own, so the code stays valid after the current language has changed.
  std::string previous_;
};

TEST(Categories, FileExtensionOfNamesPathsAndAddresses) {
  // The query or fragment is cut first, then everything up to the last slash or backslash, and the
  // extension is what follows the last dot. A dot in first place does not count: .bashrc has none,
  // but in ..hidden the last dot is the second character, so the result is hidden. For
  // a.b/download?name=movie.mkv the cut leaves download, which has no dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.test/dl/Setup.EXE?version=2.1&x=y.zip", "exe"},
      {"https://example.test/file.tar.gz#part.two", "gz"},
      {"https://example.test/a.b/download?name=movie.mkv", ""},
      {"/home/u/my.folder/README", ""},
      {"C:\\Users\\u\\my.folder\\Song.MP3", "mp3"},
      {"mixed/dir\\name.Ogg", "ogg"},
      {".bashrc", ""},
      {"dir/.hidden", ""},
      {"..hidden", "hidden"},
      {"archive.tar.gz", "gz"},
      {"report.", ""},
      {".", ""},
      {"", ""},
      {"no_extension", ""},
      {"photo.JPEG", "jpeg"},
      {"clip.MÖV", "mÖv"},  // only ASCII letters are lowered
      {"https://example.test/", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(Categories, CategoryOfATableOfNames) {
  // The result is a translation key, not a folder name, so it does not depend on the language. A
  // name without an extension and an extension that is in no row, such as html, both give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"clip.TS", "folder.video"},
      {"song.m4a", "folder.music"},
      {"disc.iso", "folder.compressed"},
      {"logo.svg", "folder.images"},
      {"page.html", std::nullopt},
      {"backup.tar.gz", "folder.compressed"},
      {"Setup.Exe", "folder.programs"},
      {"notes.TXT", "folder.documents"},
      {"https://cdn.test/v/movie.webm?sig=abc.exe", "folder.video"},
      {"README", std::nullopt},
      {"trailing.", std::nullopt},
      {".zip", std::nullopt},
      {"a.z", "folder.compressed"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(category_of(name), key) << name;
}

TEST(Categories, TableRowsDoNotShareExtensionsAndEveryLanguageNamesThem) {
  // Collects the words of all rows, so an extension repeated in another row or within its own is
  // caught.
  std::set<std::string> seen;
  for (const Category& c : kCategories) {
    std::string_view list = c.extensions;
    while (!list.empty()) {
      std::size_t space = list.find(' ');
      // For the last word find returns npos, and substr then takes all that is left.
      std::string word(list.substr(0, space));
      EXPECT_TRUE(seen.insert(word).second) << word << " occurs in two rows";
      // Looks the word up again through the public function, which must lead back to the row it
      // came from.
      EXPECT_EQ(category_of("x." + word), c.key) << word;
      // The npos test has to come first: npos + 1 wraps to 0, so the list would never get shorter
      // and the loop would not end.
      list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
    for (std::string_view code : i18n::kLanguages) {
      const std::string name = i18n::translate(code, c.key);
      EXPECT_FALSE(name.empty()) << code << " " << c.key;
      // A name equal to its key is taken as a missing entry in the catalogue.
      EXPECT_NE(name, c.key) << code << " lacks a folder name for " << c.key;
      // The name becomes one path component, and a slash would turn it into two nested folders.
      EXPECT_EQ(name.find('/'), std::string::npos) << code << " " << c.key;
    }
  }
  EXPECT_EQ(i18n::translate("fr", "folder.compressed"), "Compressés");
  EXPECT_EQ(i18n::translate("fr", "folder.video"), "Vidéo");
  EXPECT_EQ(i18n::translate("en", "folder.programs"), "Programs");
}

TEST(Categories, ExtensionListedComparesExactWords) {
  struct Case {
    std::string list, name;
    bool listed;
  };
  // The extension of the name is lowered but the list is not, so ZIP in the list does not match
  // archive.ZIP or archive.zip. Words are split at spaces alone: zip,rar is one word and matches
  // neither. Since the extension of a.tar.gz is gz, a listed tar.gz can't match it. A name without
  // an extension is not listed, even in an empty list.
  const std::vector<Case> cases = {
      {"zip rar", "archive.ZIP", true},
      {"zip rar", "https://h.test/a.rar?x=1", true},
      {"ZIP rar", "archive.zip", false},
      {"zip rar", "README", false},
      {"", "README", false},
      {"zip rar", "archive.zi", false},
      {"zip rar", "archive.ziprar", false},
      {"zip  rar", "a.rar", true},
      {"zip,rar", "a.rar", false},
      {"gz", "a.tar.gz", true},
      {"tar.gz", "a.tar.gz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(extension_listed(c.list, c.name), c.listed) << c.list << " / " << c.name;
}

TEST(Categories, TargetDirUsesTheTrimmedBaseAndCategoryOnlyWhenOn) {
  testing::Sandbox box("ondrix-categories");
  // Fixes the folder names the table expects, Music and Video.
  ScopedLanguage en("en");
  const fs::path fallback = box / "Downloads";
  struct Case {
    std::string download_dir;
    bool category_folders;
    std::string file;
    fs::path expected;
  };
  // Blank text of any kind, the wide space U+3000 included, counts as no folder and gives the
  // fallback. Blanks around a real path are cut off. With categories on, a file that belongs to
  // none, such as page.html, goes straight into the base.
  const std::vector<Case> cases = {
      {"", false, "a.mp3", fallback},
      {"   \t", false, "a.mp3", fallback},
      {"\u3000", true, "a.mp3", fallback / "Music"},
      {"  " + (box / "mine").string() + " \n", false, "a.mp3", box / "mine"},
      {(box / "mine").string(), true, "a.mp3", box / "mine" / "Music"},
      {(box / "mine").string(), true, "page.html", box / "mine"},
      {(box / "mine").string(), true, "README", box / "mine"},
      {"", true, "film.MKV", fallback / "Video"},
      {"", false, "film.MKV", fallback},
  };
  for (const Case& c : cases) {
    Settings s;
    s.download_dir = c.download_dir;
    s.category_folders = c.category_folders;
    EXPECT_EQ(target_dir(s, fallback, c.file), c.expected) << "'" << c.download_dir << "' " << c.file;
  }
  // Working out the target must leave the disk alone, even after several rows that lead to the
  // fallback.
  EXPECT_FALSE(fs::exists(fallback)) << "nothing is created";
}

TEST(Categories, TargetFolderPerLanguageWhenNoneExists) {
  testing::Sandbox box("ondrix-categories");
  Settings s;
  s.category_folders = true;
  // One sandbox serves all languages because target_dir creates nothing. If it did, the folder
  // made for the first language would be found for the next ones.
  for (std::string_view code : i18n::kLanguages) {
    ScopedLanguage lang(code);
    EXPECT_EQ(target_dir(s, box.path(), "song.mp3"), box / i18n::translate(code, "folder.music")) << code;
    EXPECT_EQ(target_dir(s, box.path(), "tool.exe"), box / i18n::translate(code, "folder.programs")) << code;
  }
  ScopedLanguage fr("fr");
  EXPECT_EQ(target_dir(s, box.path(), "song.mp3"), box / "Musique");
  // Takes the key directly, without a file name or settings.
  EXPECT_EQ(category_dir(box.path(), "folder.compressed"), box / "Compressés");
}

TEST(Categories, ExistingCategoryFoldersOfAnyLanguageAreFoundFirst) {
  // The German and Italian names of the cases below, as the catalogue holds them.
  ASSERT_EQ(i18n::translate("de", "folder.music"), "Musik");
  // The table below writes these names out. If the catalogue changes, the test stops here and not
  // in rows that look like a wrong search order.
  ASSERT_EQ(i18n::translate("it", "folder.music"), "Musica");
  struct Case {
    const char* name;
    std::string language;
    std::vector<std::string> dirs;   // created under the base
    std::vector<std::string> files;  // plain files under the base
    std::string expected;
  };
  // The current language is tried first, then the others in catalogue order. With German set and
  // Musica and Music on disk, Musik and Musique are missing, so the English Music is found before
  // the Italian Musica is tried. If nothing is found the current name is returned, even where a
  // plain file has it.
  const std::vector<Case> cases = {
      {"current language's folder", "en", {"Music"}, {}, "Music"},
      {"another language's folder", "en", {"Musique"}, {}, "Musique"},
      {"current wins over another", "en", {"Musique", "Music"}, {}, "Music"},
      {"French is tried first of the others", "fr", {"Music"}, {}, "Music"},
      {"a file is not a folder", "en", {"Musique"}, {"Music"}, "Musique"},
      {"only a file: the current name", "fr", {}, {"Musique"}, "Musique"},
      {"none: the current name", "en", {}, {}, "Music"},
      // The other languages are tried in catalogue order: French first, then English ...
      {"French before English for a third language", "de", {"Music", "Musique"}, {}, "Musique"},
      {"English before Italian", "de", {"Musica", "Music"}, {}, "Music"},
      {"only French under a German interface", "de", {"Musique"}, {}, "Musique"},
      {"German wins over French", "de", {"Musique", "Musik"}, {}, "Musik"},
      {"none: the German name", "de", {}, {}, "Musik"},
  };
  for (const Case& c : cases) {
    // A new base for each row, so folders made by an earlier row can't be found by a later one.
    testing::Sandbox box("ondrix-categories");
    for (const auto& d : c.dirs) box.make_dir(d);
    for (const auto& f : c.files) box.write_file(f, "x");
    ScopedLanguage lang(c.language);
    EXPECT_EQ(category_dir(box.path(), "folder.music"), box / c.expected) << c.name;
  }
}

TEST(Categories, ExistingDirFollowsLinksToFolders) {
  testing::Sandbox box("ondrix-categories");
  box.make_dir("elsewhere/real");
  fs::create_directory_symlink(box / "elsewhere" / "real", box / "Musique");
  // A link whose target does not exist. It must not count as a folder.
  fs::create_symlink(box / "nowhere", box / "Music");
  // existing_dir looks for the name of the one language it is given, so the same base gives a
  // folder for fr and none for en.
  EXPECT_EQ(existing_dir(box.path(), "folder.music", "fr"), box / "Musique");
  EXPECT_EQ(existing_dir(box.path(), "folder.music", "en"), std::nullopt);
  // A missing base folder gives no result instead of an exception.
  EXPECT_EQ(existing_dir(box / "missing", "folder.music", "fr"), std::nullopt);

  // A link to a file does not count either.
  box.write_file("elsewhere/file", "x");
  fs::create_symlink(box / "elsewhere" / "file", box / "Vidéo");
  EXPECT_EQ(existing_dir(box.path(), "folder.video", "fr"), std::nullopt);

  // An unknown language reads the French name, as the catalogue does.
  EXPECT_EQ(existing_dir(box.path(), "folder.music", "xx"), box / "Musique");
}

}  // namespace
}  // namespace ondrix::settings
