#include "platform/platform.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <dlfcn.h>
#include <glib.h>

#include "base/text.hpp"

namespace ondrix::platform {
namespace {

namespace fs = std::filesystem;

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// XDG base variables count only when they hold an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  std::string_view v = env(name);
  if (v.empty() || v.front() != '/') return std::nullopt;
  return fs::path(v);
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C", "POSIX" and empty names give the empty text.
std::string language_name(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  return std::string(name);
}

}  // namespace

std::string Error::text() const {
  return "cannot create " + path.string() + ": " + code.message() + " (os error " +
         std::to_string(code.value()) + ")";
}

fs::path temp_dir() {
  if (auto tmp = absolute_env("TMPDIR")) return *tmp;
  return "/tmp";
}

fs::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return temp_dir();
}

fs::path roaming_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config / "ondrix";
  return home_dir() / ".config" / "ondrix";
}

fs::path local_dir() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / "ondrix";
  return home_dir() / ".local" / "share" / "ondrix";
}

Result<void, Error> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::path parent = dir.parent_path();
    if (!fs::is_directory(parent, ec)) {
      auto made = ensure_private_dir(parent);
      if (!made) return made;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Someone else may have created it in the meantime; only a folder will do.
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
    int e = errno == EEXIST ? ENOTDIR : errno;
    return Err{Error{std::error_code(e, std::generic_category()), dir}};
  }
  return {};
}

Result<fs::path, Error> ensure_roaming_dir() {
  fs::path dir = roaming_dir();
  auto made = ensure_private_dir(dir);
  if (!made) return Err{std::move(made).error()};
  return dir;
}

// GLib is loaded when the folder is first asked for, not linked: this is all the platform
// layer needs of it, and loading it at start costs every process that never asks (the
// fetch tool, the host) some 0.7 MiB of resident pages. In the desktop program it is
// already loaded, and this only finds it.
fs::path downloads_dir() {
  using SpecialDir = const gchar* (*)(GUserDirectory);
  static const SpecialDir special_dir = [] {
    void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    return glib ? reinterpret_cast<SpecialDir>(::dlsym(glib, "g_get_user_special_dir")) : nullptr;
  }();
  if (const gchar* configured = special_dir ? special_dir(G_USER_DIRECTORY_DOWNLOAD) : nullptr;
      configured && configured[0] != '\0')
    return fs::path(configured);
  // Never the temporary folder: finished files there are gone at the next boot. The
  // download that first needs it creates it.
  return home_dir() / "Downloads";
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view entry) {
    if (!text::is_valid_utf8(entry)) return false;
    if (std::string name = language_name(entry); !name.empty()) out.push_back(std::move(name));
    return true;
  };

  std::string_view list = env("LANGUAGE");
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    if (!add(list.substr(0, colon))) return out;
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  // POSIX precedence: the first one set decides the messages locale.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string_view v = env(name); !v.empty()) {
      add(v);
      break;
    }
  }
  return out;
}

std::string user_name() {
  if (std::string_view user = env("USER"); !user.empty()) return std::string(user);
  return std::string(env("LOGNAME"));
}

}  // namespace ondrix::platform
