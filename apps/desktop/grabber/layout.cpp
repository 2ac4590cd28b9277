#include "apps/desktop/grabber/layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "engine/files.hpp"

namespace ondrix::grabber {

namespace {

// The first `n` Unicode scalar values of the text (a broken byte counts as one).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t k = 1;
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    i += k;
  }
  return std::string(s.substr(0, i));
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::string site_folder(const url::Url& address) {
  std::string folder(address.hostname());
  if (folder.empty()) folder = "site";
  if (address.port()) folder += "_" + std::to_string(*address.port());
  return files::sanitize(folder);
}

std::filesystem::path local_path(const std::filesystem::path& root, const url::Url& address, bool page) {
  std::filesystem::path out = root / site_folder(address);

  const std::string path = address.has_opaque_path() ? std::string() : address.pathname();
  std::string name;
  if (path.starts_with('/')) {
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        name = std::string(rest);
        break;
      }
      const std::string_view segment = rest.substr(0, slash);
      if (!segment.empty() && segment != "." && segment != "..") out /= files::sanitize(segment);
      rest.remove_prefix(slash + 1);
    }
  }
  if (name.empty()) name = "index.html";

  if (const auto query = address.query(); query && !query->empty()) {
    const std::string part = first_chars(*query, 60);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      name = name.substr(0, dot) + "_" + part + "." + name.substr(dot + 1);
    } else {
      name += "_" + part;
    }
  }
  if (page && !ends_with_ci(name, ".html") && !ends_with_ci(name, ".htm")) name += ".html";
  out /= files::sanitize(first_chars(name, 150));
  return out;
}

bool save_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return false;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd.release()) == 0;
}

}  // namespace ondrix::grabber
