/*
 * Turns settings into JSON and back, cleans them, keeps them on disk and puts the interface
 * language into force. One field list, each_field, drives reading, writing and the positional
 * form. Text goes through parse_file_text to read_record, which hands nested records and day flags
 * to read_part; that calls read_record again for a nested record. A wrong type refuses the whole
 * record, while a number out of range or an odd text passes the reader, so Settings::normalize has
 * to run afterwards. load() does both, save() writes the record as given, and SettingsStore guards
 * the current copy with a mutex.
 */
#include "apps/desktop/settings/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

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
  // The result points into `object`, so it must not outlive that value. A missing key and a
  // non-object both give null, and the caller then keeps the default.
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

// Each record's fields once, in the order of their keys, so that reading and writing
// cannot drift apart. A std::optional field is read but never written (the password the
// user just typed); the day flags and the nested records are read after the plain fields,
// each with messages of its own.
template <class S, class F>
void each_field(S& s, F&& f) {
  using R = std::remove_const_t<S>;
  if constexpr (std::is_same_v<R, Scheduler>) {
    f("enabled", s.enabled);
    f("start", s.start);
    f("stop", s.stop);
    f("days", s.days);
    f("shutdownWhenDone", s.shutdown_when_done);
  } else if constexpr (std::is_same_v<R, ProxySettings>) {
    f("mode", s.mode);
    f("kind", s.kind);
    f("host", s.host);
    f("port", s.port);
    f("user", s.user);
    f("passwordEnc", s.password_enc);
    f("password", s.password);
    f("bypass", s.bypass);
  } else if constexpr (std::is_same_v<R, AntivirusSettings>) {
    f("markInternet", s.mark_internet);
    f("scan", s.scan);
    f("extensions", s.extensions);
    f("command", s.command);
    f("args", s.args);
  } else {
    // A record type without a branch above stops the build here instead of being read with the
    // wrong fields.
    static_assert(std::is_same_v<R, Settings>);
    // The order of these calls is also the order of the positional form in from_value: a field
    // inserted in the middle shifts the meaning of each value after it, so new fields belong at
    // the end.
    f("downloadDir", s.download_dir);
    f("categoryFolders", s.category_folders);
    f("connections", s.connections);
    f("maxParallel", s.max_parallel);
    f("speedLimitKbps", s.speed_limit_kbps);
    f("captureEnabled", s.capture_enabled);
    f("captureExtensions", s.capture_extensions);
    f("startWithWindows", s.start_with_windows);
    f("soundOnComplete", s.sound_on_complete);
    f("notifyOnComplete", s.notify_on_complete);
    f("clipboardMonitor", s.clipboard_monitor);
    f("closeToTray", s.close_to_tray);
    f("autoUpdate", s.auto_update);
    f("language", s.language);
    f("setupDone", s.setup_done);
    f("scheduler", s.scheduler);
    f("proxy", s.proxy);
    f("antivirus", s.antivirus);
  }
}

using Days = decltype(Scheduler::days);

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// A new nested record has to be named here as well as in each_field; otherwise read_record hands
// it to the plain-field reader.
template <class T>
constexpr bool is_record =
    std::is_same_v<T, Scheduler> || std::is_same_v<T, ProxySettings> || std::is_same_v<T, AntivirusSettings>;

// Fields that json::ObjectReader does not read.
template <class T>
constexpr bool is_part = is_record<T> || std::is_same_v<T, Days>;

// Declared ahead because read_record and the record form of read_part call each other, one level
// of nesting at a time.
template <class R>
Result<R, ReadError> read_record(const json::Value& v, const std::string& context);

// A part's error, if any.
std::optional<ReadError> read_part(const json::Value& days, const std::string& context, Days& out) {
  // The size test comes first so that days[i] below stays in range. A bad element leaves `out`
  // partly filled, which does no harm because read_record then returns the error and drops the
  // record. Read from a whole settings object, a bad third flag is reported as
  // "settings.scheduler.days[2]: expected a boolean".
  if (!days.is_array() || days.size() != out.size()) return context + ": expected an array of 7 booleans";
  for (std::size_t i = 0; i < out.size(); ++i) {
    const json::Value& day = days[i];
    if (!day.is_boolean()) return context + "[" + std::to_string(i) + "]: expected a boolean";
    out[i] = day.get<bool>();
  }
  return std::nullopt;
}

