/*
 * Settles the interface language before a mode parses its arguments: --lang and its value are cut
 * out of argv, and without them the system's preferred languages decide.
 */
#include <cstring>
#include <string_view>

#include "apps/fetch/modes.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"

namespace ondrix::fetch {

namespace {

// As the desktop program's "auto" language: the first preferred name that some table
// matches, else English.
void set_preferred_language() {
  for (const std::string& name : platform::preferred_languages()) {
    const std::string_view code = i18n::match_language(name);
    const std::string_view primary = std::string_view(name).substr(0, name.find_first_of("-_"));
    // "en" may also mean that nothing matched, so it counts only when the name itself is English,
    // as in "en-GB"; otherwise the next preference gets its turn.
    if (code != "en" || text::iequals_ascii(primary, "en")) {
      i18n::set_language(code);
      return;
    }
  }
  i18n::set_language("en");
}

}  // namespace

std::optional<std::string> take_language(int& argc, char** argv) {
  std::optional<std::string_view> chosen;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lang") == 0) {
      if (i + 1 >= argc) return std::string("missing value for --lang");
      chosen = argv[++i];
      continue;
    }
    // Closes the gaps in place; out never passes i. "prog --lang de --list f" shrinks argc from 5
    // to 3.
    argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
  if (chosen) i18n::set_language(*chosen);
  else set_preferred_language();
  return std::nullopt;
}

}  // namespace ondrix::fetch
