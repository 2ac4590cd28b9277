/*
 * Writes and removes the desktop entry that starts the program at login. enable() has entry_text()
 * build the text before it touches the disk, so a refused path leaves no folder or file behind.
 * enable() and disable() meet on the same file through entry_path(), worked out anew on each call.
 */
#include "apps/desktop/settings/autostart.hpp"

#include <system_error>

#include "base/json.hpp"
#include "platform/platform.hpp"

namespace ondrix::autostart {

std::filesystem::path entry_path() {
  // The parent is taken because the autostart folder lies beside the program's own folder, not in
  // it.
  return platform::roaming_dir().parent_path() / "autostart" / "ondrix.desktop";
}

Result<std::string, std::string> entry_text(const std::filesystem::path& program) {
  const std::string& raw = program.native();
  // Inside the quotes '"', '`', '$' and '\' take a backslash; the value itself is a
  // string whose backslashes are escapes too, so each one is doubled again; '%' is a
  // field code unless doubled.
  std::string quoted = "\"";
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Err{std::string("the program path cannot be written into an autostart entry")};
    // With both levels of escaping, /opt/a$b 5% is written as "/opt/a\\$b 5%%".
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Ondrix\nExec=" + quoted + " --minimized\n";
}

Result<std::filesystem::path, std::string> program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{ec.message()};
  return p;
}

Result<void, std::string> enable(const std::filesystem::path& program) {
  auto text = entry_text(program);
  if (!text) return Err{std::move(text).error()};
  const auto file = entry_path();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Err{"cannot create " + file.parent_path().string() + ": " + ec.message()};
  return json::write_atomic(file, *text, true);
}

Result<void, std::string> disable() {
  const auto file = entry_path();
  std::error_code ec;
  // remove() tells a missing file by its return value and leaves ec clear, so a second call
  // succeeds.
  std::filesystem::remove(file, ec);
  if (ec) return Err{"cannot remove " + file.string() + ": " + ec.message()};
  return {};
}

}  // namespace ondrix::autostart
