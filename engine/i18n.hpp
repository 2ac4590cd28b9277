// i18n: the core's message catalogue in 24 languages, embedded in the program, the
// process-wide current language, key lookup with fall-backs, placeholder filling and
// the formatting of sizes and decimals.
//
// Threading: every function may be called from any thread. The catalogue is built once,
// on the first lookup; concurrent first users wait for that one build, later lookups read
// it without a lock. The current language sits behind a reader-writer lock: a change made
// while another thread formats a text affects only later lookups.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace ondrix::i18n {

// The language codes, in the order that decides the language choice.
inline constexpr std::array<std::string_view, 24> kLanguages = {
    "fr", "en", "ar", "bn",    "de", "es", "fa", "fi", "ha", "hi", "id", "it",
    "ja", "ko", "pl", "pt-BR", "ru", "sw", "tr", "uk", "ur", "vi", "wo", "zh-CN",
};

// Key -> text of one language.
using Messages = std::unordered_map<std::string, std::string>;
// Language code -> its messages.
using Catalogue = std::unordered_map<std::string, Messages>;

// The code of the table that best matches a language tag (BCP 47 "de-AT" or POSIX
// "de_AT"; ASCII case ignored): the exact code, else the first code equal to the tag's
// primary part, else the first code with that primary part (pt -> pt-BR, zh_TW -> zh-CN),
// else "en". The code is returned as the table writes it.
std::string_view match_language(std::string_view tag) noexcept;

// Sets the current language to match_language(tag).
void set_language(std::string_view tag);

// The current language code; "fr" until the first set_language.
std::string current_language();

// Whether a language code (or tag) is written right to left: Arabic, Persian, Urdu, Hebrew.
bool right_to_left(std::string_view language) noexcept;

// The text of `key` in `language`; when that language is unknown or lacks the key, the
// French text; when French lacks it too, the key itself. Never fails.
std::string translate(std::string_view language, std::string_view key);

// One placeholder value for translate_args: fills "{name}" with the value's text form.
struct Arg {
  Arg(std::string_view name, std::string_view value) : name(name), value(value) {}
  Arg(std::string_view name, const char* value) : name(name), value(value) {}
  Arg(std::string_view name, const std::string& value) : name(name), value(value) {}
  Arg(std::string_view name, const std::filesystem::path& value)
      : name(name), value(value.string()) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(std::string_view name, T value)
      : name(name), value(std::to_string(value)) {}

  std::string_view name;
  std::string value;
};

// The text of `key` in the current language with, for each argument in order, every
// "{name}" replaced by its value. Placeholders without an argument stay; an argument
// without a placeholder changes nothing. Replacements happen one argument after another,
// so a value holding the placeholder of a later argument gets filled too.
std::string translate_args(std::string_view key, std::initializer_list<Arg> args);
std::string translate_args(std::string_view key, std::span<const Arg> args);

// A text kept as its key and its values, so that it can be shown again in whatever
// language is current then (a download's failure reason outlives a change of language).
// A value is plain text (shown as it is), a whole number (shown in the language's digits,
// "num.digits") or a message of its own. The empty key marks a text from outside that has
// no key: its one value "e", shown as it is.
struct Message;
struct MessageArg {
  enum class Kind : std::uint8_t { Text, Number, Message };
  std::string name;
  Kind kind = Kind::Text;
  std::string text;            // Text: the value; Number: its decimal digits
  std::vector<Message> inner;  // Message: exactly one
  friend bool operator==(const MessageArg&, const MessageArg&) = default;
};
struct Message {
  std::string key;
  std::vector<MessageArg> args;

  static Message literal(std::string_view text) { return std::move(Message{}.text("e", text)); }
  Message& text(std::string_view name, std::string_view value);
  Message& number(std::string_view name, std::uint64_t value);
  Message& message(std::string_view name, Message value);
  friend bool operator==(const Message&, const Message&) = default;
};

// The message's text in the current language, filled as translate_args fills it.
std::string render(const Message& message);

// `digits` (ASCII 0-9) in the current language's digits ("num.digits").
std::string localize_digits(std::string_view digits);

// A size in the current language: whole MiB below 1024 MiB ("512 MB", "512 Mo"), else
// GiB with one decimal ("1.5 GB", "1,5 Go"). Unit words come from "unit.bytes".
std::string format_size(std::uint64_t bytes);

// `x` with exactly one decimal (rounded, ties to even) and the current language's
// decimal separator ("num.decimal").
std::string format_decimal(double x);

// The catalogue, built on first use from the embedded objects and never changed after.
// An embedded object that is not a flat JSON object of strings is a build defect: the
// build prints "locales/{code}.json : {error}" to stderr and aborts the process.
const Catalogue& load_catalogue();

namespace detail {

// One embedded catalogue object: the language code and the JSON text of its file.
struct Source {
  std::string_view code;
  std::string_view json;
};

// The 24 embedded objects, in table order (generated at build time from locales/*.json).
std::span<const Source> embedded_sources() noexcept;

// Parses the objects into a catalogue; the error is "locales/{code}.json : {error}" for
// the first object that is not a flat JSON object of strings.
Result<Catalogue, std::string> parse_catalogue(std::span<const Source> sources);

// The lookup of translate over a given catalogue: the language's text, else the French
// text, else the key.
std::string lookup(const Catalogue& catalogue, std::string_view language, std::string_view key);

// parse_catalogue, or on failure the message on stderr and std::abort().
Catalogue build_catalogue(std::span<const Source> sources);

// How many times load_catalogue has built the catalogue in this process (0 or 1).
int catalogue_builds() noexcept;

}  // namespace detail

}  // namespace ondrix::i18n