template <class R>
  requires is_record<R>
std::optional<ReadError> read_part(const json::Value& v, const std::string& context, R& out) {
  auto read = read_record<R>(v, context);
  if (!read) return std::move(read).error();
  out = std::move(read).value();
  return std::nullopt;
}

// Walks the field list twice over a default-constructed record: first the plain fields through
// ObjectReader, then the parts. Since the reader's state is tested between the walks, an error in
// a plain field is reported before one in a nested record, whatever their order in the JSON.
template <class R>
Result<R, ReadError> read_record(const json::Value& v, const std::string& context) {
  R record;
  json::ObjectReader r(v, context);
  each_field(record, [&r](const char* key, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_optional<T>) r.optional(key, field);
    else if constexpr (!is_part<T>) r.defaulted(key, field);
  });
  if (!r.ok()) return Err{r.error()};
  std::optional<ReadError> error;
  each_field(record, [&](const char* key, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_part<T>) {
      // each_field cannot be left early, so later parts are skipped by hand and the first error is
      // the one reported.
      if (error) return;
      // An absent part keeps the value its member initialiser gave it; a part present as null
      // reaches read_part and is checked there.
      if (const json::Value* part = member(v, key)) error = read_part(*part, join(context, key), field);
    }
  });
  if (error) return Err{std::move(*error)};
  return record;
}

template <class R>
json::Value write_record(const R& record) {
  json::Value v = json::Value::object();
  each_field(record, [&v](const char* key, const auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_optional<T>) {
      return;
    } else if constexpr (std::is_same_v<T, Days>) {
      v[key] = json::Value::array();
      for (bool day : field) v[key].push_back(day);
    } else if constexpr (is_record<T>) {
      // to_value calls write_record for the nested type, so the rule that optional fields are left
      // out holds at each level.
      v[key] = field.to_value();
    } else {
      v[key] = field;
    }
  });
  return v;
}

template <class R>
Result<R, ReadError> read_text(std::string_view bytes, const std::string& context) {
  auto parsed = parse_file_text(bytes);
  if (!parsed) return Err{std::move(parsed).error()};
  return read_record<R>(parsed.value(), context);
}

// ---- cleaning -----------------------------------------------------------------------------

// Decodes the code point at `i`; a malformed sequence counts as one non-space byte.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp) {
  // Needs i < s.size(). The result is how many bytes to step over and is at least 1, so a caller's
  // loop advances on bad input too. For the bytes C2 A0 the lead gives 2, and (2 << 6) | 0x20
  // makes U+00A0 with a length of 2.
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
  // A sequence cut off by the end of the text is refused before its missing bytes would be read.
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
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, below 0x80, so it counts as one bad byte
  // and not as '/'. Surrogates and values above U+10FFFF are refused likewise.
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
    // Testing after each digit keeps the value at 2559 or less before the test, so a long run of
    // digits cannot overflow. Leading zeros are accepted: "007" gives 7.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// Checks the form alone, not whether the catalogue has the language: "pt-BR" passes, while "pt_BR"
