// The box layer: top-level scan, parse and serialise with the size rule, range copies,
// the buffered output and the field editors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/text.hpp"
#include "media/mux.hpp"
#include "media/mux_bytes.hpp"

namespace ondrix::mux {

namespace {

// Each type here must hold nothing but child boxes, because its payload is parsed as boxes from
// the first byte. A type whose payload opens with fields of its own, such as stsd with its version
// and entry count, has to stay an opaque leaf or those fields would be read as a box header.
constexpr std::array<FourCC, 11> kContainers = {
    fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("dinf"), fourcc("stbl"),
    fourcc("edts"), fourcc("mvex"), fourcc("moof"), fourcc("traf"), fourcc("mfra"),
};

Error out_of_bounds() { return Error::unsupported("field out of bounds"); }

// The four type bytes come straight from the file and need not be valid text, so they are decoded
// lossily before going into an error message.
std::string type_text(const FourCC& type) {
  return text::decode_lossy(std::string_view(reinterpret_cast<const char*>(type.data()), type.size()));
}

// Appends to out the boxes that fill bytes exactly. depth is the level of the boxes in this range,
// 1 for the outermost, and rises by one for each container entered. On an error out may already
// hold earlier boxes, so callers drop it.
Result<void, Error> parse_range(std::span<const std::uint8_t> bytes, int depth, std::vector<Mp4Box>& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t left = bytes.size() - pos;
    // Even the shortest header takes 8 bytes, so a remainder of 1 to 7 bytes is an error here,
    // whereas the top-level scan in open_input ignores such a tail.
    if (left < 8) return Err{Error::unsupported("truncated box")};
    const std::uint8_t* p = bytes.data() + pos;
    const std::uint32_t size32 = be32(p);
    Mp4Box box;
    std::copy(p + 4, p + 8, box.type.begin());
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    // Size 0 means the box takes the rest of this range. The marker is not kept: serialising
    // writes the computed size instead.
    if (size32 == 0) {
      size = left;
    } else if (size32 == 1) {
      if (left < 16) return Err{Error::unsupported("truncated 64-bit size")};
      size = be64(p + 8);
      header = 16;
      box.large = true;
    }
    // Both bounds matter. A size beyond left would read past the range, and one below header would
    // make the subtraction in the next line wrap. Since size is at least 8, pos also advances on
    // every pass. Example: size 20 with an 8-byte header gives a 12-byte body and moves pos by 20.
    if (size > left || size < header) return Err{Error::unsupported("invalid size for " + type_text(box.type))};
    const auto body = bytes.subspan(pos + header, size - header);
    if (is_container_type(box.type)) {
      // Checked before descending, so a container at level 32 is accepted and one at level 33 is
      // refused. Leaves are not limited by this test.
      if (depth > kMaxDepth) return Err{Error::unsupported("boxes nested too deeply")};
      box.container = true;
      if (auto r = parse_range(body, depth + 1, box.children); !r) return r;
    } else {
      box.payload.assign(body.begin(), body.end());
    }
    out.push_back(std::move(box));
    pos += size;
  }
  return {};
}

// Writes the box at the cursor and leaves the cursor just past it. There is no bounds check: the
// buffer must have been sized with box_size, which uses the same payload_size and header_length as
// this function, so both passes agree on every header.
void serialize_into(const Mp4Box& box, std::uint8_t*& at) {
  const std::uint64_t p = payload_size(box);
  const std::uint64_t h = header_length(p, box.large);
  if (h == 16) {
    // A 32-bit size of 1 announces the 64-bit size that follows the type. That size counts the 16
    // header bytes too.
    put32(at, 1);
    std::copy(box.type.begin(), box.type.end(), at + 4);
    put64(at + 8, p + 16);
  } else {
    put32(at, static_cast<std::uint32_t>(p + 8));
    std::copy(box.type.begin(), box.type.end(), at + 4);
  }
  at += h;
  if (box.container) {
    for (const Mp4Box& child : box.children) serialize_into(child, at);
  } else {
    at = std::copy(box.payload.begin(), box.payload.end(), at);
  }
}

}  // namespace

bool is_container_type(const FourCC& type) noexcept {
  return std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end();
}

// ---- files ----------------------------------------------------------------------------

UniqueFd create_fresh(const std::filesystem::path& path, unsigned mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, static_cast<mode_t>(mode)));
  // Only an occupied name leads to the unlink, and there is just one retry. If the name is taken
  // again in between, O_EXCL makes the second open fail too and the caller gets an invalid
  // descriptor with errno from the last failing call.
  if (!fd && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = UniqueFd(::open(path.c_str(), kFlags, static_cast<mode_t>(mode)));
  return fd;
}

