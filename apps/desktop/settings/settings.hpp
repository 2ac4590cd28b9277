// settings: the record of every user option, its two JSON forms (the compact one of the
// page and the indented one of settings.json), all-or-nothing reading, the cleaning rules,
// the shared current copy, and putting the interface language into force.
//
// Reading never trusts the input: a value of the wrong type, a number past its field's
// width, a key given twice (refused by json::parse_strict on text) or anything but an
// object where a record is expected refuses the whole record with a message. Keys that
// are not fields are skipped; missing keys take the field's default. Ranges and texts
// are cleaned afterwards by Settings::normalize, which every caller applies.
//
// Threading: the records are plain values. SettingsStore is the one shared copy; see there.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::settings {

// A reading error: the reader's one-line message, shown to the user as it is.
using ReadError = std::string;

// Default extension lists (the page carries the same texts for its reset buttons).
inline constexpr std::string_view kCaptureExtensions =
    "3gp 7z aac ace aif apk arj asf avi bin bz2 deb dmg exe flac flv gz img iso jar lzh m4a "
    "m4v mkv mov mp3 mp4 mpeg mpg msi msix msu ogg ogv opus pkg rar rpm tar tgz wav webm wma "
    "wmv xz z zip zst";
inline constexpr std::string_view kScanExtensions =
    "7z apk appx bat cab cmd com cpl dll docm exe gz hta iso jar js lnk msi msix ps1 rar reg "
    "scr tar vbs xlsm xz zip";
inline constexpr std::string_view kLoopbackBypass = "localhost, 127.0.0.1";

struct Scheduler {
  bool enabled = false;
  std::string start = "02:00";  // "HH:MM" after normalisation; empty = none
  std::string stop;             // likewise; empty = no stop time
  std::array<bool, 7> days{true, true, true, true, true, true, true};  // [0] = Monday
  bool shutdown_when_done = false;

  static Result<Scheduler, ReadError> deserialize(std::string_view bytes);
  static Result<Scheduler, ReadError> from_value(const json::Value& v);
  json::Value to_value() const;

  bool operator==(const Scheduler&) const = default;
};

struct ProxySettings {
  std::string mode = "system";  // "system", "manual" or "none"
  std::string kind = "http";    // "http", "https" or "socks5"
  std::string host;
  std::uint16_t port = 8080;
  std::string user;
  std::string password_enc;             // opaque protected blob, lower-case hex; empty = none
  std::optional<std::string> password;  // typed by the user just now; read, never written
  std::string bypass = std::string(kLoopbackBypass);

  // `default` is a keyword in C++, hence the plural.
  static ProxySettings defaults() { return {}; }
  static Result<ProxySettings, ReadError> deserialize(std::string_view bytes);
  static Result<ProxySettings, ReadError> from_value(const json::Value& v);
  // Every field but `password`.
  json::Value to_value() const;

  // All eight fields, `password` included.
  bool operator==(const ProxySettings&) const = default;
};

struct AntivirusSettings {
  bool mark_internet = true;
  bool scan = true;
  std::string extensions = std::string(kScanExtensions);
  std::string command;  // empty = the system's default scanner
  std::string args = "%f";

  static Result<AntivirusSettings, ReadError> deserialize(std::string_view bytes);
  static Result<AntivirusSettings, ReadError> from_value(const json::Value& v);
  json::Value to_value() const;

  bool operator==(const AntivirusSettings&) const = default;
};

struct Settings {
  std::string download_dir;  // empty = the user's Downloads folder
  bool category_folders = false;
  std::uint8_t connections = 8;   // 1..32 after normalisation
  std::uint8_t max_parallel = 3;  // 1..20 after normalisation
  std::uint32_t speed_limit_kbps = 0;  // KiB/s; 0 = no limit
  bool capture_enabled = true;
  std::string capture_extensions = std::string(kCaptureExtensions);
  bool start_with_windows = false;
  bool sound_on_complete = true;
  bool notify_on_complete = true;
  bool clipboard_monitor = true;
  bool close_to_tray = true;
  bool auto_update = true;
  std::string language = "auto";
  bool setup_done = false;
  Scheduler scheduler;
  ProxySettings proxy;
  AntivirusSettings antivirus;

  static Settings defaults() { return {}; }

  // settings.json's bytes: exactly one JSON value, optionally surrounded by space, tab,
  // CR or LF; a byte-order mark or any other byte around it is an error.
  static Result<Settings, ReadError> deserialize(std::string_view bytes);
  // An already parsed value (the page's `settings` argument).
  static Result<Settings, ReadError> from_value(const json::Value& v);

  // The record as a JSON object, keys in field order, the plain password left out.
  json::Value to_value() const;
  // Compact text: the reply of get_settings/set_settings and the `settings` event.
  std::string serialize() const;
  // 2-space indented text without a final line break: the content of settings.json.
  std::string serialize_pretty() const;

  // Clamps the bounded numbers and cleans the texts; never fails.
  static Settings normalize(Settings s);

  bool operator==(const Settings&) const = default;
};

// Splits at Unicode white space, ',' and ';', drops leading dots, lower-cases ASCII and
// keeps only pieces made of ASCII letters and digits, joined by single spaces in order.
std::string clean_extension_list(std::string_view list);

// A time of day as hour ':' minute (each an optional '+' and decimal digits, hour <= 23,
// minute <= 59), surrounding white space ignored, rewritten as exactly "HH:MM"; the page
// compares that form. Anything else gives nothing.
std::optional<std::string> normalize_time(std::string_view text);

// Reads settings.json all or nothing and normalises the result: a missing, unreadable or
// unparsable file gives the normalised defaults, silently. The file is not touched.
Settings load(const std::filesystem::path& file);

// Writes `s` as settings.json: the indented form to "<file>.tmp", renamed over `file`
// (the parent folder is created 0700 when missing). A file already there that does not
// read as settings (a hand edit gone wrong) is first renamed to "<file>.bad", replacing an
// older one, so it is never silently lost. The error is a one-line message.
Result<void, std::string> save(const std::filesystem::path& file, const Settings& s);

// "<file>.bad": where save() keeps an unreadable settings file.
std::filesystem::path bad_copy_path(const std::filesystem::path& file);

// The one current copy of the settings, shared by every reader.
//
// Threading: get() and replace() may be called from any thread; each takes the lock for
// one copy and releases it, so a reader sees either the whole old or the whole new record.
// Move a store only before it is shared.
class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, Settings current);
  SettingsStore(SettingsStore&& other) noexcept;
  SettingsStore& operator=(SettingsStore&&) = delete;

  // settings::load of `file`, kept with its path.
  static SettingsStore load(std::filesystem::path file);

  // An independent copy of the current record.
  Settings get() const;
  // Puts a new record in force; the caller has normalised it and saved it to path().
  void replace(Settings next);
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Settings current_;
};

// The catalogue code chosen for the user's preferred language names: for each name in
// order, the code equal to it, else the code equal to its primary part (before '-' or
// '_'), else the first code with that primary part (ASCII case ignored); the first name
// that matches decides. No match gives "en".
std::string choose_language(std::span<const std::string> preferred);

// Puts the `language` setting into force on the message catalogue with exactly one
// i18n::set_language call: "auto" (exactly so) follows platform::preferred_languages()
// through choose_language; anything else is handed on unchanged.
void apply_language(std::string_view language);

}  // namespace ondrix::settings
