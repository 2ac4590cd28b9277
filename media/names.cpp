/*
 * Turns a page title into a short name by passing one string through a fixed chain of edits.
 * simplify_title first repairs the encoding and collapses white space, and the later steps rely on
 * both: they walk UTF-8 without checks and look for plain single spaces. Site tails go before the
 * trailing words, because those words are matched only at the very end of the string. The length
 * cap and the final clean-up come last, so they see what the other steps left.
 */
#include "media/names.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace ondrix::names {
namespace {

// The spaces on both sides keep hyphenated words such as "Spider-Man" whole.
constexpr std::array<std::string_view, 6> kSeparators = {" - ", " | ", " \u2013 ", " \u2014 ", " \u2022 ", " :: "};
// Tried once each, in this order, so a longer phrase must stand before its own ending: with "
// streaming" first, "Film en streaming" would keep a stray " en".
constexpr std::array<std::string_view, 5> kTrailingWords = {" en streaming gratuit", " en streaming", " streaming",
                                                             " en ligne", " gratuit"};
constexpr std::size_t kMaxTailChars = 25;
constexpr std::size_t kMaxTailWords = 3;
constexpr std::size_t kMaxChars = 120;

// Length in bytes of the UTF-8 sequence starting with `lead`; the text is valid UTF-8 here.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// len must come from sequence_length for the byte at i, as nothing is checked here. The bytes E2
// 80 93 give 0x2000 | 0 | 0x13 = U+2013.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The whitespace-separated words of `s`, in order.
std::vector<std::string_view> words(std::string_view s) {
  // The views point into the caller's text and are valid only as long as it is. While no word is
  // open, start is npos.
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    const bool space = text::is_unicode_space(decode_at(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += sequence_length(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// Byte offset of the character after the first `n` characters (or the end).
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += sequence_length(static_cast<unsigned char>(s[i]));
  return i;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Space at either end disappears, and Unicode spaces become plain ones, which the separators and
// word lists need to match.
std::string collapse_whitespace(std::string_view s) {
  std::string out;
  for (const auto w : words(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// "(3) Title" and "(99+) Title" lose their counter.
void drop_counter(std::string& s) {
  if (s.empty() || s.front() != '(') return;
  const std::size_t close = s.find(')', 1);
  // An unclosed bracket and an empty "()" are left alone.
  if (close == std::string::npos || close == 1) return;
  for (std::size_t i = 1; i < close; ++i) {
    if (!is_ascii_digit(s[i]) && s[i] != '+') return;
  }
  s = std::string(text::trim(std::string_view(s).substr(close + 1)));
}

// Cuts short "- Channel | Site" tails from the right, one after the other.
void drop_site_tails(std::string& s) {
  // Each round cuts at the rightmost separator of any kind: "Film - Channel | Site" becomes "Film
  // - Channel", then "Film". The first tail that looks like part of the title ends the loop.
  for (;;) {
    std::size_t best = std::string::npos;
    std::size_t best_len = 0;
    for (const auto sep : kSeparators) {
      const std::size_t at = s.rfind(sep);
      if (at != std::string::npos && (best == std::string::npos || at > best)) {
        best = at;
        best_len = sep.size();
      }
    }
    if (best == std::string::npos) return;
    const std::string_view tail = text::trim(std::string_view(s).substr(best + best_len));
    // A tail of exactly 25 characters or three words is still cut.
    if (char_count(tail) > kMaxTailChars || words(tail).size() > kMaxTailWords) return;
    for (const char c : tail) {
      // A digit suggests an episode or part, so "Series - Part 2" stays whole.
      if (is_ascii_digit(c)) return;
    }
    s.resize(best);
  }
}

// The words compared here are ASCII, and no other character lowercases to a sequence that
// ends or begins with one of their letters, so an ASCII lowercase is the full comparison.
bool starts_with_lower(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && text::ascii_lower(s.substr(0, word.size())) == word;
}

bool ends_with_lower(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && text::ascii_lower(s.substr(s.size() - word.size())) == word;
}

void drop_leading_word(std::string& s) {
  // At least four bytes must remain after the word: 13 - 9 here, 9 - 5 below. drop_trailing_words
  // keeps the same minimum.
  if (starts_with_lower(s, "regarder ") && s.size() > 12) {
    s.erase(0, 9);
  } else if (starts_with_lower(s, "voir ") && s.size() > 8) {
    s.erase(0, 5);
  }
}

void drop_trailing_words(std::string& s) {
  for (const auto word : kTrailingWords) {
    if (ends_with_lower(s, word) && s.size() > word.size() + 3) s.resize(s.size() - word.size());
  }
}

void cap_length(std::string& s) {
  if (char_count(s) <= kMaxChars) return;
  s.resize(prefix_bytes(s, kMaxChars));
  // Goes back to the last space so that no word is left half cut. A text without spaces keeps its
  // first 120 characters.
  const std::size_t space = s.rfind(' ');
  if (space != std::string::npos) s.resize(space);
}

bool is_trailing_punctuation(char c) { return c == ',' || c == '.' || c == '-' || c == ':' || c == '|'; }

void clean_end(std::string& s) {
  s = std::string(text::trim(s));
  while (!s.empty() && is_trailing_punctuation(s.back())) s.pop_back();
  // Removing the dash of "Film -" uncovers a space, hence the second trim.
  s = std::string(text::trim(s));
}

}  // namespace

std::string simplify_title(std::string_view title) {
  // Invalid bytes become U+FFFD first, so every later step walks whole characters.
  std::string s = collapse_whitespace(text::decode_lossy(title));
  drop_counter(s);
  drop_site_tails(s);
  drop_leading_word(s);
  drop_trailing_words(s);
  cap_length(s);
  clean_end(s);
  if (s.empty()) return "video";
  return s;
}

}  // namespace ondrix::names