bool is_own_file(const std::filesystem::path& path) {
  // lstat describes a link itself, so a link fails the regular file test whatever it points to.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

Result<InputFile, Error> InputFile::open(const std::filesystem::path& path) {
  InputFile f;
  f.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f.fd_) return Err{Error::io_errno(errno)};
  struct stat st {};
  // The descriptor is examined rather than the path, so type and length belong to the file that
  // was opened even if the name changes meanwhile. A directory can be opened read-only, hence the
  // explicit EISDIR.
  if (::fstat(f.fd_.get(), &st) != 0) return Err{Error::io_errno(errno)};
  if (S_ISDIR(st.st_mode)) return Err{Error::io_errno(EISDIR)};
  f.length_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return f;
}

Result<std::size_t, Error> InputFile::read_some(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // An offset that off_t cannot hold would turn negative in the cast. It is reported as end of
  // file, which callers already handle.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err{Error::io_errno(errno)};
  }
}

Result<void, Error> InputFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop continues from what has arrived. Only a
    // count of 0 means the file has ended.
    auto n = read_some(offset + done, out.subspan(done));
    if (!n) return Err{std::move(n).error()};
    if (*n == 0) return Err{Error::io("unexpected end of file")};
    done += *n;
  }
  return {};
}

Result<Output, Error> Output::create(const std::filesystem::path& path) {
  Output out;
  out.fd_ = create_fresh(path, 0666);
  if (!out.fd_) return Err{Error::io_errno(errno)};
  // The buffer is resized, not just reserved: its size serves as the capacity and used_ tells how
  // much of it is filled.
  out.buffer_.resize(kOutputBuffer);
  return out;
}

Result<void, Error> Output::write_through(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // write may accept only part of the data. flushed_ grows with each accepted part, so after a
    // failure it still counts what reached the file.
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{Error::io_errno(errno)};
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    flushed_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void, Error> Output::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // With nothing buffered, a block of at least buffer size goes straight to the descriptor.
    // While older bytes are waiting this would break their order, so the buffer is filled and
    // flushed first and the next pass may take this path.
    if (used_ == 0 && bytes.size() >= buffer_.size()) return write_through(bytes.data(), bytes.size());
    const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::copy_n(bytes.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += n;
    bytes = bytes.subspan(n);
    if (used_ == buffer_.size())
      if (auto r = flush(); !r) return r;
  }
  return {};
}

Result<void, Error> Output::flush() {
  // used_ is cleared before writing, so bytes of a failed flush are not written again by a later
  // one. A caller must treat the failure as final for this output.
  const std::size_t n = std::exchange(used_, 0);
  return write_through(buffer_.data(), n);
}

Result<void, Error> Output::close() {
  if (auto r = flush(); !r) return r;
  if (auto ec = fd_.close()) return Err{Error::io(ec.message())};
  return {};
}

Result<void, Error> Output::sync() {
  // fdatasync covers only what the kernel already has, so the buffer must be written first.
  if (auto r = flush(); !r) return r;
  if (::fdatasync(fd_.get()) != 0) return Err{Error::io_errno(errno)};
  return {};
}

Result<void, Error> copy_range(const InputFile& file, std::uint64_t offset, std::uint64_t length, Output& out) {
  // Rejects a range whose end would pass 2^64 - 1, so advancing offset below cannot wrap.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) return Err{Error::unsupported("truncated data")};
  // Large ranges go file to file in the kernel (no copy through user space, a reflink
  // where the file system has them); the buffered copy is the fallback.
  constexpr std::uint64_t kKernelCopyMin = 256u << 10;
  bool kernel = length >= kKernelCopyMin;
  if (kernel)
    if (auto r = out.flush(); !r) return r;
  while (length > 0 && kernel) {
    loff_t in = static_cast<loff_t>(offset);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    const ssize_t n = ::copy_file_range(file.fd(), &in, out.fd_.get(), nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors are taken to mean that this pair of files cannot be copied in the kernel.
      // offset and length already reflect any part that was copied, so the buffered loop resumes
      // exactly there.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
          errno == EPERM) {
        kernel = false;
        break;
      }
      return Err{Error::io_errno(errno)};
    }
    if (n == 0) return Err{Error::unsupported("truncated data")};
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
    // The kernel copy bypasses write_through, so flushed_ is advanced here to keep position()
    // correct.
    out.flushed_ += static_cast<std::uint64_t>(n);
  }
  // Buffered: read straight into the output buffer's free space.
  while (length > 0) {
    // A full buffer must be emptied before the read. With no room, want would be 0 and the
    // resulting count of 0 would be mistaken for truncated input.
    if (out.used_ == out.buffer_.size())
      if (auto r = out.flush(); !r) return r;
    const std::size_t room = out.buffer_.size() - out.used_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
    auto n = file.read_some(offset, std::span(out.buffer_).subspan(out.used_, want));
    if (!n) return Err{std::move(n).error()};
    if (*n == 0) return Err{Error::unsupported("truncated data")};
    out.used_ += *n;
    offset += *n;
    length -= *n;
  }
  return {};
}

