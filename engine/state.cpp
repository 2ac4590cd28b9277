/*
 * Keeps the resume state of a download as JSON in a file named after its destination. Loading ends
 * in parse(), which checks only that the fields are there and of the right kind; whether the
 * segments make sense is left to sound(), and resumable_with() asks for that and an equal
 * validator. The functions ending in _now, and load_from(), block the calling thread, while the
 * awaitable ones run their counterpart on the given pool.
 */
#include "engine/state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.hpp"
#include "engine/files.hpp"
#include "engine/source.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::state {

std::filesystem::path state_path(const std::filesystem::path& destination) {
  return files::with_suffix(destination, files::kStateSuffix);
}

std::string serialize(const SavedState& state) {
  json::Value root = json::Value::object();
  root["url"] = state.url;
  // Left out when there is none, so that after reading, of_source() falls back to comparing the
  // URL.
  if (state.source) root["source"] = *state.source;
  json::Value validator = json::Value::object();
  validator["size"] = state.validator.size;
  validator["etag"] = state.validator.etag ? json::Value(*state.validator.etag) : json::Value(nullptr);
  validator["last_modified"] =
      state.validator.last_modified ? json::Value(*state.validator.last_modified) : json::Value(nullptr);
  // An empty encoding is not written, and parse() turns a missing one back into an empty string,
  // so the validator survives the round trip.
  if (!state.validator.encoding.empty()) validator["encoding"] = state.validator.encoding;
  root["validator"] = std::move(validator);
  segments::Segment::serialize_list(root, state.segments);
  return json::dump_compact(root);
}

std::optional<SavedState> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& root = *parsed;
  SavedState out;
  json::Value validator;
  json::Value list;
  json::ObjectReader r(root, "state");
  r.required("url", out.url)
      .optional("source", out.source)
      .required("validator", validator)
      .required("segments", list);
  if (!r.ok() || !validator.is_object()) return std::nullopt;
  json::ObjectReader v(validator, "validator");
  std::optional<std::string> encoding;
  v.required("size", out.validator.size)
      .optional("etag", out.validator.etag)
      .optional("last_modified", out.validator.last_modified)
      .optional("encoding", encoding);
  if (!v.ok()) return std::nullopt;
  out.validator.encoding = encoding.value_or(std::string());
  auto segs = segments::Segment::deserialize_list(list);
  if (!segs) return std::nullopt;
  out.segments = std::move(segs).value();
  return out;
}

// True when the non-empty segments tile [0, size) without gap or overlap. Example for size 100:
// [0,40) and [40,100) move next from 0 to 40 to 100 and pass; [0,40) and [50,100) fail, as 50 is
// not 40. Size 0 with no segments passes too.
bool sound(const SavedState& state) {
  const std::uint64_t size = state.validator.size;
  std::vector<segments::Segment> list = state.segments;
  // Sorted on a copy, because splits append their second half at the end of the plan and so leave
  // the list out of order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::uint64_t next = 0;
  for (const auto& s : list) {
    if (!(s.start <= s.pos && s.pos <= s.end && s.end <= size)) return false;
    // A takeover in segments::advance() leaves such a segment behind: [100,100) may follow
    // [0,200), where its start would not match next. The bounds test above still applies to it.
    if (s.start == s.end) continue;  // an empty segment covers nothing
    if (s.start != next) return false;
    next = s.end;
  }
  return next == size;
}

bool resumable_with(const SavedState& state, const Validator& current) {
  return state.validator == current && sound(state);
}

bool of_source(const SavedState& state, const std::string& url, const std::string& source,
               bool private_folder) {
  return source::takes_up(source::Left{state.source, state.url}, source, url, private_folder);
}

// A missing file, a failed read and malformed text all give nullopt; the caller cannot tell them
// apart.
std::optional<SavedState> load_now(const std::filesystem::path& destination) {
  std::ifstream in(state_path(destination), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse(buffer.str());
}

// Reads from the descriptor's current offset to its end and leaves it open, so positioning and
// closing stay with the caller.
std::optional<SavedState> load_from(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse(text);
}

asio::awaitable<std::optional<SavedState>> load(asio::thread_pool& pool, std::filesystem::path destination) {
  // Reference captures only (see files::find_destination).
  co_return co_await runtime::run_blocking(pool, [&destination] { return load_now(destination); });
}

asio::awaitable<Result<void, engine::Error>> save(asio::thread_pool& pool, std::filesystem::path destination,
                                                  SavedState state) {
  // Both parameters are taken by value and live in the coroutine's frame, which stays suspended
  // until the pool's work is done; the references remain valid for that long.
  co_return co_await runtime::run_blocking(pool, [&destination, &state] { return save_now(destination, state); });
}

Result<void, engine::Error> save_now(const std::filesystem::path& destination, const SavedState& state) {
  auto written = json::write_atomic(state_path(destination), serialize(state), /*sync=*/true);
  if (!written) return Err{write_error(destination, written.error())};
  return {};
}

engine::Error write_error(const std::filesystem::path& destination, const std::string& writer_error) {
  // The cause is the text after the writer's last ": " (a system message holds none).
  const auto colon = writer_error.rfind(": ");
  // Searching from the right keeps a ": " inside a path from cutting the text too early. Example:
  // "a: b: No space left on device" gives "No space left on device"; without a separator the whole
  // text is the cause.
  const std::string cause = colon == std::string::npos ? writer_error : writer_error.substr(colon + 2);
  return engine::Error::io("cannot save the resume state of " + destination.string() + ": " + cause);
}

void remove_now(const std::filesystem::path& destination) {
  const std::filesystem::path file = state_path(destination);
  // Removal is best effort: errors land in ec and are not looked at, and a file that does not
  // exist is not an error at all.
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // A save cut short by a kill leaves its temporary beside the state.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  std::filesystem::remove(tmp, ec);
}

asio::awaitable<void> remove(asio::thread_pool& pool, std::filesystem::path destination) {
  co_await runtime::run_blocking(pool, [&destination] { remove_now(destination); });
}

// A state is stale when it exists and its ".part" is certainly gone, since there are then no bytes
// to resume. True means that a stale state was found, not that its removal succeeded, because
// remove_now() reports nothing.
bool remove_if_stale_now(const std::filesystem::path& destination) {
  const std::filesystem::path file = state_path(destination);
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);
  // Only "not found" is certain: another failure gives `none` (or `unknown`).
  using std::filesystem::file_type;
  std::error_code ec;
  const file_type state_type = std::filesystem::symlink_status(file, ec).type();
  if (state_type == file_type::not_found || state_type == file_type::none) return false;
  // Any doubt keeps the state: if the lookup is denied, the type is not not_found and the function
  // returns false. symlink_status does not follow links, so even a dangling link counts as
  // present.
  if (std::filesystem::symlink_status(part, ec).type() != file_type::not_found) return false;
  remove_now(destination);
  return true;
}

asio::awaitable<bool> remove_if_stale(asio::thread_pool& pool, std::filesystem::path destination) {
  co_return co_await runtime::run_blocking(pool, [&destination] { return remove_if_stale_now(destination); });
}

}  // namespace ondrix::state
