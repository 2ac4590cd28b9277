/*
 * Tests whether a page may run a command, against a table that maps command names to grants.
 * granted_operations() makes the sorted names, build_page_permissions() gives each one a grant for
 * local pages in certain windows, and check_access() looks a call up by its exact name. Denials
 * are tested before grants, and a name found in neither map is refused. One wildcard matcher
 * serves window labels, webview labels and remote page addresses alike.
 */
#include "apps/desktop/config/permissions.hpp"

#include <algorithm>

namespace ondrix::main {

namespace {

// Matches `p` against `s` from the given positions; iterative with one backtrack point
// for the last "*", so a pattern never costs more than O(pattern x label).
bool wildcard_match(std::string_view p, std::string_view s) {
  // `star` is the last "*" met and `star_s` the place where its run now ends. "progress-*" against
  // "progress-12" reaches the star with both positions at 9, then widens the run to 10 and 11,
  // where the label ends and the match holds.
  std::size_t pi = 0, si = 0;
  std::size_t star = std::string_view::npos, star_s = 0;
  // Tests `c` against the set whose "[" is at `at`, and leaves in `end` the position after its
  // "]", where matching resumes.
  auto set_match = [&](std::size_t at, char c, std::size_t& end) {
    std::size_t i = at + 1;
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      negate = true;
      ++i;
    }
    bool found = false;
    bool first = true;
    // `first` makes a "]" right after the opening (or its negation) a member: "[]a]" accepts "]"
    // and "a".
    while (i < p.size() && (p[i] != ']' || first)) {
      first = false;
      // A "-" makes a range only with a member after it; in "[a-]" it stands for itself.
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        if (p[i] <= c && c <= p[i + 2]) found = true;
        i += 3;
      } else {
        if (p[i] == c) found = true;
        ++i;
      }
    }
    end = i + 1;  // past "]"
    return found != negate;
  };
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // The star starts with an empty run. Overwriting an earlier star loses nothing, since
      // whatever the earlier one could give up the later one can absorb.
      star = pi++;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (p[pi] == '[') {
        std::size_t end = 0;
        if (set_match(pi, s[si], end)) {
          pi = end;
          ++si;
          continue;
        }
      } else if (p[pi] == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    // Reached on a mismatch or when the pattern ran out before the label. Without a star that is
    // final; with one, its run grows by a character and matching restarts just behind it.
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // "a*b" against "a" ends here with "b" unmatched, so it fails.
  return pi == p.size();
}

// The kinds must agree first; a local grant then covers every local page, while a remote one must
// match the whole address.
bool origin_matches(const CommandGrant& grant, const Origin& origin) {
  if (grant.origin != origin.kind) return false;
  if (origin.kind == Origin::Kind::local) return true;
  return wildcard_match(grant.remote_url_pattern, origin.url);
}

// One match in either list is enough, and a grant with both lists empty matches no caller.
bool caller_matches(const CommandGrant& grant, std::string_view window, std::string_view webview) {
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const LabelPattern& p) { return p.matches(window); }) ||
         std::any_of(grant.webviews.begin(), grant.webviews.end(),
                     [&](const LabelPattern& p) { return p.matches(webview); });
}

}  // namespace

// Only a "[" can make a pattern invalid. The scan must find the same closing "]" as set_match in
// wildcard_match: "[]" fails, because its "]" counts as a member and nothing closes the set.
Result<LabelPattern, std::string> LabelPattern::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
    while (j < pattern.size() && pattern[j] != ']') ++j;
    if (j >= pattern.size()) return Err{"unterminated [ in pattern " + std::string(pattern)};
    // Continues behind the set, so a "[" inside it does not open another.
    i = j;
  }
  LabelPattern out;
  out.text_ = std::string(pattern);
  return out;
}

bool LabelPattern::matches(std::string_view label) const { return wildcard_match(text_, label); }

Origin Origin::of_page(std::string_view page_url) {
  Origin o;
  o.url = std::string(page_url);
  // The slash that ends kLocalOrigin is part of the test, so a host that merely begins with
  // "localhost" stays remote. An address shorter than the prefix simply compares unequal.
  o.kind = page_url.substr(0, kLocalOrigin.size()) == kLocalOrigin ? Kind::local : Kind::remote;
  return o;
}

const std::vector<std::string_view>& granted_operations() {
  static const std::vector<std::string_view> table = [] {
    struct Module {
      std::string_view name;
      std::vector<std::string_view> commands;
    };
    // An entry here is a grant, as build_page_permissions() takes over the whole table. The order
    // does not matter, because the names are sorted below.
    const Module modules[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "shell_version", "supports_multiple_windows", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory", "resolve_external_bin"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
          "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
          "set_title", "set_tooltip", "set_visible", "show_menu"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "set_size", "set_title", "theme",
          "title"}},
    };
    // Owns the text behind the returned views, hence static. The views are taken only after the
    // last push_back and the sort, since either would move the strings under them.
    static std::vector<std::string> storage;
    for (const auto& m : modules) {
      // Gives names such as "plugin:window|close", the form check_access() looks up.
      for (auto c : m.commands) storage.push_back("plugin:" + std::string(m.name) + "|" + std::string(c));
    }
    std::sort(storage.begin(), storage.end());
    return std::vector<std::string_view>(storage.begin(), storage.end());
  }();
  return table;
}

Result<PagePermissions, std::string> build_page_permissions() {
  PagePermissions out;
  for (std::string_view id : granted_operations()) {
    CommandGrant grant;
    grant.origin = Origin::Kind::local;
    // No webview pattern is added, so the window label alone decides.
    for (std::string_view text : {"main", "progress-*"}) {
      auto pattern = LabelPattern::compile(text);
      if (!pattern) return Err{pattern.error()};
      grant.windows.push_back(std::move(pattern).value());
    }
    out.allowed.emplace(std::string(id), std::vector<CommandGrant>{std::move(grant)});
  }
  return out;
}

Result<Access, std::string> check_access(const PagePermissions& permissions, std::string_view command,
                                         std::string_view window, std::string_view webview,
                                         const Origin& origin) {
  const bool shell_operation = command.substr(0, 7) == "plugin:";
  // A program command from a remote page does not leave here: it needs a grant like a shell
  // operation.
  if (!shell_operation && !permissions.own_commands_need_grant && origin.kind == Origin::Kind::local)
    return Access{};

  const std::string key(command);
  auto refused = [&] { return Err{"Command " + key + " not allowed by ACL"}; };
  if (auto it = permissions.denied.find(key); it != permissions.denied.end()) {
    // A denial goes by origin alone; its window and webview patterns are not consulted.
    for (const auto& g : it->second) {
      if (origin_matches(g, origin)) return refused();
    }
  }
  Access access;
  access.tested = true;
  if (auto it = permissions.allowed.find(key); it != permissions.allowed.end()) {
    for (const auto& g : it->second) {
      // Collects every matching grant, not just the first. The pointers lead into `permissions`,
      // which must outlive the Access and stay unchanged.
      if (origin_matches(g, origin) && caller_matches(g, window, webview)) access.grants.push_back(&g);
    }
  }
  if (access.grants.empty()) return refused();
  return access;
}

}  // namespace ondrix::main
