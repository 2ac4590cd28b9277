#include "apps/desktop/settings/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"

namespace ondrix::settings {
namespace {

namespace fs = std::filesystem;

// ---- reading ------------------------------------------------------------------------------

// The object under `key`, when given. Null is a value here, so a null record is refused
// by the nested reader instead of passing for "absent".
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string join(const std::string& context, std::string_view key) {
  return context + "." + std::string(key);
}

Result<json::Value, ReadError> parse_file_text(std::string_view bytes) {
  // The JSON parser would skip a byte-order mark silently; the file format has none.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return Err{ReadError("byte-order mark before the JSON text")};
  return json::parse_strict(bytes);
}

Result<Scheduler, ReadError> read_scheduler(const json::Value& v, const std::string& context) {
  Scheduler s;
  json::ObjectReader r(v, context);
  r.defaulted("enabled", s.enabled)
      .defaulted("start", s.start)
      .defaulted("stop", s.stop)
      .defaulted("shutdownWhenDone", s.shutdown_when_done);
  if (!r.ok()) return Err{r.error()};
  if (const json::Value* days = member(v, "days")) {
    if (!days->is_array() || days->size() != s.days.size())
      return Err{join(context, "days") + ": expected an array of 7 booleans"};
    for (std::size_t i = 0; i < s.days.size(); ++i) {
      const json::Value& day = (*days)[i];
      if (!day.is_boolean())
        return Err{join(context, "days") + "[" + std::to_string(i) + "]: expected a boolean"};
      s.days[i] = day.get<bool>();
    }
  }
  return s;
}

Result<ProxySettings, ReadError> read_proxy(const json::Value& v, const std::string& context) {
  ProxySettings p;
  json::ObjectReader r(v, context);
  r.defaulted("mode", p.mode)
      .defaulted("kind", p.kind)
      .defaulted("host", p.host)
      .defaulted("port", p.port)
      .defaulted("user", p.user)
      .defaulted("passwordEnc", p.password_enc)
      .optional("password", p.password)
      .defaulted("bypass", p.bypass);
  if (!r.ok()) return Err{r.error()};
  return p;
}

Result<AntivirusSettings, ReadError> read_antivirus(const json::Value& v, const std::string& context) {
  AntivirusSettings a;
  json::ObjectReader r(v, context);
  r.defaulted("markInternet", a.mark_internet)
      .defaulted("scan", a.scan)
      .defaulted("extensions", a.extensions)
      .defaulted("command", a.command)
      .defaulted("args", a.args);
  if (!r.ok()) return Err{r.error()};
  return a;
}

Result<Settings, ReadError> read_settings(const json::Value& v) {
  const std::string context = "settings";
  Settings s;
  json::ObjectReader r(v, context);
  r.defaulted("downloadDir", s.download_dir)
      .defaulted("categoryFolders", s.category_folders)
      .defaulted("connections", s.connections)
      .defaulted("maxParallel", s.max_parallel)
      .defaulted("speedLimitKbps", s.speed_limit_kbps)
      .defaulted("captureEnabled", s.capture_enabled)
      .defaulted("captureExtensions", s.capture_extensions)
      .defaulted("startWithWindows", s.start_with_windows)
      .defaulted("soundOnComplete", s.sound_on_complete)
      .defaulted("notifyOnComplete", s.notify_on_complete)
      .defaulted("clipboardMonitor", s.clipboard_monitor)
      .defaulted("closeToTray", s.close_to_tray)
      .defaulted("autoUpdate", s.auto_update)
      .defaulted("language", s.language)
      .defaulted("setupDone", s.setup_done);
  if (!r.ok()) return Err{r.error()};
  if (const json::Value* sub = member(v, "scheduler")) {
    auto read = read_scheduler(*sub, join(context, "scheduler"));
    if (!read) return Err{std::move(read).error()};
    s.scheduler = std::move(read).value();
  }
  if (const json::Value* sub = member(v, "proxy")) {
    auto read = read_proxy(*sub, join(context, "proxy"));
    if (!read) return Err{std::move(read).error()};
    s.proxy = std::move(read).value();
  }
  if (const json::Value* sub = member(v, "antivirus")) {
    auto read = read_antivirus(*sub, join(context, "antivirus"));
    if (!read) return Err{std::move(read).error()};
    s.antivirus = std::move(read).value();
  }
  return s;
}

template <class Record, class Reader>
Result<Record, ReadError> read_text(std::string_view bytes, Reader reader) {
  auto parsed = parse_file_text(bytes);
  if (!parsed) return Err{std::move(parsed).error()};
  return reader(parsed.value());
}

// ---- cleaning -----------------------------------------------------------------------------

// Decodes the code point at `i`; a malformed sequence counts as one non-space byte.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// One part of a time: an optional '+' and at least one digit, value at most 255.
std::optional<unsigned> time_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool valid_language_setting(std::string_view language) {
  if (language.empty() || language.size() > 10) return false;
  for (char c : language)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

// ---- files --------------------------------------------------------------------------------

std::string primary_part(std::string_view tag, std::string_view separators) {
  return std::string(tag.substr(0, tag.find_first_of(separators)));
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

Result<Scheduler, ReadError> Scheduler::deserialize(std::string_view bytes) {
  return read_text<Scheduler>(bytes, [](const json::Value& v) { return read_scheduler(v, "scheduler"); });
}
Result<Scheduler, ReadError> Scheduler::from_value(const json::Value& v) {
  return read_scheduler(v, "scheduler");
}
json::Value Scheduler::to_value() const {
  json::Value v = json::Value::object();
  v["enabled"] = enabled;
  v["start"] = start;
  v["stop"] = stop;
  v["days"] = json::Value::array();
  for (bool day : days) v["days"].push_back(day);
  v["shutdownWhenDone"] = shutdown_when_done;
  return v;
}

Result<ProxySettings, ReadError> ProxySettings::deserialize(std::string_view bytes) {
  return read_text<ProxySettings>(bytes, [](const json::Value& v) { return read_proxy(v, "proxy"); });
}
Result<ProxySettings, ReadError> ProxySettings::from_value(const json::Value& v) {
  return read_proxy(v, "proxy");
}
json::Value ProxySettings::to_value() const {
  json::Value v = json::Value::object();
  v["mode"] = mode;
  v["kind"] = kind;
  v["host"] = host;
  v["port"] = port;
  v["user"] = user;
  v["passwordEnc"] = password_enc;
  v["bypass"] = bypass;
  return v;
}

Result<AntivirusSettings, ReadError> AntivirusSettings::deserialize(std::string_view bytes) {
  return read_text<AntivirusSettings>(bytes,
                                      [](const json::Value& v) { return read_antivirus(v, "antivirus"); });
}
Result<AntivirusSettings, ReadError> AntivirusSettings::from_value(const json::Value& v) {
  return read_antivirus(v, "antivirus");
}
json::Value AntivirusSettings::to_value() const {
  json::Value v = json::Value::object();
  v["markInternet"] = mark_internet;
  v["scan"] = scan;
  v["extensions"] = extensions;
  v["command"] = command;
  v["args"] = args;
  return v;
}

Result<Settings, ReadError> Settings::deserialize(std::string_view bytes) {
  return read_text<Settings>(bytes, read_settings);
}
Result<Settings, ReadError> Settings::from_value(const json::Value& v) {
  if (!v.is_array()) return read_settings(v);
  // The positional form: the values in the order of the keys, the trailing ones left out.
  static constexpr const char* kKeys[] = {
      "downloadDir",     "categoryFolders",  "connections",       "maxParallel",
      "speedLimitKbps",  "captureEnabled",   "captureExtensions", "startWithWindows",
      "soundOnComplete", "notifyOnComplete", "clipboardMonitor",  "closeToTray",
      "autoUpdate",      "language",         "setupDone",         "scheduler",
      "proxy",           "antivirus"};
  constexpr std::size_t kCount = std::size(kKeys);
  if (v.size() > kCount)
    return Err{ReadError("settings: expected at most " + std::to_string(kCount) +
                         " values, found " + std::to_string(v.size()))};
  json::Value object = json::Value::object();
  for (std::size_t i = 0; i < v.size(); ++i) object[kKeys[i]] = v[i];
  return read_settings(object);
}

json::Value Settings::to_value() const {
  json::Value v = json::Value::object();
  v["downloadDir"] = download_dir;
  v["categoryFolders"] = category_folders;
  v["connections"] = connections;
  v["maxParallel"] = max_parallel;
  v["speedLimitKbps"] = speed_limit_kbps;
  v["captureEnabled"] = capture_enabled;
  v["captureExtensions"] = capture_extensions;
  v["startWithWindows"] = start_with_windows;
  v["soundOnComplete"] = sound_on_complete;
  v["notifyOnComplete"] = notify_on_complete;
  v["clipboardMonitor"] = clipboard_monitor;
  v["closeToTray"] = close_to_tray;
  v["autoUpdate"] = auto_update;
  v["language"] = language;
  v["setupDone"] = setup_done;
  v["scheduler"] = scheduler.to_value();
  v["proxy"] = proxy.to_value();
  v["antivirus"] = antivirus.to_value();
  return v;
}

std::string Settings::serialize() const { return json::dump_compact(to_value()); }
std::string Settings::serialize_pretty() const { return json::dump_pretty(to_value()); }

Settings Settings::normalize(Settings s) {
  if (s.connections < 1) s.connections = 1;
  if (s.connections > 32) s.connections = 32;
  if (s.max_parallel < 1) s.max_parallel = 1;
  if (s.max_parallel > 20) s.max_parallel = 20;
  s.capture_extensions = clean_extension_list(s.capture_extensions);
  s.antivirus.extensions = clean_extension_list(s.antivirus.extensions);
  s.antivirus.command = trimmed(s.antivirus.command);
  if (!valid_language_setting(s.language)) s.language = "auto";

  ProxySettings& p = s.proxy;
  if (p.mode != "system" && p.mode != "manual" && p.mode != "none") p.mode = "system";
  if (p.kind != "http" && p.kind != "https" && p.kind != "socks5") p.kind = "http";
  std::string host = trimmed(p.host);
  if (auto scheme_end = host.find("://"); scheme_end != std::string::npos) host.erase(0, scheme_end + 3);
  while (!host.empty() && host.back() == '/') host.pop_back();
  p.host = std::move(host);
  p.user = trimmed(p.user);
  if (p.mode == "manual" && p.host.empty()) p.mode = "system";

  // The page fires the scheduler when the clock's "HH:MM" equals the stored text, so any
  // other spelling of a valid time would never fire.
  s.scheduler.start = normalize_time(s.scheduler.start).value_or("");
  s.scheduler.stop = normalize_time(s.scheduler.stop).value_or("");
  return s;
}

std::string clean_extension_list(std::string_view list) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    std::size_t dots = piece.find_first_not_of('.');
    if (dots == std::string::npos) dots = piece.size();
    std::string_view word = std::string_view(piece).substr(dots);
    bool keep = !word.empty();
    for (char c : word) keep = keep && is_ascii_alnum(c);
    if (keep) {
      if (!out.empty()) out += ' ';
      out += text::ascii_lower(word);
    }
    piece.clear();
  };
  for (std::size_t i = 0; i < list.size();) {
    char32_t cp = 0;
    std::size_t n = next_code_point(list, i, cp);
    if (cp == ',' || cp == ';' || text::is_unicode_space(cp)) flush();
    else piece.append(list.substr(i, n));
    i += n;
  }
  flush();
  return out;
}

std::optional<std::string> normalize_time(std::string_view time) {
  std::string_view t = text::trim(time);
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = time_part(t.substr(0, colon));
  auto minute = time_part(t.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  char out[8];
  std::snprintf(out, sizeof out, "%02u:%02u", *hour, *minute);
  return std::string(out);
}

// ---- file and store -----------------------------------------------------------------------

fs::path bad_copy_path(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad";
  return bad;
}

Settings load(const fs::path& file) {
  Settings s;
  if (auto bytes = file::read_regular(file)) {
    if (auto read = Settings::deserialize(*bytes)) s = std::move(read).value();
  }
  return Settings::normalize(std::move(s));
}

Result<void, std::string> save(const fs::path& file, const Settings& s) {
  if (file.has_parent_path()) {
    auto made = platform::ensure_private_dir(file.parent_path());
    if (!made) return Err{made.error().text()};
  }
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    auto bytes = file::read_regular(file);
    bool readable = bytes && Settings::deserialize(*bytes).ok();
    if (!readable) {
      fs::path bad = bad_copy_path(file);
      if (::rename(file.c_str(), bad.c_str()) != 0)
        return Err{"cannot keep the unreadable " + file.string() + " as " + bad.string() + ": " +
                   std::strerror(errno)};
    }
  }
  return json::write_atomic(file, s.serialize_pretty(), /*sync=*/true);
}

SettingsStore::SettingsStore(fs::path file, Settings current)
    : file_(std::move(file)), current_(std::move(current)) {}

SettingsStore::SettingsStore(SettingsStore&& other) noexcept
    : file_(std::move(other.file_)), current_(std::move(other.current_)) {}

SettingsStore SettingsStore::load(fs::path file) {
  Settings current = settings::load(file);
  return SettingsStore(std::move(file), std::move(current));
}

Settings SettingsStore::get() const {
  std::lock_guard guard(mutex_);
  return current_;
}

void SettingsStore::replace(Settings next) {
  std::lock_guard guard(mutex_);
  current_ = std::move(next);
}

// ---- interface language -------------------------------------------------------------------

std::string choose_language(std::span<const std::string> preferred) {
  for (const std::string& name : preferred) {
    if (name.empty()) continue;
    for (std::string_view code : i18n::kLanguages)
      if (text::iequals_ascii(name, code)) return std::string(code);
    const std::string primary = primary_part(name, "-_");
    for (std::string_view code : i18n::kLanguages)
      if (text::iequals_ascii(primary, code)) return std::string(code);
    for (std::string_view code : i18n::kLanguages)
      if (text::iequals_ascii(primary, primary_part(code, "-"))) return std::string(code);
  }
  return "en";
}

void apply_language(std::string_view language) {
  if (language == "auto") {
    const std::vector<std::string> preferred = platform::preferred_languages();
    i18n::set_language(choose_language(preferred));
  } else {
    i18n::set_language(language);
  }
}

}  // namespace ondrix::settings
