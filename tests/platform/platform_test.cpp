/*
 * Drives the folder, language and user-name lookups through environment variables, one table row
 * or block at a time, and compares each answer with a written-out expectation. ScopedEnv holds the
 * variables of a row while its lookups run, so those lookups have to read the environment on every
 * call rather than remember an earlier answer. Tests that touch the disk work under a Sandbox
 * folder. The downloads lookup runs in child processes instead, and each child executes the test
 * body again from the top until it reaches its own death test, so the setup there must be
 * repeatable.
 */
#include "platform/platform.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::platform {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// The fatal assertion returns from this helper only; the calling test carries on without the file.
void write_text(const fs::path& file, const std::string& content) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr) << file;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Gives 0 when the path cannot be read, so a missing folder fails a comparison with 0700 or 0755
// instead of matching by accident.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file-type bits: a directory whose st_mode is 040700 compares as plain 0700.
  return st.st_mode & 07777;
}

TEST(PlatformFolders, XdgVariablesCountOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> config_home, data_home;
    std::string roaming, local;
  };
  // An empty or relative value counts the same as an unset one: "relative/cfg" is ignored and the
  // answer comes from HOME, giving /home/u/.config/ondrix.
  const std::vector<Case> cases = {
      {"/cfg", "/data", "/cfg/ondrix", "/data/ondrix"},
      {std::nullopt, std::nullopt, "/home/u/.config/ondrix", "/home/u/.local/share/ondrix"},
      {"", "", "/home/u/.config/ondrix", "/home/u/.local/share/ondrix"},
      {"relative/cfg", "./data", "/home/u/.config/ondrix", "/home/u/.local/share/ondrix"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", c.config_home}, {"XDG_DATA_HOME", c.data_home}});
    EXPECT_EQ(roaming_dir(), fs::path(c.roaming)) << c.config_home.value_or("(unset)");
    EXPECT_EQ(local_dir(), fs::path(c.local)) << c.data_home.value_or("(unset)");
  }
}

