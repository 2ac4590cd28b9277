// Page permissions: which of the window shell's own operations a page may call, from
// which windows, and the access test that the command bridge runs for every call.
//
// Only pages served from the embedded front-end files (the shell's private scheme) are
// granted anything; a page of any other origin gets no command at all, not even the
// program's own commands. Read-only after it is built: any number of threads may run
// the access test at the same time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::main {

// The one origin whose pages count as local.
inline constexpr std::string_view kLocalOrigin = "ondrix://localhost/";

// Wildcard pattern over a whole label, case-sensitive: "*" any run (also empty), "?"
// one character, "[abc]" / "[a-z]" / "[!abc]" one character of (or not of) a set.
class LabelPattern {
 public:
  // Fails on an unterminated "[" set.
  static Result<LabelPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Origin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::string url;  // the page's address (remote pages)

  // Local only for an address on the private scheme's own host.
  static Origin of_page(std::string_view page_url);
};

struct CommandGrant {
  Origin::Kind origin = Origin::Kind::local;
  std::string remote_url_pattern;  // remote grants: a wildcard pattern over the page address
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct PagePermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool own_commands_need_grant = false;
};

// The 100 shell operations granted to windows "main" and "progress-*", byte-ordered.
const std::vector<std::string_view>& granted_operations();

// Builds the table as the program carries it. Fails only if a label pattern does not
// compile (the fixed patterns always do).
Result<PagePermissions, std::string> build_page_permissions();

struct Access {
  // False for the program's own commands from a local page: they go to the command
  // handler without a test. True for a call that passed the grant test.
  bool tested = false;
  std::vector<const CommandGrant*> grants;  // the matching grants of a tested call
};

// The access test for a call of `command` from the page of window `window` and webview
// `webview` at `origin`. A refused call fails with "Command <command> not allowed by ACL".
Result<Access, std::string> check_access(const PagePermissions& permissions, std::string_view command,
                                         std::string_view window, std::string_view webview,
                                         const Origin& origin);

}  // namespace ondrix::main
