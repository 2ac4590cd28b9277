/*
 * Turns download records into JSON and back. On the way out, Item::serialize builds one object per
 * record, passing texts through a UTF-8 repair, and serialize_list dumps the array as compact or
 * indented text. On the way in, text is parsed first, then Item::deserialize walks a record's keys
 * and stops at the first value that breaks a rule, with RecordReader holding the message.
 * read_list gives up on the whole text at such an error, while read_list_partial keeps the records
 * that read and reports through `whole` that something was lost. Failure reasons make the same
 * round trip as nested messages, and two setters keep a failure's text and its message in step.
 */
#include "apps/desktop/manager/item.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.hpp"

namespace ondrix::manager {

namespace {

// Indexed by the enumerator's value, so the order must match ItemStatus: "paused" stands at 2
// because ItemStatus::Paused is 2. Both to_string and parse_status rely on it; an enumerator
// inserted without its name here would shift the names after it.
constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "downloading", "paused", "completed", "error"};
// Same rule as above, for ItemKind.
constexpr std::array<std::string_view, 4> kKindNames = {"file", "split", "hls", "page"};

// JSON text may only carry valid UTF-8; anything else is replaced, never refused.
std::string clean_text(std::string_view s) {
  return text::is_valid_utf8(s) ? std::string(s) : text::decode_lossy(s);
}

// A path with replaced characters would name a different file, so null is written instead of a
// repaired text. A reader cannot tell such a path from one that was never set.
json::Value nullable_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  auto t = path_text(*p);
  if (!t) return nullptr;
  return *t;
}

// Strings are repaired on the way, numbers and booleans pass as they are. The choice is made at
// compile time because clean_text would not compile for the other types.
template <class T>
json::Value nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return clean_text(*v);
  } else {
    return *v;
  }
}

// The reading side: one key at a time, every rule of the record applied to its value.
class RecordReader {
 public:
  // Only a reference is kept, so the object must outlive the reader.
  explicit RecordReader(const json::Value& object) : object_(object) {}

  // `out` is written only on success; a failed conversion leaves its old value.
  template <class T>
  bool unsigned_field(const json::Value& v, std::string_view key, T& out) {
    auto r = json::convert<T>(v, key);
    if (!r) return fail(std::move(r).error());
    out = *r;
    return true;
  }

  bool text_field(const json::Value& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return fail(std::string(key) + ": expected a string");
    out = v.get<std::string>();
    return true;
  }

  // Returns false so that a check can record its message and report failure in one expression. A
  // later call overwrites the message, so the caller has to stop at the first failure to report
  // that one.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  const std::string& error() const { return error_; }
  const json::Value& object() const { return object_; }

 private:
  const json::Value& object_;
  std::string error_;
};

// Order and repeated names are kept, since headers are a list of pairs and not a map. One
// malformed element refuses the whole list; an empty array is a valid empty list.
Result<HeaderPairs, std::string> read_headers(const json::Value& v) {
  if (!v.is_array()) return Err{std::string("headers: expected an array")};
  HeaderPairs out;
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return Err{std::string("headers: each element must be an array of two strings")};
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// Other keys are skipped, but both texts must be there, though they may be empty. The state is not
// compared with the known ones. Null is handled by the caller and would be refused here.
Result<Scan, std::string> read_scan(const json::Value& v) {
  if (!v.is_object()) return Err{std::string("scan: expected an object or null")};
  std::optional<std::string> state, message;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "state" && it.key() != "message") continue;
    if (!it.value().is_string()) return Err{"scan." + it.key() + ": expected a string"};
    (it.key() == "state" ? state : message) = it.value().get<std::string>();
  }
  if (!state || !message) return Err{std::string("scan: state and message are required")};
  return Scan{*state, *message};
}

// A reason's JSON form: {"key": "...", "args": {"name": value, ...}}, a value being a
// string (a text shown as it is), an unsigned integer (a number) or a reason of its own.
json::Value write_message(const i18n::Message& m) {
  json::Value args = json::Value::object();
  for (const auto& a : m.args) {
    switch (a.kind) {
      case i18n::MessageArg::Kind::Text: args[a.name] = clean_text(a.text); break;
      // The argument holds its number as digits. Writing it as a JSON number is what lets
      // read_message tell it from a text that happens to consist of digits.
      case i18n::MessageArg::Kind::Number: args[a.name] = std::stoull(a.text); break;
      case i18n::MessageArg::Kind::Message:
        args[a.name] = a.inner.empty() ? json::Value(nullptr) : write_message(a.inner.front());
        break;
    }
  }
  json::Value o = json::Value::object();
  o["key"] = clean_text(m.key);
  o["args"] = std::move(args);
  return o;
}