TEST(PlatformFolders, HomeAndTempFallBackWhenTheVariablesAreNotAbsolute) {
  // The entry points into storage that a later getpwuid call may overwrite, so the home path is
  // copied out before any lookup under test runs.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path account_home = entry->pw_dir;
  // Three rows expect this path as the fallback, which means something only if the account's own
  // home is absolute.
  ASSERT_TRUE(account_home.is_absolute());
  struct Case {
    std::optional<std::string> home, tmpdir;
    fs::path expected_home, expected_temp;
  };
  const std::vector<Case> cases = {
      {"/home/u", "/var/tmp/x", "/home/u", "/var/tmp/x"},
      {std::nullopt, std::nullopt, account_home, "/tmp"},
      {"", "", account_home, "/tmp"},
      {"relative/home", "relative/tmp", account_home, "/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"HOME", c.home}, {"TMPDIR", c.tmpdir}});
    EXPECT_EQ(home_dir(), c.expected_home) << c.home.value_or("(unset)");
    EXPECT_EQ(temp_dir(), c.expected_temp) << c.tmpdir.value_or("(unset)");
    // The XDG defaults hang off the same home.
    ScopedEnv xdg({{"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(roaming_dir(), c.expected_home / ".config" / "ondrix");
  }
}

TEST(PlatformFolders, EnsureRoamingDirCreatesPrivateFoldersAndKeepsExistingOnes) {
  testing::Sandbox box("ondrix-platform");
  {
    ScopedEnv env({{"XDG_CONFIG_HOME", (box / "cfg").string()}});
    auto made = ensure_roaming_dir();
    // Stops here on failure, because the next check dereferences the result.
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, box / "cfg" / "ondrix");
    EXPECT_TRUE(fs::is_directory(box / "cfg" / "ondrix"));
    // An exact match: a folder made with default permissions under a umask of 022 would show 0755
    // and fail.
    EXPECT_EQ(mode_of(box / "cfg" / "ondrix"), 0700u);
    EXPECT_EQ(mode_of(box / "cfg"), 0700u);  // missing parents too
    // A second call finds it and succeeds.
    EXPECT_TRUE(ensure_roaming_dir());
  }
  {
    // An existing folder is used as it is, permissions untouched.
    fs::create_directories(box / "shared" / "ondrix");
    ::chmod((box / "shared" / "ondrix").c_str(), 0755);
    ScopedEnv env({{"XDG_CONFIG_HOME", (box / "shared").string()}});
    ASSERT_TRUE(ensure_roaming_dir());
    // 0755 differs from the 0700 a newly made folder gets, so tightening an existing folder would
    // show up here.
    EXPECT_EQ(mode_of(box / "shared" / "ondrix"), 0755u);
  }
  {
    // A file where the folder should be is an error naming the path.
    box.write_file("blocked/ondrix", "not a folder");
    ScopedEnv env({{"XDG_CONFIG_HOME", (box / "blocked").string()}});
    auto made = ensure_roaming_dir();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().path, box / "blocked" / "ondrix");
    EXPECT_EQ(made.error().text(),
              "cannot create " + (box / "blocked" / "ondrix").string() + ": Not a directory (os error 20)");
  }
  {
    // Here the obstacle is a plain file higher up the path, two levels above the requested folder,
    // so the parents cannot be created either.
    box.write_file("file", "x");
    auto made = ensure_private_dir(box / "file" / "sub" / "deeper");
    EXPECT_FALSE(made);
  }
}

// GLib reads its user-dirs file once per process, so each case runs in a fresh process
// (a death test in the "threadsafe" style re-executes the test binary).
void expect_downloads_dir_in_child(const std::map<std::string, std::optional<std::string>>& vars,
                                   const fs::path& expected) {
  // Has to be set before EXPECT_EXIT runs, since the style is read at that point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 only when the path matches. The empty pattern
  // accepts whatever it prints, and the printed path appears in the failure message. Variable
  // changes stay in the child, and variables missing from the map keep the values inherited from
  // the parent.
  EXPECT_EXIT(
      {
        for (const auto& [name, value] : vars) {
          if (value) ::setenv(name.c_str(), value->c_str(), 1);
          else ::unsetenv(name.c_str());
        }
        fs::path got = downloads_dir();
        std::fprintf(stderr, "downloads_dir() = %s\n", got.c_str());
        std::_Exit(got == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "expected " << expected;
}

TEST(PlatformFolders, DownloadsDirIsTheConfiguredFolderElseHomeDownloads) {
  // The re-executed child must see the parent's folder, not make (and leak) its own.
  const char* kBoxVar = "ONDRIX_PLATFORM_TEST_BOX";
  // Filled only in the parent. A re-executed child leaves it empty, so it neither creates a second
  // folder nor removes the shared one.
  std::optional<testing::Sandbox> owned;
  fs::path root;
  if (const char* inherited = std::getenv(kBoxVar)) {
    root = inherited;
  } else {
    owned.emplace("ondrix-platform");
    root = owned->path();
  }
  // Must be in the environment before the first death test, because children inherit it when they
  // start.
  ScopedEnv share({{kBoxVar, root.string()}});

  const fs::path home = root / "home";
  // Succeeds when the folder is already there, which is the case in every child.
  fs::create_directories(home);
  fs::create_directories(root / "cfg");
  fs::create_directories(root / "nodl");
  write_text(root / "cfg" / "user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
  // A valid file that has no download entry, so the lookup finds a configuration but no answer in
  // it.
  write_text(root / "nodl" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");

  // Configured by the desktop: used even before the folder exists.
  expect_downloads_dir_in_child(
      {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (root / "cfg").string()}}, home / "Telechargements");
  // Not configured and no ~/Downloads: still ~/Downloads, never the temporary folder
  // (emptied at the next boot); asking does not create it.
  expect_downloads_dir_in_child({{"HOME", home.string()},
                                 {"XDG_CONFIG_HOME", (root / "nodl").string()},
                                 {"TMPDIR", (root / "tmp").string()}},
                                home / "Downloads");
  EXPECT_FALSE(fs::exists(home / "Downloads"));
  // Not configured, ~/Downloads present.
  fs::create_directories(home / "Downloads");
  expect_downloads_dir_in_child(
      {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (root / "nodl").string()}}, home / "Downloads");
}

TEST(PlatformIdentity, PreferredLanguagesFollowLanguageThenTheMessagesLocale) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
  };
  const std::optional<std::string> unset;
  // In the first row the encoding and modifier are cut off, so en_US.UTF-8 becomes en_US and
  // de@euro becomes de, and the locale's ja_JP goes last. In the second, the empty LC_ALL is
  // passed over and LC_MESSAGES wins before LANG is looked at. Empty entries, C and POSIX add
  // nothing to the list.
  const std::vector<Case> cases = {
      {"fr_CA:en_US.UTF-8:de@euro", unset, unset, "ja_JP.UTF-8", {"fr_CA", "en_US", "de", "ja_JP"}},
      {unset, "", "pt_BR.UTF-8", "de_DE", {"pt_BR"}},
      {unset, "sr_RS.UTF-8@latin", "pt_BR", "de_DE", {"sr_RS"}},
      // The first locale variable that is set decides, C included.
      {unset, "C.UTF-8", unset, "de_DE", {}},
      {"::", unset, unset, "POSIX", {}},
      {"C:nl", unset, unset, unset, {"nl"}},
      {unset, unset, unset, unset, {}},
      // A name that is not UTF-8 ends the list; the locale variables are not reached.
      {"nl:\xff\xfe:de", unset, unset, "ja", {"nl"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}});
    EXPECT_EQ(preferred_languages(), c.expected)
        << "LANGUAGE=" << c.language.value_or("-") << " LC_ALL=" << c.lc_all.value_or("-")
        << " LC_MESSAGES=" << c.lc_messages.value_or("-") << " LANG=" << c.lang.value_or("-");
  }
}

TEST(PlatformIdentity, UserNameFromUserThenLogname) {
  struct Case {
    std::optional<std::string> user, logname;
    std::string expected;
  };
  // An empty USER falls through to LOGNAME just like an unset one, and with neither set the answer
  // is an empty string, not a name from the account database.
  const std::vector<Case> cases = {
      {"alice", "bob", "alice"},
      {std::nullopt, "bob", "bob"},
      {"", "bob", "bob"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"USER", c.user}, {"LOGNAME", c.logname}});
    EXPECT_EQ(user_name(), c.expected);
  }
}

}  // namespace
}  // namespace ondrix::platform
