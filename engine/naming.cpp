// Naming a download: the name an answer gives, and the destination a download claims in
// its folder under that name (numbered past the names taken), held until the download
// ends, with its resume state and ".part" made ready. name_from_answer runs on the
// run's strand; the claims run on the blocking pool, the name choice under the claim
// lock.
#include "engine/download.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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

bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

enum class Found { absent, ours, foreign };

// Opens a side file of a name without following a link or waiting on a FIFO. Only a
// regular file is taken up; outside a private folder also only one of our uid with one
// link: another account's file (or a link to one) is never read, emptied or published
// as ours. A failed test other than "not found" counts as foreign.
Found open_side(const std::filesystem::path& p, int mode, bool private_folder, Fd& out) {
  Fd fd(::open(p.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Found::absent : Found::foreign;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Found::foreign;
  if (!private_folder && (st.st_uid != ::geteuid() || st.st_nlink != 1)) return Found::foreign;
  out = std::move(fd);
  return Found::ours;
}

// Marks ".part" as in use for as long as `fd` stays open: another process's claim skips
// a name whose ".part" is locked, even when our state beside it reads.
bool lock_part(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

struct Choice {
  std::filesystem::path destination;
  std::uint32_t number = 0;  // of the name: 0 for the name itself, n for "name (n)"
  std::optional<state::SavedState> saved;
  Fd part;  // the existing ".part", open for writing and locked; empty when there is none
};

// The first of name, "name (1)", ... that no running download holds, whose ".part" no
// other process has locked, and that either has a resume state (an earlier attempt of
// this download's source, whether it fits or not) or no file yet; outside a private folder
// also no ".part" without our state (someone else's). A state of another source keeps its
// name for its own download. A state without its ".part" is dropped first: it describes no
// file. Under the claim lock. The final rename still never replaces a file that appears
// meanwhile.
// `first`: the number to start from (past the names lost to another process).
Choice choose_destination(const std::filesystem::path& dir, const std::string& name,
                          const std::string& url, const std::string& source, bool private_folder,
                          std::uint32_t first) {
  for (std::uint32_t n = first;; ++n) {
    const bool last = n == std::numeric_limits<std::uint32_t>::max();
    std::filesystem::path candidate = dir / (n == 0 ? name : files::numbered_name(name, n));
    // A running download of this process holds it (see source::Hold).
    if (source::held(candidate)) continue;
    Choice choice{candidate, n, std::nullopt, Fd()};
    const Found part = open_side(files::with_suffix(candidate, files::kPartSuffix), O_WRONLY, private_folder,
                                 choice.part);
    if (!last && (part == Found::foreign || (part == Found::ours && !lock_part(choice.part.get())))) continue;
    Fd state_fd;
    Found state = open_side(state::state_path(candidate), O_RDONLY, private_folder, state_fd);
    if (!last && state == Found::foreign) continue;
    if (state == Found::ours && part == Found::absent) {
      state_fd.reset();
      state::remove_now(candidate);
      state = Found::absent;
    }
    if (state == Found::ours) choice.saved = state::load_from(state_fd.get());
    if (!last && choice.saved && !state::of_source(*choice.saved, url, source, private_folder))
      continue;
    const bool free = !exists_quietly(candidate) && (private_folder || part == Found::absent);
    if (choice.saved || free || last) return choice;
  }
}

// Serialises the claims of every process in one folder, from the choice of a name until
// its ".part" exists and is locked: between the two, a fresh state stands beside no
// ".part", and another process would take the name as free (and its state as one left
// by a kill). Best effort: where the folder cannot be locked (a file system without
// locks, a folder we may not read) or another claim holds it for long, claims go on
// unlocked, and a lost exclusive create moves on to the next name.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!fd_) return;
    // Bounded: a claim holds the lock for some file creations only, and a stopped
    // process must not stop the claims of every other.
    constexpr int kTries = 500;
    for (int i = 0; i < kTries; ++i) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      ::usleep(10'000);
    }
    fd_.reset();
  }
  void release() { fd_.reset(); }

 private:
  Fd fd_;
};

// How many names a claim moves on past ".part" files that other processes made first.
constexpr int kLostCreates = 64;

// One claim's choice from number `first` on (choose_destination), under the claim lock,
// and the name held; the folder stays locked until the new ".part" is made, unless the
// chosen ".part" is ours already.
struct Chosen {
  FolderLock folder;
  Choice choice;
  detail::Hold hold;
};

Chosen choose_and_hold(const std::filesystem::path& dir, const std::string& name, const std::string& url,
                       const std::string& source, bool private_folder, std::uint32_t first) {
  Chosen out{FolderLock(dir), Choice(), detail::Hold()};
  {
    std::lock_guard lock(detail::claim_mutex());
    out.choice = choose_destination(dir, name, url, source, private_folder, first);
    out.hold = detail::Hold(out.choice.destination);
  }
  if (out.choice.part) out.folder.release();
  return out;
}

// Whether a claim that lost the create of name number `number` tries the next one.
bool may_move_on(int lost_creates, std::uint32_t number) {
  return lost_creates < kLostCreates && number < std::numeric_limits<std::uint32_t>::max();
}

// Opens ".part" for writing, never through a link. Exclusive: it must not exist yet, so
// that two processes that chose the same name never share one file.
Fd open_part(const std::filesystem::path& part, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (exclusive) flags |= O_EXCL;
  return Fd(::open(part.c_str(), flags, 0644));
}

// Whether this process may write into the blocks a file system keeps back for the
// administrator, as a single stream's writes would: ext4 lets root (its default owner of
// them) and CAP_SYS_RESOURCE do so.
bool may_use_reserved_blocks() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
}