// The deepest nesting and the most values a reason is read with; ours use two levels.
constexpr int kMaxReasonDepth = 4;
constexpr std::size_t kMaxReasonArgs = 8;

// A reason read back, or nothing when it is not one that this version can show: its key
// must be one of the catalogue (or empty, a text with no key, holding just "e").
std::optional<i18n::Message> read_message(const json::Value& v, int depth) {
  // The outermost message is read at depth 1, so a reason may have four levels; a fifth makes its
  // parent fail too, and so the whole reason.
  if (depth > kMaxReasonDepth || !v.is_object()) return std::nullopt;
  const auto key = v.find("key");
  const auto args = v.find("args");
  if (key == v.end() || !key->is_string() || args == v.end() || !args->is_object()) return std::nullopt;
  if (args->size() > kMaxReasonArgs) return std::nullopt;
  i18n::Message m{key->get<std::string>(), {}};
  if (m.key.empty() ? !(args->size() == 1 && args->contains("e")) : !i18n::load_catalogue().at("en").contains(m.key))
    return std::nullopt;
  // The JSON type of a value picks the argument's kind, the reverse of write_message. A negative
  // number, a fraction, a boolean, null or an array ends up in read_message, which takes only
  // objects, and so refuses the reason.
  for (auto it = args->begin(); it != args->end(); ++it) {
    const json::Value& a = it.value();
    if (a.is_string()) {
      m.text(it.key(), a.get<std::string>());
    } else if (a.is_number_unsigned()) {
      m.number(it.key(), a.get<std::uint64_t>());
    } else if (auto inner = read_message(a, depth + 1)) {
      m.message(it.key(), std::move(*inner));
    } else {
      return std::nullopt;
    }
  }
  // front() is valid here: an empty key got past the check above only with exactly one argument.
  if (m.key.empty() && m.args.front().kind != i18n::MessageArg::Kind::Text) return std::nullopt;
  return m;
}

}  // namespace

void set_reason(Item& item, i18n::Message reason) {
  // Rendering must come before the move below, which empties `reason` of its content.
  item.error = i18n::render(reason);
  item.reason = std::move(reason);
}

// The old message has to go: left in place, it would replace this text with that of an earlier
// failure when the language changes.
void set_error_text(Item& item, std::string text) {
  item.error = std::move(text);
  item.reason.reset();
}

// No range check, so the value must be a real enumerator. The view points at a literal and stays
// valid for the whole run.
std::string_view to_string(ItemStatus s) noexcept { return kStatusNames[static_cast<std::size_t>(s)]; }
std::string_view to_string(ItemKind k) noexcept { return kKindNames[static_cast<std::size_t>(k)]; }

// The match is exact, case included: "error" is found at index 4 and becomes ItemStatus::Error,
// while "Error" or an empty text gives nothing.
std::optional<ItemStatus> parse_status(std::string_view s) noexcept {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == s) return static_cast<ItemStatus>(i);
  return std::nullopt;
}

std::optional<ItemKind> parse_kind(std::string_view s) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == s) return static_cast<ItemKind>(i);
  return std::nullopt;
}

