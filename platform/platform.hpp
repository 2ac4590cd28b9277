// platform: where the program keeps its files and who the user is, as the desktop
// provides it (XDG base folders, the GLib user folders, the locale variables).
//
// Threading: every function reads the process environment and may be called from any
// thread, as long as nobody changes the environment (setenv) at the same time.
// Nothing here caches, each call looks again; only GLib keeps the user folders it read
// for downloads_dir() (see there).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace ondrix::platform {

// The one error of this module: an operating-system call on a path that failed.
struct Error {
  std::error_code code;
  std::filesystem::path path;

  // "cannot create /home/u/.config/ondrix: Permission denied (os error 13)"
  std::string text() const;
};

// The user's home folder: $HOME when it is an absolute path, else the password
// database's entry for the current uid, else the temporary folder.
std::filesystem::path home_dir();

// Per-user roaming data: $XDG_CONFIG_HOME/ondrix, or ~/.config/ondrix when the variable
// is unset, empty or not absolute (as the XDG rules say). Not created.
std::filesystem::path roaming_dir();

// Per-user local data: $XDG_DATA_HOME/ondrix, or ~/.local/share/ondrix. Not created.
std::filesystem::path local_dir();

// Creates `dir` and any missing parent with mode 0700 (owner only). A folder that
// already exists is left as it is; a non-folder in the way is an error.
Result<void, Error> ensure_private_dir(const std::filesystem::path& dir);

// roaming_dir(), created 0700 when missing.
Result<std::filesystem::path, Error> ensure_roaming_dir();

// The user's Downloads folder: the desktop's configured one (XDG user dirs through
// GLib), else ~/Downloads, existing or not (the first download into it creates it).
// Never fails; creates nothing. GLib, loaded at the first call (without it the configured
// folder is skipped), reads its user-dirs file once per process.
std::filesystem::path downloads_dir();

// The temporary folder ($TMPDIR when absolute, else /tmp).
std::filesystem::path temp_dir();

// The user's preferred interface languages, most preferred first: the entries of
// LANGUAGE (a colon list), then the locale that rules messages, the first set of LC_ALL,
// LC_MESSAGES and LANG. Each name loses its ".codeset" and "@modifier"; empty names and
// "C"/"POSIX" are skipped. A name that is not valid UTF-8 ends the list.
std::vector<std::string> preferred_languages();

// The login name: $USER, else $LOGNAME; empty when neither is set.
std::string user_name();

}  // namespace ondrix::platform