// fails for its underscore and normalize turns it into "auto".
bool valid_language_setting(std::string_view language) {
  if (language.empty() || language.size() > 10) return false;
  for (char c : language)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

// ---- files --------------------------------------------------------------------------------

std::string primary_part(std::string_view tag, std::string_view separators) {
  // Without a separator find_first_of gives npos, and substr then returns the whole tag.
  return std::string(tag.substr(0, tag.find_first_of(separators)));
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

// The three members every nested record has, over the field lists above.
#define ONDRIX_RECORD_IO(Record, context)                                     \
  Result<Record, ReadError> Record::deserialize(std::string_view bytes) {    \
    return read_text<Record>(bytes, context);                                \
  }                                                                          \
  Result<Record, ReadError> Record::from_value(const json::Value& v) {       \
    return read_record<Record>(v, context);                                  \
  }                                                                          \
  json::Value Record::to_value() const { return write_record(*this); }

// The text is the root of the path in error messages when a record is read by itself; inside
// Settings the same record is reported under "settings.scheduler".
ONDRIX_RECORD_IO(Scheduler, "scheduler")
ONDRIX_RECORD_IO(ProxySettings, "proxy")
ONDRIX_RECORD_IO(AntivirusSettings, "antivirus")

#undef ONDRIX_RECORD_IO

Result<Settings, ReadError> Settings::deserialize(std::string_view bytes) {
  return read_text<Settings>(bytes, "settings");
}
Result<Settings, ReadError> Settings::from_value(const json::Value& v) {
  if (!v.is_array()) return read_record<Settings>(v, "settings");
  // The positional form: the values in the order of the keys, the trailing ones left out.
  static const std::vector<const char*> kKeys = [] {
    std::vector<const char*> keys;
    const Settings defaults;
    // The keys are string literals, so the stored pointers stay valid. The default record exists
    // just to be walked, and the static list is built once, even when several threads get here
    // together.
    each_field(defaults, [&keys](const char* key, const auto&) { keys.push_back(key); });
    return keys;
  }();
  const std::size_t kCount = kKeys.size();
  // Has to come before the loop, which indexes kKeys by the position of each value.
  if (v.size() > kCount)
    return Err{ReadError("settings: expected at most " + std::to_string(kCount) +
                         " values, found " + std::to_string(v.size()))};
  json::Value object = json::Value::object();
  // An array of "/d" and true becomes an object with downloadDir "/d" and categoryFolders true,
  // which then takes the same path and the same checks as the object form.
  for (std::size_t i = 0; i < v.size(); ++i) object[kKeys[i]] = v[i];
  return read_record<Settings>(object, "settings");
}

json::Value Settings::to_value() const { return write_record(*this); }

std::string Settings::serialize() const { return json::dump_compact(to_value()); }
std::string Settings::serialize_pretty() const { return json::dump_pretty(to_value()); }

Settings Settings::normalize(Settings s) {
  // Out-of-range numbers go to the nearest bound, not to the default: 0 connections becomes 1 and
  // 200 becomes 32.
  if (s.connections < 1) s.connections = 1;
  if (s.connections > 32) s.connections = 32;
  if (s.max_parallel < 1) s.max_parallel = 1;
  if (s.max_parallel > 20) s.max_parallel = 20;
  s.capture_extensions = clean_extension_list(s.capture_extensions);
  s.antivirus.extensions = clean_extension_list(s.antivirus.extensions);
  // A command made of blanks becomes empty and so selects the default scanner.
  s.antivirus.command = trimmed(s.antivirus.command);
  if (!valid_language_setting(s.language)) s.language = "auto";

  ProxySettings& p = s.proxy;
  // The comparison is exact, so "Manual" with a capital also falls back to "system".
  if (p.mode != "system" && p.mode != "manual" && p.mode != "none") p.mode = "system";
  if (p.kind != "http" && p.kind != "https" && p.kind != "socks5") p.kind = "http";
  std::string host = trimmed(p.host);
  if (auto scheme_end = host.find("://"); scheme_end != std::string::npos) host.erase(0, scheme_end + 3);
  while (!host.empty() && host.back() == '/') host.pop_back();
  p.host = std::move(host);
  p.user = trimmed(p.user);
  // Must follow the cleaning of the host: a host that became empty there also counts as missing,
  // and manual mode without a host falls back to the system proxy.
  if (p.mode == "manual" && p.host.empty()) p.mode = "system";

  // The page fires the scheduler when the clock's "HH:MM" equals the stored text, so any
  // other spelling of a valid time would never fire.
  s.scheduler.start = normalize_time(s.scheduler.start).value_or("");
  s.scheduler.stop = normalize_time(s.scheduler.stop).value_or("");
  return s;
}

// Collects bytes in `piece` until a separator, then flush() keeps or drops the piece as a whole.
// ".ZIP, tar.gz;;mp3" gives "zip mp3": the leading dot is removed, the inner dot disqualifies
// "tar.gz", and the empty pieces between separators vanish. Duplicates stay.
std::string clean_extension_list(std::string_view list) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    std::size_t dots = piece.find_first_not_of('.');
    // A piece that is empty or all dots finds nothing; using its size gives an empty word, where
    // substr(npos) would throw.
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
    // Separators are tested on whole code points because Unicode spaces take several bytes. A
    // malformed byte is appended to the piece, which flush() then drops as not alphanumeric.
    std::size_t n = next_code_point(list, i, cp);
    if (cp == ',' || cp == ';' || text::is_unicode_space(cp)) flush();
    else piece.append(list.substr(i, n));
    i += n;
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return out;
}

std::optional<std::string> normalize_time(std::string_view time) {
  // " +7:5 " becomes "07:05". "24:00" fails the hour limit, and "1:2:3" fails because the minute
  // part "2:3" holds a colon.
  std::string_view t = text::trim(time);
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = time_part(t.substr(0, colon));
  auto minute = time_part(t.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  // The limits just tested keep both numbers to two digits, so the text takes six bytes with its
  // terminator.
  char out[8];
  std::snprintf(out, sizeof out, "%02u:%02u", *hour, *minute);
  return std::string(out);
}

// ---- file and store -----------------------------------------------------------------------

fs::path bad_copy_path(const fs::path& file) {
  // operator+= on a path appends plain text, without a separator and without replacing the
  // extension: settings.json gives settings.json.bad.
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
  // A bare file name has no parent folder, so there is nothing to create.
  if (file.has_parent_path()) {
    auto made = platform::ensure_private_dir(file.parent_path());
    if (!made) return Err{made.error().text()};
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as an existing file, fails
  // to read and is moved aside.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    auto bytes = file::read_regular(file);
    bool readable = bytes && Settings::deserialize(*bytes).ok();
    if (!readable) {
      fs::path bad = bad_copy_path(file);
      // Returning on failure, before anything is written, leaves the unreadable file in place. The
      // rename stays in the same folder, so it does not cross file systems.
      if (::rename(file.c_str(), bad.c_str()) != 0)
        return Err{"cannot keep the unreadable " + file.string() + " as " + bad.string() + ": " +
                   std::strerror(errno)};
    }
  }
  return json::write_atomic(file, s.serialize_pretty(), /*sync=*/true);
}

SettingsStore::SettingsStore(fs::path file, Settings current)
    : file_(std::move(file)), current_(std::move(current)) {}

// A mutex cannot be moved, so the new store starts with its own, and the other store's lock is not
// taken.
SettingsStore::SettingsStore(SettingsStore&& other) noexcept
    : file_(std::move(other.file_)), current_(std::move(other.current_)) {}

SettingsStore SettingsStore::load(fs::path file) {
  // The qualified name picks the free function, as plain load would find this static member. It
  // runs before `file` is moved from.
  Settings current = settings::load(file);
  return SettingsStore(std::move(file), std::move(current));
}

Settings SettingsStore::get() const {
  // The returned copy is made before the guard is destroyed, so the lock covers the whole copy.
  std::lock_guard guard(mutex_);
  return current_;
}

void SettingsStore::replace(Settings next) {
  std::lock_guard guard(mutex_);
  current_ = std::move(next);
}

// ---- interface language -------------------------------------------------------------------

std::string choose_language(std::span<const std::string> preferred) {
  // The three searches run in full for one name before the next is tried, so a loose match on the
  // first choice beats an exact match on the second. With "pt-BR" as the sole Portuguese code,
  // "pt_PT" matches in the third search.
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
    // The system's list is asked for anew on each call, so "auto" follows a later change once this
    // runs again.
    const std::vector<std::string> preferred = platform::preferred_languages();
    i18n::set_language(choose_language(preferred));
  } else {
    i18n::set_language(language);
  }
}

}  // namespace ondrix::settings