// ---- parse and serialise --------------------------------------------------------------

Result<std::vector<Mp4Box>, Error> parse_boxes(std::span<const std::uint8_t> bytes) {
  std::vector<Mp4Box> out;
  if (auto r = parse_range(bytes, 1, out); !r) return Err{std::move(r).error()};
  return out;
}

Result<Mp4Box, Error> read_box(const InputFile& file, std::uint64_t offset, std::uint64_t size) {
  // The limit is tested before the allocation, because size comes from the file's own header.
  if (size > kMaxBoxRead) return Err{Error::unsupported("header too large")};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (auto r = file.read_exact(offset, bytes); !r) return Err{std::move(r).error()};
  auto boxes = parse_boxes(bytes);
  if (!boxes) return Err{std::move(boxes).error()};
  if (boxes->empty()) return Err{Error::unsupported("empty box")};
  return std::move(boxes->back());
}

std::uint64_t header_length(std::uint64_t payload, bool large) noexcept {
  // The comparison keeps the 8 on the right so that a huge payload cannot wrap. A payload of
  // 4294967287 bytes gives a total of 4294967295 and still fits the short header; one byte more
  // needs 16.
  return large || payload > 0xFFFFFFFFull - 8 ? 16 : 8;
}

std::uint64_t payload_size(const Mp4Box& box) {
  // Container sizes are recomputed from the children on each call and never stored, so editing a
  // tree needs no size updates.
  return box.container ? boxes_size(box.children) : box.payload.size();
}

std::uint64_t box_size(const Mp4Box& box) {
  const std::uint64_t p = payload_size(box);
  return p + header_length(p, box.large);
}

std::uint64_t boxes_size(std::span<const Mp4Box> boxes) {
  std::uint64_t sum = 0;
  for (const Mp4Box& b : boxes) sum += box_size(b);
  return sum;
}

std::uint64_t optional_box_size(const std::optional<Mp4Box>& box) { return box ? box_size(*box) : 0; }

std::vector<std::uint8_t> serialize_box(const Mp4Box& box) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(box_size(box)));
  std::uint8_t* at = out.data();
  serialize_into(box, at);
  return out;
}

const Mp4Box* find_child(const Mp4Box& container, const FourCC& type) {
  // Only the given box is tested; a child is returned whether it is a container or a leaf.
  if (!container.container) throw std::logic_error("not a container");
  for (const Mp4Box& child : container.children)
    if (child.type == type) return &child;
  return nullptr;
}

Mp4Box* find_child(Mp4Box& container, const FourCC& type) {
  return const_cast<Mp4Box*>(find_child(static_cast<const Mp4Box&>(container), type));
}

// ---- opening an input -----------------------------------------------------------------

Result<MuxInput, Error> open_input(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return Err{std::move(file).error()};
  MuxInput in;
  in.file = std::move(*file);
  const std::uint64_t length = in.file.length();

  std::uint64_t pos = 0;
  // Fewer than 8 bytes after the last box are left out of the list without an error.
  while (length - pos >= 8) {
    std::array<std::uint8_t, 16> h{};
    if (auto r = in.file.read_exact(pos, std::span(h).first(8)); !r) return Err{std::move(r).error()};
    TopBox box;
    box.offset = pos;
    std::copy(h.begin() + 4, h.begin() + 8, box.type.begin());
    const std::uint32_t size32 = be32(h.data());
    if (size32 == 0) {
      box.size = length - pos;
      box.to_end = true;
    } else if (size32 == 1) {
      if (auto r = in.file.read_exact(pos + 8, std::span(h).subspan(8)); !r) return Err{std::move(r).error()};
      box.size = be64(h.data() + 8);
      box.header = 16;
    } else {
      box.size = size32;
    }
    // length - pos cannot wrap (pos <= length); pos + size could.
    if (box.size < box.header || box.size > length - pos)
      return Err{Error::unsupported("invalid file structure (truncated box)")};
    in.boxes.push_back(box);
    pos += box.size;
  }

  // The returned pointers refer into in.boxes, which must not grow while they are in use.
  const auto top = [&](const FourCC& type) -> const TopBox* {
    for (const TopBox& b : in.boxes)
      if (b.type == type) return &b;
    return nullptr;
  };
  const TopBox* moov = top(fourcc("moov"));
  if (!moov) return Err{Error::unsupported("no moov box")};
  auto moov_box = read_box(in.file, moov->offset, moov->size);
  if (!moov_box) return Err{std::move(moov_box).error()};
  in.moov = std::move(*moov_box);
  if (const TopBox* ftyp = top(fourcc("ftyp"))) {
    auto ftyp_box = read_box(in.file, ftyp->offset, ftyp->size);
    if (!ftyp_box) return Err{std::move(ftyp_box).error()};
    in.ftyp = std::move(*ftyp_box);
  }
  const auto traks = std::count_if(in.moov.children.begin(), in.moov.children.end(),
                                   [](const Mp4Box& b) { return b.type == fourcc("trak"); });
  if (traks != 1) return Err{Error::unsupported(std::to_string(traks) + " tracks found, one expected")};

  const Mp4Box* mvhd = find_child(in.moov, fourcc("mvhd"));
  if (!mvhd) return Err{Error::unsupported("no mvhd")};
  auto movie = read_timescale(mvhd->payload);
  if (!movie) return Err{std::move(movie).error()};
  in.movie_timescale = *movie;

  const Mp4Box* trak = find_child(in.moov, fourcc("trak"));
  // trak cannot be null, since exactly one was counted above, and trak and mdia are both container
  // types, so find_child does not throw.
  const Mp4Box* mdia = find_child(*trak, fourcc("mdia"));
  const Mp4Box* mdhd = mdia ? find_child(*mdia, fourcc("mdhd")) : nullptr;
  if (!mdhd) return Err{Error::unsupported("no mdhd")};
  auto media = read_timescale(mdhd->payload);
  if (!media) return Err{std::move(media).error()};
  in.media_timescale = *media;

  in.fragmented = find_child(in.moov, fourcc("mvex")) != nullptr;
  return in;
}

