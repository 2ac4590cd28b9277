// autostart: starting the program, minimised, when the user logs in, as an XDG autostart
// entry ($XDG_CONFIG_HOME/autostart/ondrix.desktop) whose Exec line is the quoted
// program path followed by --minimized.
//
// Threading: plain file operations; call from the blocking pool. Two processes writing
// at once each write a whole entry (temporary file, then rename).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace ondrix::autostart {

// $XDG_CONFIG_HOME/autostart/ondrix.desktop (~/.config when the variable is unusable).
std::filesystem::path entry_path();

// The entry's text for `program`. A path holding a line break or another control
// character cannot be written into an Exec line and is refused.
Result<std::string, std::string> entry_text(const std::filesystem::path& program);

// The running program's own file (/proc/self/exe); the error is the system's text.
Result<std::filesystem::path, std::string> program_path();

// Writes the entry for `program` (creating the folder); the error is a one-line text.
Result<void, std::string> enable(const std::filesystem::path& program);

// Removes the entry; an entry that is already gone is no error.
Result<void, std::string> disable();

}  // namespace ondrix::autostart
