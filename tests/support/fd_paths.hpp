// Paths through an open folder ("/proc/self/fd/N/name") as the folder's own path, for
// the recorders and fault hooks of tests that look for a file by its folder's name.
// Raw system calls only: it runs inside interposed file functions.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace ondrix::testing {

inline std::string resolved_path(const char* path) {
  constexpr std::string_view kThrough = "/proc/self/fd/";
  const std::string_view p = path == nullptr ? std::string_view() : std::string_view(path);
  if (!p.starts_with(kThrough)) return std::string(p);
  const auto slash = p.find('/', kThrough.size());
  const std::string link(p.substr(0, slash));
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return std::string(p);
  std::string out(target, static_cast<std::size_t>(n));
  if (slash != std::string_view::npos) out += p.substr(slash);
  return out;
}

}  // namespace ondrix::testing
