/*
 * Checks which commands a page may call, given the command name, the window label and the origin
 * of the page. Each fixture test starts from a freshly built permission table and puts its
 * questions to check_access through one helper. Shell operations, named plugin:module|operation,
 * need a grant whose label pattern fits the window; the program's own commands pass without one,
 * but only for embedded pages. The label patterns are also tested on their own at the end.
 */
#include "apps/desktop/config/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ondrix::main {
namespace {

// The origin of the embedded pages, with a query as a progress window would have it.
const Origin kLocal = Origin::of_page("ondrix://localhost/index.html?progress=42");

class PermissionsTest : public ::testing::Test {
 protected:
  // Builds the table anew for each test, so a test may change it freely. A fatal failure here
  // skips the test body.
  void SetUp() override {
    auto built = build_page_permissions();
    ASSERT_TRUE(built.ok()) << built.error();
    perms = std::move(built).value();
  }
  Result<Access, std::string> call(std::string_view command, std::string_view window,
                                   const Origin& origin = kLocal) {
    // The one label serves as both the window and the webview label.
    return check_access(perms, command, window, window, origin);
  }
  PagePermissions perms;
};

TEST_F(PermissionsTest, AsBuilt) {
  EXPECT_EQ(perms.allowed.size(), 100u);
  EXPECT_TRUE(perms.denied.empty());
  EXPECT_TRUE(perms.command_scopes.empty());
  EXPECT_TRUE(perms.global_scopes.empty());
  EXPECT_FALSE(perms.own_commands_need_grant);
  std::map<std::string, int> per_module;
  for (const auto& [id, grants] : perms.allowed) {
    // One grant for each operation, so grants[0] is the whole list here and in the tests below.
    ASSERT_EQ(grants.size(), 1u) << id;
    const auto& g = grants[0];
    EXPECT_EQ(g.origin, Origin::Kind::local);
    ASSERT_EQ(g.windows.size(), 2u);
    EXPECT_EQ(g.windows[0].text(), "main");
    EXPECT_EQ(g.windows[1].text(), "progress-*");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope_id.has_value());
    ASSERT_EQ(id.rfind("plugin:", 0), 0u);
    // Cuts the module out of the id: in "plugin:window|close" the bar is at index 13, and 13 - 7
    // leaves the 6 characters of "window".
    per_module[id.substr(7, id.find('|') - 7)]++;
  }
  // The counts add up to the 100 operations checked above, so an operation that moves to another
  // module shows up even though the total stays.
  const std::map<std::string, int> expected = {{"app", 8},  {"event", 4},     {"image", 5},
                                               {"menu", 22}, {"path", 9},     {"resources", 1},
                                               {"tray", 16}, {"webview", 4}, {"window", 31}};
  EXPECT_EQ(per_module, expected);
}

TEST_F(PermissionsTest, WindowLabelsAgainstGrantedAndRefusedOperations) {
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  // "main" has to match the whole label, so main2 and xmain are refused, while the star in
  // "progress-*" also accepts nothing after the hyphen. An operation without a grant is refused
  // from every window.
  const Case cases[] = {
      {"plugin:window|set_title", "main", true},
      {"plugin:window|close", "progress-42", true},
      {"plugin:window|close", "Progress-42", false},  // case-sensitive
      {"plugin:window|close", "progress-", true},
      {"plugin:window|set_size", "progress-7", true},
      {"plugin:event|listen", "main2", false},
      {"plugin:event|listen", "main-x", false},
      {"plugin:event|listen", "xmain", false},
      {"plugin:event|unlisten", "progress-1", true},
      {"plugin:app|version", "main", true},
      {"plugin:window|minimize", "main", false},  // offered by the page library, not granted
      {"plugin:notification|notify", "main", false},
      {"plugin:notification|is_permission_granted", "progress-1", false},
      {"plugin:dialog|open", "main", false},
      {"plugin:dialog|message", "main", false},
      {"plugin:clipboard-manager|write_text", "main", false},
      {"plugin:updater|check", "main", false},
      {"plugin:updater|download_and_install", "progress-3", false},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.window);
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " from " << c.window;
    if (r.ok()) {
      EXPECT_TRUE(r->tested);
      ASSERT_EQ(r->grants.size(), 1u);
      // Compares addresses: the result points into the permission table, so the table must outlive
      // it and stay unchanged while it is used.
      EXPECT_EQ(r->grants[0], &perms.allowed.at(c.command)[0]);
    } else {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST_F(PermissionsTest, OwnCommandsPassUntestedOnlyFromTheEmbeddedPages) {
  // The label plays no part for the program's own commands, so even an empty one passes. The
  // result is marked as not tested because no grant was looked up.
  for (const char* window : {"main", "main2", "Progress-1", ""}) {
    auto r = call("open_progress", window);
    ASSERT_TRUE(r.ok()) << window;
    EXPECT_FALSE(r->tested);
  }
  // Any other origin gets no command at all, granted shell operations included.
  for (const char* url : {"https://evil.test/", "http://localhost:1420/", "ondrix://localhost.evil.test/",
                          "ondrix://localhost@evil.test/", "ondrix://other/index.html", "file:///index.html",
                          "about:blank", ""}) {
    const Origin remote = Origin::of_page(url);
    EXPECT_EQ(remote.kind, Origin::Kind::remote) << url;
    auto own = call("open_progress", "main", remote);
    ASSERT_FALSE(own.ok()) << url;
    EXPECT_EQ(own.error(), "Command open_progress not allowed by ACL");
    EXPECT_FALSE(call("plugin:event|listen", "main", remote).ok()) << url;
  }
}

TEST_F(PermissionsTest, DeniedTableWinsAndOwnCommandFlagRequiresGrants) {
  // This entry sets no window patterns and still refuses "main", although the allowed table grants
  // the same operation.
  CommandGrant deny;
  deny.origin = Origin::Kind::local;
  perms.denied["plugin:window|close"].push_back(deny);
  EXPECT_FALSE(call("plugin:window|close", "main").ok());
  // The refusal is bound to one operation; its neighbour in the same module still passes.
  EXPECT_TRUE(call("plugin:window|set_title", "main").ok());

  // With the flag set, an own command is treated like a shell operation, and open_progress has no
  // grant in the table.
  perms.own_commands_need_grant = true;
  EXPECT_FALSE(call("open_progress", "main").ok());
}

TEST(LabelPattern, Wildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star stands for any run of characters, also an empty one, and a question mark for exactly
  // one. Brackets take a set or a range, and a leading ! inverts it. The pattern must cover the
  // whole label: "a*b*c" fails on "axxbyy" because nothing is left to match the c.
  const Case cases[] = {
      {"main", "main", true},        {"main", "mai", false},          {"main", "main ", false},
      {"progress-*", "progress-", true}, {"progress-*", "progress-42-x", true}, {"progress-*", "progress", false},
      {"*", "", true},               {"a*b*c", "axxbyyc", true},      {"a*b*c", "axxbyy", false},
      {"?ain", "main", true},        {"?ain", "ain", false},          {"[mp]ain", "pain", true},
      {"[!m]ain", "main", false},    {"[a-c]x", "bx", true},          {"[a-c]x", "dx", false},
      {"*-[0-9]", "progress-7", true},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
  // An unclosed bracket is an error when the pattern is compiled, and not a pattern that matches
  // nothing.
  EXPECT_FALSE(LabelPattern::compile("progress-[").ok());
}

}  // namespace
}  // namespace ondrix::main
