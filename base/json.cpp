/*
 * Text is read in two passes: parse_strict streams it through DuplicateKeyFinder, then builds the
 * ordered value. ObjectReader pulls typed fields out of such a value through convert. It holds one
 * error string, and once that is set the later calls return at once, so a chain of calls needs a
 * single check at its end. deny_unknown compares with the keys looked up so far and therefore has
 * to come last. The remaining functions turn values back into text, cut arrays apart and replace
 * files by a rename.
 */
#include "base/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>

namespace ondrix::json {
namespace {

// Finds the first key given twice in one object (nlohmann itself keeps the last one
// silently) and stops at a nesting deeper than kMaxDepth.
class DuplicateKeyFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object has its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} stops at
    // the second "a".
    keys_.emplace_back();
    return enter();
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> duplicate;
  bool too_deep = false;

 private:
  bool enter() {
    // Arrays and objects share this count: level 512 is still accepted, and level 513 stops the
    // parse.
    if (++depth_ > kMaxDepth) too_deep = true;
    return !too_deep;
  }

  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
};

std::string strip_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// nlohmann::json keeps its objects in a std::map, so copying an ordered value into one sorts the
// keys at each level. Arrays keep their order.
nlohmann::json sorted_copy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted_copy(it.value());
      return out;
    }
    case Value::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(sorted_copy(e));
      return out;
    }
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Value::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// Reads errno, so it has to be called before any close or unlink of the clean-up, which could
// overwrite the cause.
std::string errno_text(const char* what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

Result<Value, std::string> parse_strict(std::string_view text) {
  // The underlying reader takes a NUL byte for the end of its input and would accept
  // whatever follows one unread. No JSON text holds a raw NUL, not even in a string.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Err{"parse error at byte " + std::to_string(nul + 1) + ": a NUL byte"};
  }
  DuplicateKeyFinder finder;
  // The last argument makes text after the value an error. A plain syntax error sets neither flag
  // of the finder; the second parse below meets it again and supplies the message.
  bool sax_ok = nlohmann::json::sax_parse(text.begin(), text.end(), &finder,
                                          nlohmann::json::input_format_t::json, true);
  if (finder.duplicate) return Err{"duplicate key \"" + *finder.duplicate + "\""};
  if (finder.too_deep) return Err{"nested deeper than " + std::to_string(kMaxDepth) + " levels"};
  try {
    // Runs only once duplicates and excess depth are ruled out, because this parse would silently
    // keep one of two equal keys.
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Err{strip_prefix(e.what())};
  }
  (void)sax_ok;
}

std::string dump_pretty(const Value& v) {
  // With `replace`, invalid UTF-8 in a string is written as U+FFFD; the default handler would
  // throw. Valid non-ASCII text is written unescaped.
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Value& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_sorted(const Value& v, bool indent) {
  return sorted_copy(v).dump(indent ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

// The article is part of the name so that it fits straight after "found" in the messages.
std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    case Value::value_t::number_float: return "a fractional number";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

std::string where(std::string_view what) {
  return what.empty() ? std::string() : std::string(what) + ": ";
}

}  // namespace detail

ObjectReader::ObjectReader(const Value& object, std::string context)
    : object_(object), context_(std::move(context)) {
  if (!object_.is_object())
    fail("expected an object, found " + detail::type_name(object_));
}

const Value* ObjectReader::find(std::string_view key) {
  // The key is noted even when it is absent, since deny_unknown needs what was asked for, not what
  // was found.
  seen_.emplace_back(key);
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

ObjectReader& ObjectReader::deny_unknown() {
  // Also covers a value that is not an object: the constructor has already set an error for it, so
  // the loop below only sees objects.
  if (!ok()) return *this;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end()) {
      fail("unknown key \"" + it.key() + "\"");
      break;
    }
  }
  return *this;
}

void ObjectReader::fail(std::string message) {
  // The first error wins; later ones are dropped.
  if (!error_.empty()) return;
  // A message from convert already starts with the context, as in "settings.port: number out of
  // range", and stays as it is. A bare one gets it in front: "settings: missing key ...".
  error_ = context_.empty() || message.rfind(context_, 0) == 0 ? std::move(message)
                                                               : context_ + ": " + message;
}

Result<void, std::string> write_atomic(const std::filesystem::path& file, std::string_view content,
                                       bool sync) {
  // The temporary name lies in the same folder as the target, which keeps the rename within one
  // file system in the usual case.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // A left-over temporary file keeps its mode across O_TRUNC: make it private again, and
  // never write through a link planted in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{errno_text("cannot create", tmp)};
  if (::fchmod(fd, 0600) != 0) {
    auto e = errno_text("cannot create", tmp);
    ::close(fd);
    return Err{e};
  }
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take only part of the data, so the loop moves on by what was accepted and repeats a
  // call interrupted by a signal.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errno_text("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err{e};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    auto e = errno_text("cannot flush", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  // Some file systems report a failed write only at close, so this is checked before the old file
  // is replaced.
  if (::close(fd) != 0) {
    auto e = errno_text("cannot write", tmp);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  // Readers see either the old file or the complete new one. The result has the temporary file's
  // mode 0600, whatever mode the old file had.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    auto e = errno_text("cannot replace", file);
    ::unlink(tmp.c_str());
    return Err{e};
  }
  if (sync) {
    auto dir = file.parent_path();
    // A bare file name such as "a.json" has an empty parent path, which stands for the current
    // folder.
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already taken effect, so failing to open the folder does not turn the result
    // into an error.
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

namespace {
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Tracks only strings and nesting, so a comma or bracket inside either does not cut: [1,
// {"a":[2,3]}, "x,]"] gives three elements. Bracket kinds are not matched against each other, so
// an element may be malformed and must still be parsed.
ArrayParts split_array(std::string_view text) {
  ArrayParts out;
  std::size_t i = 0;
  while (i < text.size() && json_space(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return out;
  out.is_array = true;
  ++i;
  std::size_t start = i;
  std::size_t depth = 0;  // nesting inside the current element
  bool in_string = false, escaped = false, seen_value = false;
  auto element = [&](std::size_t end) {
    std::string_view e = text.substr(start, end - start);
    while (!e.empty() && json_space(e.front())) e.remove_prefix(1);
    while (!e.empty() && json_space(e.back())) e.remove_suffix(1);
    return e;
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      seen_value = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      seen_value = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      const std::string_view e = element(i);
      // "[]" has no element; an empty one between commas is kept so that it reads as bad.
      if (c == ',' || !e.empty() || !out.elements.empty()) out.elements.push_back(e);
      if (c == ']') {
        ++i;
        while (i < text.size() && json_space(text[i])) ++i;
        // "[1] x" still yields its element, but `whole` stays false.
        out.whole = i == text.size();
        return out;
      }
      start = i + 1;
      seen_value = false;
    } else if (!json_space(c)) {
      seen_value = true;
    }
  }
  // Cut short: the last element is kept so that it reads as bad, unless nothing began.
  if (seen_value || depth > 0 || in_string) out.elements.push_back(element(text.size()));
  return out;
}

}  // namespace ondrix::json
