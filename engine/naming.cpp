// Naming a download: the name an answer gives, and the destination a download claims in
// its folder under that name (numbered past the names taken), held until the download
// ends, with its resume state and ".part" made ready. name_from_answer runs on the
// run's strand; the claims run on the blocking pool, under the claim lock.
#include "engine/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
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
using detail::Fd;
using detail::last_error;

namespace {

bool file_has_size(const std::filesystem::path& p, std::uint64_t size) {
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto actual = std::filesystem::file_size(p, ec);
  return !ec && actual == size;
}

// The destinations of the downloads running in this process (under held_mutex). In a
// private folder any other ".part" was left by an attempt that ended (a failure, a kill,
// a crash): it belongs to the next attempt of that name, which empties or resumes it.
std::set<std::filesystem::path>& held_destinations() {
  static std::set<std::filesystem::path> held;
  return held;
}

// Guards held_destinations alone, never across disk work: a download's end lets go of
// its name on its strand while a claim may be writing a state or emptying a ".part"
// under claim_mutex. Taken after claim_mutex, never before it.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

bool held(const std::filesystem::path& destination) {
  std::lock_guard lock(held_mutex());
  return held_destinations().count(destination) != 0;
}

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The first of name, "name (1)", ... that no running download holds and that either has
// a resume state (an earlier attempt of this download, whether it fits or not) or no file
// yet; outside a private folder also no ".part" (someone else's). A state without its
// ".part" is dropped first: it describes no file. Under the claim lock. The final rename
// still never replaces a file that appears meanwhile.
std::filesystem::path choose_destination(const std::filesystem::path& dir, const std::string& name,
                                         bool private_folder, std::optional<state::SavedState>& saved) {
  for (std::uint32_t n = 0;; ++n) {
    std::filesystem::path candidate = dir / (n == 0 ? name : files::numbered_name(name, n));
    if (held(candidate)) continue;
    state::remove_if_stale_now(candidate);
    saved = state::load_now(candidate);
    const bool free = !exists_quietly(candidate) &&
                      (private_folder || !exists_quietly(files::with_suffix(candidate, files::kPartSuffix)));
    if (saved || free || n == std::numeric_limits<std::uint32_t>::max()) return candidate;
  }
}

// Opens ".part" for writing, never through a link. Exclusive: it must not exist yet, so
// that two processes that chose the same name never share one file.
Fd open_part(const std::filesystem::path& part, bool exclusive, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (exclusive) flags |= O_EXCL;
  else if (truncate) flags |= O_TRUNC;
  return Fd(::open(part.c_str(), flags, 0644));
}

// Reserves `size` bytes for the open ".part" (and sets its length), so that a full disk
// shows now and not as a write error part way. Where the file system cannot reserve,
// its free space must hold what the file still lacks.
std::error_code reserve(int fd, std::uint64_t size) {
  if (size > 0) {
    // Not posix_fallocate: where the file system cannot, it writes a byte into every block.
    int rc = 0;
    do {
      rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
    } while (rc == EINTR);
    if (rc == 0) return {};
    if (rc != EOPNOTSUPP) return std::error_code(rc, std::generic_category());
    struct stat st {};
    struct statvfs vfs {};
    if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0) return last_error();
    const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (held < size && size - held > free) return std::error_code(ENOSPC, std::generic_category());
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return last_error();
  return {};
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
  std::lock_guard lock(held_mutex());
  held_destinations().insert(destination_);
}

Hold::~Hold() {
  if (destination_.empty()) return;
  std::lock_guard lock(held_mutex());
  held_destinations().erase(destination_);
}

Result<Start, Error> prepare_segmented(std::filesystem::path destination, std::optional<state::SavedState> saved,
                                       const std::string& url, const state::Validator& validator,
                                       bool private_folder) {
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
  // nothing). With no state of ours outside a private folder, ".part" is made anew
  // (exclusively) after the state: a kill in between leaves a state without its ".part",
  // which the next claim drops, never a ".part" that no state names.
  if (!resume) {
    const state::SavedState fresh{url, validator, out.initial};
    if (auto written = json::write_atomic(state::state_path(out.destination), state::serialize(fresh),
                                          /*sync=*/saved.has_value());
        !written)
      return Err{state::write_error(out.destination, written.error())};
  }
  const bool exclusive = !saved && !private_folder;
  Fd fd = open_part(part, exclusive, !resume);
  if (!fd) return Err{io_error(exclusive ? "cannot create" : "cannot prepare", part, last_error())};
  if (auto ec = reserve(fd.get(), size)) return Err{io_error("cannot prepare", part, ec)};
  if (auto ec = fd.close()) return Err{io_error("cannot prepare", part, ec)};
  return out;
}

Result<Start, Error> claim_segmented(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& url, const state::Validator& validator,
                                     bool private_folder) {
  std::lock_guard lock(claim_mutex());
  std::optional<state::SavedState> saved;
  std::filesystem::path destination = choose_destination(dir, name, private_folder, saved);
  auto start = prepare_segmented(destination, std::move(saved), url, validator, private_folder);
  if (start.ok()) start->hold = Hold(std::move(destination));
  return start;
}

Result<SingleStart, Error> claim_single(const std::filesystem::path& dir, const std::string& name,
                                       bool private_folder) {
  std::lock_guard lock(claim_mutex());
  std::optional<state::SavedState> saved;
  SingleStart out{choose_destination(dir, name, private_folder, saved), Fd(), Hold()};
  state::remove_now(out.destination);
  const std::filesystem::path part = files::with_suffix(out.destination, files::kPartSuffix);
  out.fd = open_part(part, !saved && !private_folder, true);
  if (!out.fd) return Err{io_error("cannot create", part, last_error())};
  out.hold = Hold(out.destination);
  return out;
}

}  // namespace detail

}  // namespace ondrix::download
