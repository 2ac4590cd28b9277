// mux: joins a picture-only MP4 file and a sound-only MP4 file (one track each, both plain
// or both fragmented) into one MP4 file whose track 1 is the picture and track 2 the
// sound, without decoding anything: ftyp, moov and moof boxes are read as box trees,
// edited and written again; mdat boxes are copied byte for byte.
//
// Layout of the result: [ftyp][moov][picture mdats][sound mdats] for plain inputs, every
// chunk offset in a co64 table; [ftyp][moov] then both inputs' moof+mdat pairs ordered by
// decode time (picture first at equal times) for fragmented inputs, the moofs renumbered
// and retagged with their track.
//
// Everything here is synchronous file work over plain descriptors; the merge belongs on
// a blocking pool (media/mux_job.hpp), never on a runtime thread. Nothing is shared
// between two merges.
//
// Memory: only ftyp, moov and moof boxes are loaded, each bounded by kMaxBoxRead; media
// data is streamed through the 1 MiB output buffer. The fragmented writer keeps each
// fragment's place (a few numbers), never its moof, so memory does not grow with the
// number of fragments beyond that. Box trees are at most kMaxDepth containers deep, so
// no walk over them can exhaust a thread's stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "media/mux_error.hpp"

namespace ondrix::mux {

using FourCC = std::array<std::uint8_t, 4>;

constexpr FourCC fourcc(std::string_view s) {
  return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
          static_cast<std::uint8_t>(s[3])};
}

// The largest box read whole into memory (moov, ftyp, moof).
inline constexpr std::uint64_t kMaxBoxRead = 0x10000000;
// The deepest nesting of containers accepted; the top-level box is level 1.
inline constexpr int kMaxDepth = 32;
inline constexpr std::size_t kOutputBuffer = 1u << 20;

// One box in memory: a container with its children, or a leaf with its payload (the
// bytes after the header, verbatim). `large`: read with a 64-bit header, written so again.
struct Mp4Box {
  FourCC type{};
  bool container = false;
  bool large = false;
  std::vector<Mp4Box> children;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const Mp4Box&, const Mp4Box&) = default;
};

// The eleven container types; every other type is an opaque leaf.
bool is_container_type(const FourCC& type) noexcept;

// One top-level box of an input, found by its header alone. `to_end`: its size field was
// 0 (the box runs to the end of the file).
struct TopBox {
  std::uint64_t offset = 0;
  std::uint32_t header = 8;
  std::uint64_t size = 0;
  FourCC type{};
  bool to_end = false;
};

// ---- files of a folder another account may write into -----------------------------

// Creates `path` afresh for writing (O_EXCL | O_NOFOLLOW): whatever held the name first (a
// link, a file of another account, a second name of some other file) is unlinked, never
// written through. Invalid with errno set when the name cannot be made ours.
UniqueFd create_fresh(const std::filesystem::path& path, unsigned mode);

// True when `path` itself (not what a link names) is a regular file of this process's
// user with no other name: a file this user's runs left, never one planted.
bool is_own_file(const std::filesystem::path& path);

// An input opened read-only; reads are positioned (pread), so no shared file offset.
class InputFile {
 public:
  static Result<InputFile, Error> open(const std::filesystem::path& path);

  int fd() const noexcept { return fd_.get(); }
  std::uint64_t length() const noexcept { return length_; }
  // Exactly out.size() bytes at `offset`; an end of file first is Io "unexpected end of file".
  Result<void, Error> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to out.size() bytes at `offset`; 0 at the end of the file. Interrupted reads are retried.
  Result<std::size_t, Error> read_some(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  UniqueFd fd_;
  std::uint64_t length_ = 0;
};

struct MuxInput {
  Mp4Box moov;
  std::optional<Mp4Box> ftyp;
  std::vector<TopBox> boxes;  // file order
  InputFile file;
  std::uint32_t movie_timescale = 0;  // mvhd
  std::uint32_t media_timescale = 0;  // mdhd of the one track
  bool fragmented = false;            // the moov has an mvex
};

// The output file behind a kOutputBuffer write buffer. Not copyable; close() flushes and
// reports the close's own error; dropping it without close() loses what is buffered.
class Output {
 public:
  // Creates the file afresh (create_fresh): a link or a file of another account that has
  // the name is replaced, never written through.
  static Result<Output, Error> create(const std::filesystem::path& path);

  Result<void, Error> write(std::span<const std::uint8_t> bytes);
  Result<void, Error> flush();
  Result<void, Error> close();
  // Flushes and makes the data durable (fdatasync): a file that takes a final name or
  // outlives its sources is synced first.
  Result<void, Error> sync();
  // Bytes handed to the output so far, buffered ones included.
  std::uint64_t position() const noexcept { return flushed_ + used_; }

