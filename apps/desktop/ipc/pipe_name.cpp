#include "apps/desktop/ipc/pipe_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"

namespace ondrix::ipc {

namespace {

// The length of the UTF-8 sequence that starts with `lead`; the input is known valid.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string map_user_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return "default";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t len = utf8_length(c);
    if (len == 1 && c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    i += len;
  }
  return out;
}

std::string socket_file_name() {
  const char* user = std::getenv("USER");
  if (!user) user = std::getenv("LOGNAME");
  return "ondrix-" + (user ? map_user_name(user) : std::string("default"));
}

std::filesystem::path fallback_folder() {
  return std::filesystem::path("/tmp") / ("ondrix-" + std::to_string(::geteuid()));
}

bool usable_runtime_folder(const char* folder) {
  if (!folder || folder[0] != '/') return false;
  struct stat st {};
  return ::lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::filesystem::path pipe_name() {
  // A runtime folder the first instance would refuse must not be the path either: every
  // start would then fail there and run as a first instance of its own.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (usable_runtime_folder(runtime)) return std::filesystem::path(runtime) / socket_file_name();
  return fallback_folder() / socket_file_name();
}

}  // namespace ondrix::ipc