// Binding native() to a std::string works only where paths are made of plain chars, as on POSIX
// systems.
std::optional<std::string> path_text(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The entry lands where the call stands among the other assignments, so in a record the call's
// place matters.
void write_headers(json::Value& object, const HeaderPairs& headers) {
  json::Value list = json::Value::array();
  for (const auto& [name, value] : headers) list.push_back(json::Value::array({clean_text(name), clean_text(value)}));
  object["headers"] = std::move(list);
}

// The order of these assignments is the key order of the output. A new field needs its line here
// and a branch in deserialize, which would otherwise skip the key without an error.
json::Value Item::serialize() const {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["url"] = clean_text(url);
  // Unlike `path`, never null: deserialize requires a string here, so a null would cost the
  // record. A folder that is not valid UTF-8 is therefore read back with replacement characters.
  o["dir"] = clean_text(dir.native());
  o["filename"] = clean_text(filename);
  o["path"] = nullable_path(path);
  o["size"] = nullable(size);
  o["downloaded"] = downloaded;
  o["status"] = to_string(status);
  o["error"] = nullable(error);
  o["added"] = added;
  o["max_connections"] = max_connections;
  write_headers(o, headers);
  o["filename_override"] = nullable(filename_override);
  o["speed"] = speed;
  o["connections"] = connections;
  o["wait_seconds"] = wait_seconds;
  o["resumable"] = nullable(resumable);
  segments::Segment::serialize_list(o, segments);
  if (parts) {
    o["parts"] = json::Value::array({parts->first, parts->second});
  } else {
    o["parts"] = nullptr;
  }
  o["kind"] = to_string(kind);
  o["audio_url"] = nullable(audio_url);
  o["work_dir"] = nullable_path(work_dir);
  o["auto_dir"] = auto_dir;
  o["quality"] = nullable(quality);
  if (scan) {
    json::Value s = json::Value::object();
    s["state"] = clean_text(scan->state);
    s["message"] = clean_text(scan->message);
    o["scan"] = std::move(s);
  } else {
    o["scan"] = nullptr;
  }
  o["reason"] = reason ? write_message(*reason) : json::Value(nullptr);
  return o;
}

// Keys may come in any order. An optional key that is missing leaves the member's default, so a
// record without "kind" is a File and one without "segments" has an empty list.
Result<Item, std::string> Item::deserialize(const json::Value& object) {
  if (!object.is_object()) return Err{std::string("a record must be an object")};
  Item item;
  RecordReader r(object);
  // Duplicate keys are refused by the strict parser before we get here.
  int required = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& v = it.value();
    bool ok = true;
    const bool null = v.is_null();
    // Null leaves `out` unset, just like a missing key; an empty string is stored as a present,
    // empty text.
    auto opt_text = [&](std::optional<std::string>& out) {
      if (null) return true;
      std::string s;
      if (!r.text_field(v, key, s)) return false;
      out = std::move(s);
      return true;
    };
    auto opt_path = [&](std::optional<std::filesystem::path>& out) {
      std::optional<std::string> s;
      if (!opt_text(s)) return false;
      if (s) out = std::filesystem::path(*s);
      return true;
    };
    // For the lists, which may be missing but not null. Its result is assigned to `ok` inside the
    // condition, so a null skips the body and still fails the record below.
    auto non_null = [&]() { return null ? r.fail(key + ": null is not allowed") : true; };
    if (key == "id") {
      ok = r.unsigned_field(v, key, item.id);
      ++required;
    } else if (key == "url") {
      ok = r.text_field(v, key, item.url);
      ++required;
    } else if (key == "dir") {
      std::string s;
      ok = r.text_field(v, key, s);
      item.dir = s;
      ++required;
    } else if (key == "filename") {
      ok = r.text_field(v, key, item.filename);
      ++required;
    } else if (key == "path") {
      ok = opt_path(item.path);
    } else if (key == "size") {
      if (!null) {
        std::uint64_t n = 0;
        ok = r.unsigned_field(v, key, n);
        item.size = n;
      }
    } else if (key == "downloaded") {
      ok = r.unsigned_field(v, key, item.downloaded);
      ++required;
    } else if (key == "status") {
      auto s = v.is_string() ? parse_status(v.get<std::string>()) : std::nullopt;
      ok = s ? true : r.fail("status: not a known status");
      if (s) item.status = *s;
      ++required;
    } else if (key == "error") {
      ok = opt_text(item.error);
    } else if (key == "added") {
      ok = r.unsigned_field(v, key, item.added);
      ++required;
    } else if (key == "max_connections") {
      ok = r.unsigned_field(v, key, item.max_connections);
      ++required;
    } else if (key == "headers") {
      if ((ok = non_null())) {
        auto h = read_headers(v);
        ok = h ? true : r.fail(std::move(h).error());
        if (ok) item.headers = std::move(*h);
      }
    } else if (key == "filename_override") {
      ok = opt_text(item.filename_override);
    } else if (key == "speed") {
      // Any JSON number is taken, whole or not, unlike the counters, which must be unsigned.
      ok = v.is_number() ? true : r.fail("speed: expected a number");
      if (ok) item.speed = v.get<double>();
    } else if (key == "connections") {
      ok = r.unsigned_field(v, key, item.connections);
    } else if (key == "wait_seconds") {
      ok = r.unsigned_field(v, key, item.wait_seconds);
    } else if (key == "resumable") {
      // Null keeps the field unset, which is a third state beside true and false.
      if (!null) {
        ok = v.is_boolean() ? true : r.fail("resumable: expected a boolean or null");
        if (ok) item.resumable = v.get<bool>();
      }
    } else if (key == "segments") {
      if ((ok = non_null())) {
        auto s = segments::Segment::deserialize_list(v);
        ok = s ? true : r.fail(std::move(s).error());
        if (ok) item.segments = std::move(*s);
      }
    } else if (key == "parts") {
      if (!null) {
        // The size is checked before the elements are touched. [3, 10] is read as the pair 3 and
        // 10; [3] and [3, -1] are refused.
        ok = v.is_array() && v.size() == 2 && v[0].is_number_unsigned() && v[1].is_number_unsigned()
                 ? true
                 : r.fail("parts: expected two unsigned whole numbers or null");
        if (ok) item.parts = std::pair{v[0].get<std::uint64_t>(), v[1].get<std::uint64_t>()};
      }
    } else if (key == "kind") {
      // Not a required key, yet a name that is present and unknown refuses the record instead of
      // falling back to File.
      auto k = v.is_string() ? parse_kind(v.get<std::string>()) : std::nullopt;
      ok = k ? true : r.fail("kind: not a known kind");
      if (k) item.kind = *k;
    } else if (key == "audio_url") {
      ok = opt_text(item.audio_url);
    } else if (key == "work_dir") {
      ok = opt_path(item.work_dir);
    } else if (key == "auto_dir") {
      ok = v.is_boolean() ? true : r.fail("auto_dir: expected a boolean");
      if (ok) item.auto_dir = v.get<bool>();
    } else if (key == "quality") {
      ok = opt_text(item.quality);
    } else if (key == "scan") {
      if (!null) {
        auto s = read_scan(v);
        ok = s ? true : r.fail(std::move(s).error());
        if (ok) item.scan = std::move(*s);
      }
    } else if (key == "reason") {
      // One this version cannot show is left out: the record keeps its text.
      if (!null) item.reason = read_message(v, 1);
    }
    // A branch may have stored a value although its check failed, as "dir" and "size" do; that has
    // no effect because the item is discarded here.
    if (!ok) return Err{r.error()};
  }
  // Counts the required keys met: a record lacking only "added" reaches 7 and is refused. The sum
  // is sound only because no key can occur twice. A new required key needs its own increment and a
  // higher number here.
  if (required != 8) return Err{std::string("a record lacks one of its required keys")};
  return item;
}

