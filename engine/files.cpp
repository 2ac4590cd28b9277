#include "engine/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::files {
namespace {

// Decodes one UTF-8 sequence at `i` (returns its length); invalid bytes count as one
// byte of their own value so that they are kept unchanged.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) {
    out = 0xFFFFFFFF;
    return 1;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

// Marks and embeddings that turn text around on screen ("invoice\u202Efdp.exe" would show
// as a PDF), characters that show as nothing ("\u200B.bashrc" shows as a hidden file: the
// zero-width ones, the Hangul fillers, the tag characters) and the line and paragraph
// separators.
bool is_invisible_control(char32_t c) {
  return c == 0x061C || c == 0x115F || c == 0x1160 || (c >= 0x200B && c <= 0x200F) || c == 0x2028 ||
         c == 0x2029 || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xE0000 && c <= 0xE007F);
}

bool is_reserved(std::string_view name) {
  const auto dot = name.find('.');
  const std::string base = text::ascii_lower(name.substr(0, dot));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
         base[3] <= '9';
}

// A name from a server never makes a hidden file (".bashrc", ".xsessionrc").
void unhide(std::string& s) {
  for (char& ch : s) {
    if (ch != '.') break;
    ch = '_';
  }
}

void drop_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Largest prefix length <= max that does not split a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::string sanitize(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);

  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(name, i, c);
    const bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == ':' ||
                     c == '"' || c == '|' || c == '?' || c == '*' || is_invisible_control(c);
    if (bad && c != 0xFFFFFFFF) out.push_back('_');
    else out.append(name.substr(i, len));
    i += len;
  }
  drop_trailing_dots_and_spaces(out);
  unhide(out);
  if (is_reserved(out)) out = "_" + out;
  if (out.size() > kMaxNameBytes) {
    out = fit_name(out);
    // The cut may keep the extension alone, which starts with a dot.
    unhide(out);
    // The cut may leave a reserved name ("aux" and the spaces dropped after it); the
    // "_" in front then keeps it from naming the device.
    if (is_reserved(out)) out = fit_name("_" + out);
  }
  if (out.empty()) out = "_";
  return out;
}

std::string fit_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  const auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot < max_bytes) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out(stem.substr(0, utf8_cut(stem, max_bytes - ext.size())));
  // A cut may leave a dot or space at the end of an extension-less name.
  if (ext.empty()) drop_trailing_dots_and_spaces(out);
  out.append(ext);
  return out.empty() ? std::string("_") : out;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string s = path.string();
  s.append(suffix);
  return std::filesystem::path(std::move(s));
}

std::string numbered_name(std::string_view name, std::uint32_t n, std::size_t max_bytes) {
  const std::string counter = " (" + std::to_string(n) + ")";
  std::string_view stem = name;
  std::string_view ext;
  const auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot + counter.size() < max_bytes) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // The stem gives way, never the counter: a cut counter would give every number the
  // same name.
  const std::size_t room = max_bytes > counter.size() + ext.size() ? max_bytes - counter.size() - ext.size() : 0;
  std::string out(stem.substr(0, utf8_cut(stem, room)));
  out += counter;
  out.append(ext);
  return out;
}

int rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    const int saved = errno;
    ::unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

std::error_code publish_part(const std::filesystem::path& part, std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  std::filesystem::path candidate = destination;
  for (std::uint32_t n = 1;; ++n) {
    if (rename_noreplace(part.c_str(), candidate.c_str()) == 0) {
      destination = candidate;
      return {};
    }
    if (errno != EEXIST || n == std::numeric_limits<std::uint32_t>::max()) return {errno, std::generic_category()};
    candidate = destination.parent_path() / numbered_name(name, n);
  }
}

std::filesystem::path free_destination(const std::filesystem::path& dir, const std::string& name) {
  const auto taken = [](const std::filesystem::path& candidate) {
    return exists_quietly(candidate) || exists_quietly(with_suffix(candidate, kPartSuffix));
  };
  std::filesystem::path candidate = dir / name;
  for (std::uint32_t n = 1; taken(candidate); ++n) candidate = dir / numbered_name(name, n);
  return candidate;
}

asio::awaitable<std::filesystem::path> find_destination(asio::thread_pool& pool, std::filesystem::path dir,
                                                        std::string name) {
  // Captures by reference only: g++ 12 copies a coroutine's lambda argument bitwise,
  // which breaks captured strings; the referenced locals outlive the await.
  co_return co_await runtime::run_blocking(pool, [&dir, &name] { return free_destination(dir, name); });
}

}  // namespace ondrix::files
