// Naming a download: the name an answer gives, and the destination a download claims in
// its folder under that name (numbered past the names taken), held until the download
// ends, with its resume state and ".part" made ready. name_from_answer runs on the
// run's strand; the claims run on the blocking pool, under the claim lock.
#include "engine/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/detail/download_internal.hpp"
#include "engine/disposition.hpp"
#include "engine/files.hpp"
#include "engine/http.hpp"
#include "url/url.hpp"

namespace ondrix::download {

using engine::Error;

namespace {

bool file_has_size(const std::filesystem::path& p, std::uint64_t size) {
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto actual = std::filesystem::file_size(p, ec);
  return !ec && actual == size;
}

// The destinations of the downloads running in this process (under claim_mutex). Any
// other ".part" was left by an attempt that ended (a failure, a kill, a crash): it
// belongs to the next attempt of that name, which empties or resumes it.
std::set<std::filesystem::path>& held_destinations() {
  static std::set<std::filesystem::path> held;
  return held;
}

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The first of name, "name (1)", ... that no running download holds and that either has
// a resume state (an earlier attempt of this download, whether it fits or not) or no file
// yet. A state without its ".part" is dropped first: it describes no file. Under the
// claim lock. The final rename still never replaces a file that appears meanwhile.
std::filesystem::path choose_destination(const std::filesystem::path& dir, const std::string& name,
                                         std::optional<state::SavedState>& saved) {
  for (std::uint32_t n = 0;; ++n) {
    std::filesystem::path candidate = dir / (n == 0 ? name : files::numbered_name(name, n));
    if (held_destinations().count(candidate) != 0) continue;
    state::remove_if_stale_now(candidate);
    saved = state::load_now(candidate);
    if (saved || !exists_quietly(candidate) || n == std::numeric_limits<std::uint32_t>::max())
      return candidate;
  }
}

std::string last_path_segment(const std::string& address) {
  std::string path;
  if (auto parsed = url::parse(address); parsed.ok()) {
    path = parsed->pathname();
  } else {
    // Not an address the parser accepts: take the text between the authority and the query.
    std::string_view v = address;
    if (const auto scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
    v = v.substr(0, v.find_first_of("?#"));
    const auto slash = v.find('/');
    path = slash == std::string_view::npos ? std::string() : std::string(v.substr(slash));
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string name_from_answer(const httpclient::ResponseHead& head) {
  std::optional<std::string> name;
  if (const auto disposition = http::first_value(head.headers, "Content-Disposition");
      disposition && text::is_valid_utf8(*disposition)) {
    name = name_from_disposition(*disposition);
  }
  if (!name) {
    std::string segment = last_path_segment(head.final_url);
    if (!segment.empty()) name = http::percent_decode(segment);
  }
  return files::sanitize(name ? *name : std::string("download"));
}

namespace detail {

std::mutex& claim_mutex() {
  static std::mutex m;
  return m;
}

Hold::Hold(std::filesystem::path destination) : destination_(std::move(destination)) {
  held_destinations().insert(destination_);
}

Hold::~Hold() {
  if (destination_.empty()) return;
  std::lock_guard lock(claim_mutex());
  held_destinations().erase(destination_);
}

Result<Start, Error> prepare_segmented(std::filesystem::path destination, std::optional<state::SavedState> saved,
                                       const std::string& url, const state::Validator& validator) {
  const std::uint64_t size = validator.size;
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);
  const bool resume = saved && state::resumable_with(*saved, validator) && file_has_size(part, size);
  Start out{std::move(destination), resume,
            resume ? std::move(saved->segments) : std::vector<segments::Segment>{{0, size, 0}},
            Hold()};
  // Starting over: a state that claims nothing replaces the old one before ".part" is
  // emptied, or a crash before the first save would resume zeros as downloaded; only a
  // state that reads can claim bytes, so only replacing one needs the syncs (whatever a
  // crash leaves of the fresh state, it, nothing, or the old unreadable text, claims
  // nothing).
  if (!resume) {
    const state::SavedState fresh{url, validator, out.initial};
    if (auto written = json::write_atomic(state::state_path(out.destination), state::serialize(fresh),
                                          /*sync=*/saved.has_value());
        !written)
      return Err{Error::io(written.error())};
  }
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0644));
  if (!fd) return Err{io_error("cannot prepare", part, last_error())};
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Err{io_error("cannot prepare", part, last_error())};
  if (auto ec = fd.close()) return Err{io_error("cannot prepare", part, ec)};
  return out;
}

Result<Start, Error> claim_segmented(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& url, const state::Validator& validator) {
  std::lock_guard lock(claim_mutex());
  std::optional<state::SavedState> saved;
  std::filesystem::path destination = choose_destination(dir, name, saved);
  auto start = prepare_segmented(destination, std::move(saved), url, validator);
  if (start.ok()) start->hold = Hold(std::move(destination));
  return start;
}

Result<SingleStart, Error> claim_single(const std::filesystem::path& dir, const std::string& name) {
  std::lock_guard lock(claim_mutex());
  std::optional<state::SavedState> saved;
  SingleStart out{choose_destination(dir, name, saved), Fd(), Hold()};
  state::remove_now(out.destination);
  const std::filesystem::path part = files::with_suffix(out.destination, files::kPartSuffix);
  out.fd = Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.fd) return Err{io_error("cannot create", part, last_error())};
  out.hold = Hold(out.destination);
  return out;
}

}  // namespace detail

}  // namespace ondrix::download