std::string serialize_list(const std::vector<Item>& items, bool indented) {
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(item.serialize());
  return indented ? json::dump_pretty(list) : json::dump_compact(list);
}

// Records already read are dropped when a later one fails. Repeated ids are not looked for here,
// unlike in read_list_partial.
Result<std::vector<Item>, std::string> read_list(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Err{std::move(doc).error()};
  if (!doc->is_array()) return Err{std::string("downloads.json: expected an array")};
  std::vector<Item> items;
  items.reserve(doc->size());
  for (const auto& record : *doc) {
    auto item = Item::deserialize(record);
    if (!item) return Err{std::move(item).error()};
    items.push_back(std::move(*item));
  }
  return items;
}

PartialList read_list_partial(std::string_view text) {
  PartialList list = read_partial<PartialList>(text);
  // Two records of one id would share one work folder: the first one stays, the file is
  // kept aside like one with a record that does not read.
  std::unordered_set<std::uint64_t> seen;
  // insert() reports false for an id already seen, so ids 5, 7, 5 leave the first two records.
  // `seen` is captured by reference, so copies the algorithm makes of the predicate still share
  // one set.
  const auto repeated = std::remove_if(list.items.begin(), list.items.end(),
                                       [&](const Item& item) { return !seen.insert(item.id).second; });
  if (repeated != list.items.end()) {
    // remove_if only moves the kept records to the front; the leftovers behind them have to be
    // erased. `whole` is only ever lowered here, so an earlier false from read_partial stands.
    list.items.erase(repeated, list.items.end());
    list.whole = false;
  }
  return list;
}

}  // namespace ondrix::manager