// The free space must hold what the file still lacks before anything is reserved: a file
// system that keeps what a failed fallocate reserved (ext4) would be left full by it. A
// file system that states no size (tmpfs with size=0, ramfs, many FUSE ones) states no
// free space either: there the writes alone can tell.
std::error_code room_for(int fd, std::uint64_t size) {
  struct stat st {};
  struct statvfs vfs {};
  if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0) return last_error();
  if (vfs.f_blocks == 0) return {};
  const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const std::uint64_t free =
      static_cast<std::uint64_t>(may_use_reserved_blocks() ? vfs.f_bfree : vfs.f_bavail) *
      vfs.f_frsize;
  if (held < size && size - held > free) return std::error_code(ENOSPC, std::generic_category());
  return {};
}

// Reserves `size` bytes for the open ".part" (and sets its length), so that a full disk
// shows now and not as a write error part way.
std::error_code reserve(int fd, std::uint64_t size) {
  if (size > 0) {
    if (auto ec = room_for(fd, size)) return ec;
    // Not posix_fallocate: where the file system cannot, it writes a byte into every block.
    int rc = 0;
    do {
      rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
    } while (rc == EINTR);
    if (rc == 0) return {};
    if (rc != EOPNOTSUPP) return std::error_code(rc, std::generic_category());
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return last_error();
  return {};
}

// The inode of a file, to tell later whether the name still is the file written.
std::optional<ino_t> inode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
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

state::Validator validator_of(const Probe& probe) {
  return state::Validator{probe.size.value_or(0), probe.etag, probe.last_modified,
                          probe.response ? content_coding(probe.response->head()) : std::string()};
}

std::mutex& claim_mutex() {
  static std::mutex m;
  return m;
}

Result<Start, Error> prepare_segmented(std::filesystem::path destination,
                                       std::optional<state::SavedState> saved, const std::string& url,
                                       const std::string& source, const state::Validator& validator,
                                       bool private_folder, Fd existing, bool* lost) {
  const std::uint64_t size = validator.size;
  const std::filesystem::path part = files::with_suffix(destination, files::kPartSuffix);
  const bool resume = saved && state::of_source(*saved, url, source, private_folder) &&
                      state::resumable_with(*saved, validator) && file_has_size(part, size);
  Start out{std::move(destination), resume,
            resume ? std::move(saved->segments) : std::vector<segments::Segment>{{0, size, 0}},
            Hold(), Fd()};
  // Starting over: a state that claims nothing replaces the old one before ".part" is
  // emptied, or a crash before the first save would resume zeros as downloaded; only a
  // state that reads can claim bytes, so only replacing one needs the syncs (whatever a
  // crash leaves of the fresh state, it, nothing, or the old unreadable text, claims
  // nothing). With no state of ours outside a private folder, ".part" is made anew
  // (exclusively) after the state: a kill in between leaves a state without its ".part",
  // which the next claim drops, never a ".part" that no state names.
  const std::filesystem::path state_file = state::state_path(out.destination);
  std::optional<ino_t> written_state;
  if (!resume) {
    const state::SavedState fresh{url, validator, out.initial, source};
    if (auto written = json::write_atomic(state_file, state::serialize(fresh), /*sync=*/saved.has_value());
        !written)
      return Err{state::write_error(out.destination, written.error())};
    written_state = inode_of(state_file);
  }
  Fd fd = std::move(existing);
  const bool made = !fd;
  if (made) {
    const bool exclusive = !saved && !private_folder;
    fd = open_part(part, exclusive);
    if (!fd) {
      const std::error_code failed = last_error();
      // Lost to another process that made the same ".part": the state just written is
      // not to be left beside its file.
      if (written_state && inode_of(state_file) == written_state) ::unlink(state_file.c_str());
      if (lost) *lost = exclusive && failed.value() == EEXIST;
      return Err{io_error(exclusive ? "cannot create" : "cannot prepare", part, failed)};
    }
    lock_part(fd.get());
  }
  if (!resume && ::ftruncate(fd.get(), 0) != 0) return Err{io_error("cannot prepare", part, last_error())};
  if (auto ec = reserve(fd.get(), size)) {
    // A fresh claim gives back what it took: an emptied ".part" and a state that claims
    // nothing keep no bytes worth having, and what a failed reservation kept stays
    // reserved until the file goes.
    if (!resume) {
      if (::ftruncate(fd.get(), 0) != 0) { /* the unlink below frees it anyway */ }
      ::unlink(part.c_str());
      state::remove_now(out.destination);
    }
    return Err{io_error("cannot prepare", part, ec)};
  }
  out.lock = std::move(fd);
  return out;
}

Result<Start, Error> claim_segmented(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& url, const std::string& source,
                                     const state::Validator& validator, bool private_folder) {
  // The claim lock covers the choice and the hold only: the state write, the emptying
  // and the reservation of one claim need not wait for those of another name. The
  // folder's lock also covers the creation of a new ".part" (FolderLock).
  std::uint32_t first = 0;
  for (int lost_creates = 0;; ++lost_creates) {
    Chosen chosen = choose_and_hold(dir, name, url, source, private_folder, first);
    Choice& choice = chosen.choice;
    bool lost = false;
    auto start = prepare_segmented(choice.destination, std::move(choice.saved), url, source, validator,
                                   private_folder, std::move(choice.part), &lost);
    if (start.ok()) start->hold = std::move(chosen.hold);
    if (!lost || !may_move_on(lost_creates, choice.number)) return start;
    first = choice.number + 1;
  }
}

Result<SingleStart, Error> claim_single(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& url, const std::string& source,
                                       bool private_folder) {
  std::uint32_t first = 0;
  for (int lost_creates = 0;; ++lost_creates) {
    Chosen chosen = choose_and_hold(dir, name, url, source, private_folder, first);
    Choice& choice = chosen.choice;
    SingleStart out;
    out.hold = std::move(chosen.hold);
    out.destination = std::move(choice.destination);
    const std::filesystem::path part = files::with_suffix(out.destination, files::kPartSuffix);
    out.fd = std::move(choice.part);
    if (!out.fd) {
      const bool exclusive = !choice.saved && !private_folder;
      out.fd = open_part(part, exclusive);
      if (!out.fd) {
        const std::error_code failed = last_error();
        // Made first by another process: the next free name, as the choice would have given.
        if (exclusive && failed.value() == EEXIST && may_move_on(lost_creates, choice.number)) {
          first = choice.number + 1;
          continue;
        }
        return Err{io_error("cannot create", part, failed)};
      }
      lock_part(out.fd.get());
      // Only once the new ".part" is ours: a state beside it is then no other process's.
      state::remove_now(out.destination);
    } else {
      state::remove_now(out.destination);  // before the emptying, which it would claim
      if (::ftruncate(out.fd.get(), 0) != 0)
        return Err{io_error("cannot create", part, last_error())};
    }
    return out;
  }
}

}  // namespace detail

}  // namespace ondrix::download