// ---- field editors --------------------------------------------------------------------

namespace {
bool version1(std::span<const std::uint8_t> payload) { return !payload.empty() && payload[0] == 1; }
}  // namespace

Result<std::uint32_t, Error> read_timescale(std::span<const std::uint8_t> payload) {
  // Version 1 stores creation and modification time in 8 bytes each instead of 4. After the 4
  // bytes of version and flags the time scale is therefore at 4 + 8 + 8 = 20, or at 4 + 4 + 4 = 12
  // in version 0.
  const std::size_t at = version1(payload) ? 20 : 12;
  if (payload.size() < at + 4) return Err{out_of_bounds()};
  return be32(payload.data() + at);
}

Result<std::uint64_t, Error> read_duration(std::span<const std::uint8_t> payload) {
  if (version1(payload)) {
    if (payload.size() < 32) return Err{out_of_bounds()};
    // The duration follows the 4-byte time scale, hence 24 here and 16 in version 0.
    return be64(payload.data() + 24);
  }
  if (payload.size() < 20) return Err{out_of_bounds()};
  return std::uint64_t{be32(payload.data() + 16)};
}

Result<void, Error> write_duration(std::span<std::uint8_t> payload, std::uint64_t value) {
  if (version1(payload)) {
    if (payload.size() < 32) return Err{out_of_bounds()};
    put64(payload.data() + 24, value);
    return {};
  }
  if (payload.size() < 20) return Err{out_of_bounds()};
  put32(payload.data() + 16, clamp32(value));
  return {};
}

Result<void, Error> set_track_id(std::span<std::uint8_t> payload, std::uint32_t id) {
  // In tkhd the track_ID also follows the two times, so the offsets match those of the time scale
  // in mvhd.
  const std::size_t at = version1(payload) ? 20 : 12;
  if (payload.size() < at + 4) return Err{out_of_bounds()};
  put32(payload.data() + at, id);
  return {};
}

Result<void, Error> write_u32_at(std::span<std::uint8_t> payload, std::uint64_t offset, std::uint32_t value) {
  // The size is tested first so that the subtraction cannot wrap, and offset stands alone so that
  // no sum can overflow. A 12-byte payload accepts offset 8 but not 9.
  if (payload.size() < 4 || offset > payload.size() - 4) return Err{out_of_bounds()};
  put32(payload.data() + offset, value);
  return {};
}

void set_trex_tracks(Mp4Box& box) {
  if (!box.container) {
    // The track_ID follows 4 bytes of version and flags. A shorter trex is left unchanged.
    if (box.type == fourcc("trex") && box.payload.size() >= 8) put32(box.payload.data() + 4, 1);
    return;
  }
  for (Mp4Box& child : box.children) set_trex_tracks(child);
}

std::uint64_t rescale(std::uint64_t value, std::uint32_t to, std::uint32_t from) noexcept {
  if (from == 0) return value;
  __extension__ using U128 = unsigned __int128;
  // Multiplying first keeps the precision: 1001 from scale 1000 to 600 is 600600 / 1000 = 600, the
  // fraction dropped. Two factors of 64 and 32 bits always fit in 128.
  const U128 r = static_cast<U128>(value) * to / from;
  return r > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(r);
}

}  // namespace ondrix::mux
