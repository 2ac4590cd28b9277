/*
 * Turns message keys into text in the current language. The catalogue is built on first use and
 * only read afterwards, so lookups take no lock; the current language code can change at run time
 * and sits behind a shared mutex. translate_args fetches a template and fills its "{name}"
 * placeholders, and render does the same for nested Message trees after turning each argument into
 * text. The number and size formatters take their separator and unit words from the same
 * catalogue.
 */
#include "engine/i18n.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/json.hpp"

namespace ondrix::i18n {
namespace {

char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A tag without a separator comes back whole, because find_first_of then gives npos and substr
// stops at the end.
std::string_view primary_part(std::string_view tag, std::string_view separators) noexcept {
  return tag.substr(0, tag.find_first_of(separators));
}

// A tag longer than this is never an exact code (the longest code is 5 bytes).
constexpr std::size_t kMaxExactTag = 15;

// `code` may be touched only with `lock` held: shared to read, exclusive to write. It is "fr"
// until the first set_language call.
struct CurrentLanguage {
  std::shared_mutex lock;
  std::string code = "fr";
};

// Built on the first call, so code that runs during static initialization can use it too.
CurrentLanguage& current() {
  static CurrentLanguage value;
  return value;
}

// Relaxed access is enough for this counter, since no other data is published through it.
std::atomic<int> g_builds{0};

// One decimal, correctly rounded (ties to even on the exact binary value), never
// affected by the C locale.
std::string fixed(double x, int decimals) {
  // The largest double has 309 digits before the point, so with the one decimal or none used here,
  // sign and point included, the text fits.
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "?";
  return std::string(buffer, end);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. An empty `from` would match at every position, hence the early
// return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Goes from strict to loose: the whole tag, then its primary part against whole codes, then
// primary part against primary part. If the list held "xx-YY" but no plain "xx", the tag "xx_ZZ"
// would match in the third pass. Where several codes share a primary part, the first in the list
// wins. The result never points into `tag`.
std::string_view match_language(std::string_view tag) noexcept {
  if (tag.size() <= kMaxExactTag) {
    for (std::string_view code : kLanguages) {
      if (iequals(tag, code)) return code;
    }
  }
  const std::string_view primary = primary_part(tag, "_-");
  for (std::string_view code : kLanguages) {
    if (iequals(primary, code)) return code;
  }
  for (std::string_view code : kLanguages) {
    if (iequals(primary, primary_part(code, "-"))) return code;
  }
  return "en";
}

void set_language(std::string_view tag) {
  // Matched before the lock is taken, so readers wait only for the short assignment; an unknown
  // tag stores "en".
  const std::string_view code = match_language(tag);
  CurrentLanguage& c = current();
  std::unique_lock guard(c.lock);
  c.code.assign(code);
}

std::string current_language() {
  CurrentLanguage& c = current();
  std::shared_lock guard(c.lock);
  // Returned as a copy, made while the lock is held; a reference could be read during a later
  // write.
  return c.code;
}

bool right_to_left(std::string_view language) noexcept {
  const std::string_view primary = language.substr(0, language.find_first_of("-_"));
  for (std::string_view code : {"ar", "fa", "ur", "he"}) {
    // Setting bit 0x20 lowers ASCII letters, and no other character becomes a letter of these
    // codes that way. "AR-eg" is cut to "AR" and matches "ar".
    if (primary.size() == code.size() &&
        std::equal(primary.begin(), primary.end(), code.begin(),
                   [](char a, char b) { return (a | 0x20) == b; }))
      return true;
  }
  return false;
}

std::string translate(std::string_view language, std::string_view key) {
  return detail::lookup(load_catalogue(), language, key);
}

std::string translate_args(std::string_view key, std::span<const Arg> args) {
  std::string text = translate(current_language(), key);
  std::string placeholder;
  for (const Arg& arg : args) {
    // Every occurrence of the placeholder is filled; one without an argument of that name stays in
    // the text as written.
    placeholder.assign("{").append(arg.name).append("}");
    replace_all(text, placeholder, arg.value);
  }
  return text;
}

std::string translate_args(std::string_view key, std::initializer_list<Arg> args) {
  return translate_args(key, std::span<const Arg>(args.begin(), args.size()));
}

Message& Message::text(std::string_view name, std::string_view value) {
  args.push_back({std::string(name), MessageArg::Kind::Text, std::string(value), {}});
  return *this;
}

Message& Message::number(std::string_view name, std::uint64_t value) {
  // Kept as ASCII digits; render swaps in the language's digits, so a message can be built before
  // the language is chosen.
  args.push_back({std::string(name), MessageArg::Kind::Number, std::to_string(value), {}});
  return *this;
}

Message& Message::message(std::string_view name, Message value) {
  MessageArg arg{std::string(name), MessageArg::Kind::Message, {}, {}};
  arg.inner.push_back(std::move(value));
  args.push_back(std::move(arg));
  return *this;
}

std::string localize_digits(std::string_view digits) {
  const std::string table = translate(current_language(), "num.digits");
  // Ten code points, one per digit; any other table keeps the ASCII digits.
  std::vector<std::string_view> glyphs;
  for (std::size_t i = 0; i < table.size();) {
    std::size_t n = 1;
    const auto lead = static_cast<unsigned char>(table[i]);
    // The lead byte tells the length of the UTF-8 sequence. For one cut off at the end of the
    // table, substr takes just the bytes that are left.
    if (lead >= 0xF0) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    // The glyphs are views into `table`, which must stay unchanged until the output is built.
    glyphs.push_back(std::string_view(table).substr(i, n));
    i += n;
  }
  if (glyphs.size() != 10) return std::string(digits);
  std::string out;
  for (char c : digits) {
    if (c >= '0' && c <= '9') out += glyphs[static_cast<std::size_t>(c - '0')];
    else out += c;
  }
  return out;
}

std::string render(const Message& message) {
  std::vector<Arg> args;
  std::vector<std::string> values;
  values.reserve(message.args.size());
  for (const MessageArg& arg : message.args) {
    switch (arg.kind) {
      case MessageArg::Kind::Text: values.push_back(arg.text); break;
      case MessageArg::Kind::Number: values.push_back(localize_digits(arg.text)); break;
      // Nested messages are rendered first, by recursion, and enter the outer template as finished
      // text.
      case MessageArg::Kind::Message: values.push_back(arg.inner.empty() ? std::string() : render(arg.inner.front())); break;
    }
  }
  // Without a key there is no template: the message stands for its first argument alone.
  if (message.key.empty()) return values.empty() ? std::string() : values.front();
  args.reserve(values.size());
  // Filled only once `values` is complete, so no later push_back can move a string that an Arg may
  // refer to.
  for (std::size_t i = 0; i < values.size(); ++i) args.emplace_back(message.args[i].name, values[i]);
  return translate_args(message.key, std::span<const Arg>(args));
}

std::string format_decimal(double x) {
  std::string text = fixed(x, 1);
  const std::string separator = translate(current_language(), "num.decimal");
  // to_chars writes "." whatever the locale, so there is one point to replace: 1.25 becomes "1.2",
  // and "1,2" where the separator is a comma.
  if (separator != ".") replace_all(text, ".", separator);
  return text;
}

std::string format_size(std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / 1048576.0;
  const std::string units = translate(current_language(), "unit.bytes");
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t space = units.find(' ', start);
    // For the last word `space` is npos; the count is then still larger than the rest, and substr
    // takes all of it.
    words.push_back(std::string_view(units).substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string_view{}; };
  // Below 1024 MiB the number is whole and needs no separator: 5242880 bytes give "5" and the word
  // at index 2. From there on one decimal is shown: 1572864000 bytes are 1500 MiB, so "1.5" and
  // the word at index 3.
  if (mib < 1024.0) return fixed(mib, 0) + " " + std::string(word(2));
  return format_decimal(mib / 1024.0) + " " + std::string(word(3));
}

const Catalogue& load_catalogue() {
  // A function-local static is the one-time guard: concurrent first callers block
  // until the single build has finished.
  static const Catalogue catalogue = [] {
    g_builds.fetch_add(1, std::memory_order_relaxed);
    return detail::build_catalogue(detail::embedded_sources());
  }();
  return catalogue;
}

namespace detail {

// Stops at the first bad source and returns its error, prefixed with the language's file name,
// instead of a partial catalogue.
Result<Catalogue, std::string> parse_catalogue(std::span<const Source> sources) {
  Catalogue catalogue;
  catalogue.reserve(kLanguages.size());
  for (const Source& source : sources) {
    auto fail = [&](std::string_view error) {
      return Err{"locales/" + std::string(source.code) + ".json : " + std::string(error)};
    };
    auto parsed = json::parse_strict(source.json);
    if (!parsed) return fail(parsed.error());
    const json::Value& object = *parsed;
    if (!object.is_object()) return fail("not a JSON object");
    Messages messages;
    messages.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
      if (!value.is_string()) return fail("the value of \"" + key + "\" is not a string");
      messages.emplace(key, value.get<std::string>());
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated language
    // code is noticed.
    if (!catalogue.emplace(std::string(source.code), std::move(messages)).second) {
      return fail("language listed twice");
    }
  }
  return catalogue;
}

// Falls back from the language to French and then to the key itself, so a missing text shows up as
// its key. Codes are compared exactly, so a raw tag should go through match_language first.
std::string lookup(const Catalogue& catalogue, std::string_view language, std::string_view key) {
  // The maps have no transparent hash; keys are short, so a copy for the lookup is cheap.
  const std::string key_text(key);
  if (auto lang = catalogue.find(std::string(language)); lang != catalogue.end()) {
    if (auto text = lang->second.find(key_text); text != lang->second.end()) return text->second;
  }
  if (auto french = catalogue.find("fr"); french != catalogue.end()) {
    if (auto text = french->second.find(key_text); text != french->second.end())
      return text->second;
  }
  return key_text;
}

Catalogue build_catalogue(std::span<const Source> sources) {
  auto catalogue = parse_catalogue(sources);
  if (!catalogue) {
    // translate and its callers cannot report a broken catalogue, so the process ends here. The
    // flush comes first because abort need not write out buffered output.
    std::fprintf(stderr, "%s\n", catalogue.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(catalogue).value();
}

// 0 before the first load_catalogue call and 1 after it; direct calls of build_catalogue are not
// counted.
int catalogue_builds() noexcept {
  return g_builds.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace ondrix::i18n