 private:
  friend Result<void, Error> copy_range(const InputFile&, std::uint64_t, std::uint64_t, Output&);
  Result<void, Error> write_through(const std::uint8_t* data, std::size_t size);

  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;
};

// ---- box layer ------------------------------------------------------------------------

// Scans the top level, loads moov (and the first ftyp), checks one trak, mvhd and
// trak/mdia/mdhd, and reads both time scales.
Result<MuxInput, Error> open_input(const std::filesystem::path& path);
// Reads one box whole (at most kMaxBoxRead bytes) and parses it.
Result<Mp4Box, Error> read_box(const InputFile& file, std::uint64_t offset, std::uint64_t size);
// Consecutive boxes of a byte range, containers parsed recursively up to kMaxDepth.
Result<std::vector<Mp4Box>, Error> parse_boxes(std::span<const std::uint8_t> bytes);

// The size rule: a 16-byte header when the box was read with one or when payload + 8 does
// not fit in 32 bits, else 8 bytes.
std::uint64_t header_length(std::uint64_t payload_size, bool large) noexcept;
std::uint64_t payload_size(const Mp4Box& box);
std::uint64_t box_size(const Mp4Box& box);
std::uint64_t boxes_size(std::span<const Mp4Box> boxes);
std::uint64_t optional_box_size(const std::optional<Mp4Box>& box);
// Exactly box_size(box) bytes.
std::vector<std::uint8_t> serialize_box(const Mp4Box& box);

// The first direct child of that type, or null. Throws std::logic_error ("not a
// container") on a leaf: the container list makes that a fault of ours, never of a file.
const Mp4Box* find_child(const Mp4Box& container, const FourCC& type);
Mp4Box* find_child(Mp4Box& container, const FourCC& type);

// Copies `length` bytes of `file` from `offset` to `out`; an input that ends first gives
// Unsupported "truncated data".
Result<void, Error> copy_range(const InputFile& file, std::uint64_t offset, std::uint64_t length, Output& out);

// Field editors over one leaf payload; the first byte 1 selects the version 1 layout,
// any other value version 0. Too short: Unsupported "field out of bounds".
Result<std::uint32_t, Error> read_timescale(std::span<const std::uint8_t> payload);  // mvhd, mdhd
Result<std::uint64_t, Error> read_duration(std::span<const std::uint8_t> payload);   // mvhd, mdhd
Result<void, Error> write_duration(std::span<std::uint8_t> payload, std::uint64_t value);  // mvhd; v0 clamps
Result<void, Error> set_track_id(std::span<std::uint8_t> payload, std::uint32_t id);       // tkhd
Result<void, Error> write_u32_at(std::span<std::uint8_t> payload, std::uint64_t offset, std::uint32_t value);
// track_ID 1 in every trex of the tree with at least 8 payload bytes.
void set_trex_tracks(Mp4Box& box);

// value × to ÷ from with a 128-bit product, truncated; `from` 0 leaves the value; a
// result past 64 bits saturates.
std::uint64_t rescale(std::uint64_t value, std::uint32_t to, std::uint32_t from) noexcept;

// ---- writers --------------------------------------------------------------------------

using Inputs = std::array<MuxInput, 2>;  // 0: picture, 1: sound

// One mdat of the plain output: where its payload lies in its input and in the output.
struct MdatMove {
  std::size_t input = 0;
  std::uint64_t source_start = 0;  // payload start in the input
  std::uint64_t source_end = 0;    // end of the box in the input
  std::uint64_t destination_start = 0;
};

// One movie fragment: its moof's place (read again when written), its mdat, its time.
struct Fragment {
  std::uint64_t moof_offset = 0;
  std::uint64_t moof_size = 0;
  std::optional<TopBox> mdat;
  std::size_t input = 0;
  double decode_time = 0;
};

// stco leaves below `trak` become co64 leaves with the same offsets.
Result<void, Error> stco_to_co64(Mp4Box& trak);
// The relocation table of the plain output whose media data starts at `data_start`.
Result<std::vector<MdatMove>, Error> mdat_moves(const Inputs& inputs, std::uint64_t data_start);
// Moves every co64 offset below trak `k` into the output's copy of its input's mdat.
Result<void, Error> relocate_chunk_offsets(Mp4Box& trak, std::span<const MdatMove> table, std::size_t k);
void set_sequence_number(Mp4Box& moof, std::uint32_t n);
void set_fragment_track(Mp4Box& moof, std::uint32_t track_id);
Result<std::vector<Fragment>, Error> collect_fragments(const MuxInput& input, std::size_t index);

Result<void, Error> write_plain(const Inputs& inputs, Mp4Box moov, std::uint64_t ftyp_size, Output& out);
Result<void, Error> write_fragmented(const Inputs& inputs, const Mp4Box& moov, Output& out);

// ---- merge ----------------------------------------------------------------------------

// The output moov: the picture's, its trak as track 1 followed by the sound's as track 2
// (durations in the picture's movie time scale), mvhd duration and next_track_ID 3, and for
// fragmented inputs the trex of both tracks.
Result<Mp4Box, Error> merged_moov(const MuxInput& video, const MuxInput& audio);

// Blocking. Every check of the two moov boxes runs before the output is created; a later
// failure leaves the output as far as it was written.
Result<void, Error> merge(const std::filesystem::path& video, const std::filesystem::path& audio,
                          const std::filesystem::path& output);

}  // namespace ondrix::mux
