// The name of the per-user socket that ondrix-desktop serves and its clients (a second
// start, ondrix-host) open. Plain functions over the environment: no runtime, no GTK, so
// that ondrix-host links this alone.
//
// The socket is private to the user: it lives in $XDG_RUNTIME_DIR when that folder is the
// user's and closed to others, else in /tmp/ondrix-<uid>/, a 0700 folder of the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ondrix::ipc {

// Maps a user name (UTF-8) to the socket-name characters: ASCII capitals to small
// letters, small letters and digits unchanged, every other character (each non-ASCII
// character too) to one "_". Invalid UTF-8 gives "default".
std::string map_user_name(std::string_view name);

// The socket's file name for the current user: "ondrix-" + the mapped value of USER
// (else LOGNAME); "default" when both are absent or not valid UTF-8. Never fails.
std::string socket_file_name();

// /tmp/ondrix-<uid>: the socket's folder when $XDG_RUNTIME_DIR is unusable.
std::filesystem::path fallback_folder();

// True for an absolute path to a folder (not a link) of this user, closed to others.
bool usable_runtime_folder(const char* folder);

// The socket's full path: $XDG_RUNTIME_DIR/<socket_file_name()> when that variable is a
// usable runtime folder (above), else /tmp/ondrix-<uid>/<socket_file_name()>. Never
// fails; the fallback folder is made and checked when the first instance binds.
std::filesystem::path pipe_name();

}  // namespace ondrix::ipc
