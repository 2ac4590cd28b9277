#include "apps/desktop/grabber/scan.hpp"

#include <cstddef>

#include "base/text.hpp"

namespace ondrix::grabber {

namespace {

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// Length of the UTF-8 sequence at `i` when it is one white-space character, else 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (is_ascii_space(s[i]) || b == 0x0B) ? 1 : 0;
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else {
    return 0;  // no white space lies beyond the three-byte range
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return text::is_unicode_space(cp) ? len : 0;
}

// The pieces of `s` between runs of white space.
template <class F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    if (std::size_t n = space_at(s, i)) {
      if (start != std::string_view::npos) f(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) f(s.substr(start));
}

std::string_view first_word(std::string_view s) {
  std::string_view out;
  bool found = false;
  for_each_word(s, [&](std::string_view w) {
    if (!found) out = w;
    found = true;
  });
  return out;
}

// The first `n` Unicode scalar values of valid UTF-8 text (bytes of a broken sequence
// count one each).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t k = 1;
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    i += k;
  }
  return s.substr(0, i);
}

// Builds a new string rather than replacing in place: g++ 12 at -O2 sees a false overlap
// in an in-place replace and the build treats warnings as errors.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

struct Attribute {
  std::string name;
  std::string_view value;
};

// Step by step as the scanner's rules say: names end at ASCII white space, "/" or "=";
// an attribute without "=" is dropped; a quoted value runs to the same quote character.
std::vector<Attribute> read_attributes(std::string_view region) {
  std::vector<Attribute> out;
  std::size_t i = 0;
  const std::size_t n = region.size();
  for (;;) {
    while (i < n && (is_ascii_space(region[i]) || region[i] == '/')) ++i;
    if (i >= n) break;
    const std::size_t name_start = i;
    while (i < n && !is_ascii_space(region[i]) && region[i] != '/' && region[i] != '=') ++i;
    std::string name = text::ascii_lower(region.substr(name_start, i - name_start));
    std::string_view rest = text::trim_start(region.substr(i));
    i = n - rest.size();
    if (rest.empty() || rest.front() != '=') continue;
    rest = text::trim_start(rest.substr(1));
    i = n - rest.size();
    std::string_view value;
    if (!rest.empty() && is_quote(rest.front())) {
      const char q = rest.front();
      const std::size_t close = rest.find(q, 1);
      if (close == std::string_view::npos) {
        value = rest.substr(1);
        i = n;
      } else {
        value = rest.substr(1, close - 1);
        i += close + 1;
      }
    } else {
      std::size_t end = 0;
      while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
      value = rest.substr(0, end);
      i += end;
    }
    out.push_back(Attribute{std::move(name), text::trim(value)});
  }
  return out;
}

bool has_stylesheet_rel(const std::vector<Attribute>& attributes) {
  for (const auto& a : attributes) {
    if (a.name != "rel") continue;
    const std::string lowered = text::ascii_lower(a.value);
    bool found = false;
    for_each_word(lowered, [&](std::string_view w) { found = found || w == "stylesheet"; });
    if (found) return true;
  }
  return false;
}

std::string link_text(std::string_view after) {
  const std::size_t lt = after.find('<');
  std::string joined;
  for_each_word(after.substr(0, lt), [&](std::string_view w) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  });
  const std::string decoded = decode_entities(joined);
  return std::string(first_chars(decoded, 100));
}

void emit_candidate(std::string_view raw, const std::string& tag, const std::string& text,
                    const std::function<void(RawLink&&)>& sink) {
  std::string value = decode_entities(raw);
  if (value.empty() || value.starts_with("javascript:") || value.front() == '#') return;
  sink(RawLink{tag, std::move(value), text});
}

}  // namespace

std::string decode_entities(std::string_view text) {
  std::string s(text);
  if (s.find('&') == std::string::npos) return s;
  replace_all(s, "&amp;", "&");
  replace_all(s, "&#38;", "&");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  return s;
}

void scan_links(std::string_view page, const std::function<void(RawLink&&)>& sink) {
  // One lower-case copy, sharing byte positions with the page, for the names and searches.
  const std::string lower = text::ascii_lower(page);
  const std::string_view low(lower);
  const std::size_t size = page.size();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = low.find('<', pos);
    if (lt == std::string_view::npos) return;
    const std::size_t p = lt + 1;
    if (low.substr(p).starts_with("!--")) {
      const std::size_t q = low.find("-->", p);
      if (q == std::string_view::npos) return;
      pos = q + 3;
      continue;
    }
    std::size_t name_end = p;
    while (name_end < size && !is_ascii_space(low[name_end]) && low[name_end] != '/' && low[name_end] != '>') {
      ++name_end;
    }
    const std::string name(low.substr(p, name_end - p));

    std::size_t gt = name_end;
    char quote = 0;
    for (; gt < size; ++gt) {
      const char c = page[gt];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (is_quote(c)) {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    const std::size_t after = gt < size ? gt + 1 : size;
    const auto attributes = read_attributes(page.substr(name_end, gt - name_end));

    const std::string tag = (name == "link" && has_stylesheet_rel(attributes)) ? std::string("stylesheet") : name;
    const std::string text = tag == "a" ? link_text(page.substr(after)) : std::string();

    for (const auto& a : attributes) {
      if (a.name == "src" || a.name == "href" || a.name == "poster" || a.name == "data-src") {
        emit_candidate(a.value, tag, text, sink);
      } else if (a.name == "srcset" || a.name == "data-srcset") {
        std::string_view list = a.value;
        for (;;) {
          const std::size_t comma = list.find(',');
          const std::string_view token = first_word(list.substr(0, comma));
          if (!token.empty()) emit_candidate(token, tag, text, sink);
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
    }

    if (tag == "script" || tag == "style") {
      const std::size_t close = low.find(tag == "script" ? "</script" : "</style", after);
      if (close == std::string_view::npos) return;
      pos = close;
      continue;
    }
    pos = after;
  }
}

std::vector<RawLink> scan_links(std::string_view page) {
  std::vector<RawLink> out;
  scan_links(page, [&](RawLink&& link) { out.push_back(std::move(link)); });
  return out;
}

}  // namespace ondrix::grabber
