// The box layer, the writers and the merge driver over hand-made inputs: every refusal
// with its exact text, the size rule, the field editors and the layout of both outputs.
#include "media/mux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/i18n.hpp"
#include "media/error.hpp"
#include "tests/media/mux_boxes.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::mux {
namespace {

using namespace ondrix::testing::mp4;
using ondrix::testing::Sandbox;

// The helpers that build boxes return strings while the parser and the editors work on byte
// vectors. Both conversions copy a whole range by its iterators, so the zero bytes that box sizes
// are full of survive.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string string_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// ---- parse and serialise --------------------------------------------------------------

// `levels` containers of one type, one inside the other, around `inner`.
std::string nested(std::string_view type, int levels, std::string_view inner) {
  // The headers are written flat, outermost first: box j holds j headers, its own included, plus
  // the inner bytes. With 32 levels around an 8-byte free box the sizes run from 264 down to 16.
  // Wrapping box() around itself instead would copy the growing string at every level, which is
  // costly at 100,000 levels.
  std::string s;
  s.reserve(std::size_t(levels) * 8 + inner.size());
  for (int j = levels; j >= 1; --j) s += u32(static_cast<std::uint32_t>(inner.size() + 8 * std::size_t(j))) + std::string(type);
  return s + std::string(inner);
}

TEST(MuxParse, RefusesMalformedBoxesWithTheirText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: parses
  };
  // The literal is split because a hex escape takes every hex digit that follows, so the letters a
  // and b would be absorbed into the second escape. The size of 4 is below the 8-byte header,
  // which forces the error that has to print the type; each of the two bad bytes then comes out as
  // U+FFFD.
  const std::string bad_type = u32(4) + std::string("\xff\xfe" "ab", 4);
  // The two rows at 32 and 33 fix the depth limit: 32 containers around a leaf parse and one more
  // is refused. The 100,000 row checks that the refusal comes before recursion can exhaust the
  // stack. In the row near 2^64, adding the size to a position would wrap around, so it must fail
  // by comparison with the bytes left.
  const std::vector<Case> cases = {
      {"seven bytes", std::string(7, '\0'), "truncated box"},
      {"stray bytes after a box", box("free", "x") + "abc", "truncated box"},
      {"64-bit size without its field", u32(1) + "free" + "1234", "truncated 64-bit size"},
      {"size past the end", u32(100) + "free" + "abcd", "invalid size for free"},
      {"size below its header", u32(7) + "free", "invalid size for free"},
      {"64-bit size below its header", u32(1) + "free" + u64(15), "invalid size for free"},
      {"64-bit size near 2^64", u32(1) + "free" + u64(std::numeric_limits<std::uint64_t>::max()),
       "invalid size for free"},
      {"type that is not UTF-8", bad_type, "invalid size for \xEF\xBF\xBD\xEF\xBF\xBD" "ab"},
      {"error inside a container", box("moov", box("trak", u32(3) + "tkhd")), "invalid size for tkhd"},
      {"32 nested containers", nested("moov", 32, box("free", "")), ""},
      {"33 nested containers", nested("moov", 33, box("free", "")), "boxes nested too deeply"},
      {"100,000 nested containers", nested("trak", 100000, ""), "boxes nested too deeply"},
      {"empty range", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_boxes(bytes_of(c.bytes));
    // The error is read only on a failed result: the message streamed into EXPECT_TRUE is
    // evaluated just when the check fails, and the middle branch stops a case that parsed by
    // mistake from reaching error().
    if (c.error.empty()) EXPECT_TRUE(r.ok()) << r.error().detail();
    else if (r.ok()) ADD_FAILURE() << "parsed";
    else EXPECT_EQ(r.error().detail(), c.error);
  }
}

// A udta of size 0 is the last child of a moov that has a free box after it. Two top-level boxes
// and the payload "xyz" show that the open-ended box stops at its parent's end and does not
// swallow the free box.
TEST(MuxParse, SizeZeroRunsToTheEndOfItsRange) {
  // Inside a container: to the end of the parent's payload, then written with its size.
  const std::string in = box("moov", box("mvhd", "abcd") + u32(0) + "udta" + "xyz") + box("free", "");
  auto r = parse_boxes(bytes_of(in));
  ASSERT_TRUE(r.ok()) << r.error().detail();
  ASSERT_EQ(r->size(), 2u);
  const Mp4Box& moov = (*r)[0];
  ASSERT_EQ(moov.children.size(), 2u);
  // The three bytes could not be parsed as a box, so this also shows that udta is kept as an
  // opaque payload and not descended into.
  EXPECT_EQ(string_of(moov.children[1].payload), "xyz");
  // Size 0 is not written back. The udta gets its real size, 8 + 3 = 11, so it stays correct if
  // something is later placed after it.
  EXPECT_EQ(string_of(serialize_box(moov)), box("moov", box("mvhd", "abcd") + box("udta", "xyz")));
}

TEST(MuxParse, RoundTripKeepsEveryByteAndTheHeaderForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // the same as in unless the size rule rewrites a header
  };
  // The meta box starts with four bytes of version and flags before its first child, and the uuid
  // box with a 16-byte identifier. Reading either as a plain list of boxes would fail or change
  // it, so they have to travel through as raw bytes.
  const std::string opaque = box("udta", box("meta", std::string("\0\0\0\0", 4) + box("hdlr", "x"))) +
                             box("uuid", std::string(16, '\x11') + "data");
  const std::vector<Case> cases = {
      {"leaf", box("free", "payload"), box("free", "payload")},
      {"containers and opaque leaves", box("moov", mvhd(1000, 5) + opaque), box("moov", mvhd(1000, 5) + opaque)},
      {"64-bit header kept on a small leaf", large_box("mdat", "abc"), large_box("mdat", "abc")},
      {"64-bit header kept on a container", large_box("moov", box("free", "")), large_box("moov", box("free", ""))},
      {"size 0 made explicit", u32(0) + "free" + "tail", box("free", "tail")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_boxes(bytes_of(c.in));
    ASSERT_TRUE(r.ok()) << r.error().detail();
    std::string out;
    for (const Mp4Box& b : *r) {
      const auto s = serialize_box(b);
      // The computed size and the serialised length must agree for each box, including those that
      // keep a 16-byte header on a small payload. Any layout worked out from box_size before the
      // bytes are written depends on this.
      EXPECT_EQ(s.size(), box_size(b));
      out += string_of(s);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(boxes_size(*r), c.out.size());
  }
}

// The first argument is the payload length and the flag asks for the 64-bit form whatever the
// length. A payload of 0xFFFFFFF7 plus 8 is 0xFFFFFFFF, the largest 32-bit size; one byte more
// needs the 16-byte header.
TEST(MuxParse, SizeRuleSwitchesTo64BitsPast32) {
  EXPECT_EQ(header_length(0, false), 8u);
  EXPECT_EQ(header_length(0xFFFFFFF7ull, false), 8u);  // 0xFFFFFFFF in all
  EXPECT_EQ(header_length(0xFFFFFFF8ull, false), 16u);
  // Adding 8 to this length wraps round to 3, which would look like a small box. The right answer
  // is only reached if the comparison is made without that sum.
  EXPECT_EQ(header_length(std::numeric_limits<std::uint64_t>::max() - 4, false), 16u);
  EXPECT_EQ(header_length(10, true), 16u);
  EXPECT_EQ(optional_box_size(std::nullopt), 0u);
  Mp4Box leaf{fourcc("free"), false, false, {}, {1, 2, 3}};
  // Three payload bytes and an 8-byte header make 11; an absent box counts as 0, so optional boxes
  // can be added into a total without a test at the call.
  EXPECT_EQ(optional_box_size(leaf), 11u);
}

// Asking a leaf for children is a mistake in the calling code, not a property of the input file,
// so it is reported by an exception and not by an Error result.
TEST(MuxParse, FindChildOnALeafIsOurFault) {
  Mp4Box leaf{fourcc("free"), false, false, {}, {}};
  EXPECT_THROW((void)find_child(leaf, fourcc("trak")), std::logic_error);
}

// ---- field editors --------------------------------------------------------------------

TEST(MuxFields, ReadAndWriteWithinTheirBounds) {
  // Payloads of a given length, version byte first, the rest counting up.
  const auto payload = [](std::uint8_t version, std::size_t n) {
    std::vector<std::uint8_t> p(n);
    // Each byte holds its own index, so a value read back tells where it was read from: the four
    // bytes at offset 12 give 0x0C0D0E0F. The version then replaces byte 0, unless the payload is
    // empty.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i);
    if (n) p[0] = version;
    return p;
  };
  struct Case {
    std::uint8_t version;
    std::size_t length;
    bool timescale_ok, duration_ok, track_ok;
  };
  // The lengths sit on either side of each field's end. In version 0 the time scale and the track
  // id end at byte 16 and the duration at 20; in version 1 they end at 24 and, with an 8-byte
  // duration, at 32. So 19 bytes give a time scale but no duration, and 20 give both.
  const std::vector<Case> cases = {
      {0, 0, false, false, false},  {0, 15, false, false, false}, {0, 16, true, false, true},
      {0, 19, true, false, true},   {0, 20, true, true, true},    {1, 23, false, false, false},
      {1, 24, true, false, true},   {1, 31, true, false, true},   {1, 32, true, true, true},
      {2, 20, true, true, true},  // any version but 1 has the version 0 layout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << int(c.version) << ", " << c.length << " bytes");
    auto p = payload(c.version, c.length);
    // Both reads come before the edits below. The track id occupies the same bytes as the time
    // scale, 12 to 16 or 20 to 24, so a time scale read after set_track_id would return 7.
    const auto ts = read_timescale(p);
    const auto du = read_duration(p);
    EXPECT_EQ(ts.ok(), c.timescale_ok);
    EXPECT_EQ(du.ok(), c.duration_ok);
    if (!ts.ok()) {
      EXPECT_EQ(ts.error().detail(), "field out of bounds");
    }
    if (!du.ok()) {
      EXPECT_EQ(du.error().detail(), "field out of bounds");
    }
    EXPECT_EQ(set_track_id(p, 7).ok(), c.track_ok);
    EXPECT_EQ(write_duration(p, 5).ok(), c.duration_ok);
    if (c.track_ok) {
      // The version 1 layout has two 8-byte times ahead of this field instead of two 4-byte ones,
      // which moves it from 12 to 20. The duration written just before lies after it and leaves
      // the id intact.
      const std::size_t at = c.version == 1 ? 20 : 12;
      EXPECT_EQ(get32(string_of(p), at), 7u);
    }
    if (c.duration_ok) {
      EXPECT_EQ(*read_duration(p), 5u);
    }
  }
  std::vector<std::uint8_t> v0 = payload(0, 20), v1 = payload(1, 32);
  // 2^32 is the first value that does not fit. Plain truncation would store 0 and turn a very long
  // duration into none, so the version 0 field holds its maximum instead, while version 1 stores
  // the value exactly.
  ASSERT_TRUE(write_duration(v0, 0x100000000ull).ok());
  EXPECT_EQ(*read_duration(v0), 0xFFFFFFFFu) << "version 0 clamps to 32 bits";
  ASSERT_TRUE(write_duration(v1, 0x100000000ull).ok());
  EXPECT_EQ(*read_duration(v1), 0x100000000ull);
  EXPECT_EQ(*read_timescale(payload(0, 16)), 0x0C0D0E0Fu);
  EXPECT_EQ(*read_timescale(payload(1, 24)), 0x14151617u);
}

TEST(MuxFields, WriteU32AtNeverWraps) {
  std::vector<std::uint8_t> p(8);
  EXPECT_TRUE(write_u32_at(p, 4, 0xA1B2C3D4).ok());
  EXPECT_EQ(get32(string_of(p), 4), 0xA1B2C3D4u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Four bytes written at offset 5 or 8 run past the 8-byte buffer. The two huge offsets test the
  // arithmetic: max - 2 plus 4 wraps to 1 and max plus 4 wraps to 3, both of which would pass a
  // check of the form offset + 4 <= size.
  for (std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{8}, max - 2, max}) {
    auto r = write_u32_at(p, offset, 1);
    ASSERT_FALSE(r.ok()) << offset;
    EXPECT_EQ(r.error().detail(), "field out of bounds");
  }
  // With three bytes the opposite form of the check is at risk, since size - 4 in unsigned
  // arithmetic wraps to a huge limit.
  std::vector<std::uint8_t> tiny(3);
  EXPECT_FALSE(write_u32_at(tiny, 0, 1).ok());
}

// The track id of a trex lies at payload offset 4, after version and flags. The ids 5 and 6 both
// become 1. The trex with a 6-byte payload cannot hold the field and is left as it was without an
// error, and the mehd, which has its own value at offset 4, must not be taken for a trex.
TEST(MuxFields, TrexTracksSetWhereThePayloadHoldsThem) {
  auto r = parse_boxes(bytes_of(box("mvex", box("mehd", full(0) + u32(9)) + trex(5) + box("trex", full(0) + "ab") + trex(6))));
  ASSERT_TRUE(r.ok());
  set_trex_tracks((*r)[0]);
  const auto& c = (*r)[0].children;
  EXPECT_EQ(get32(string_of(c[0].payload), 4), 9u) << "mehd untouched";
  EXPECT_EQ(get32(string_of(c[1].payload), 4), 1u);
  EXPECT_EQ(string_of(c[2].payload), full(0) + "ab");
  EXPECT_EQ(get32(string_of(c[3].payload), 4), 1u);
}

// The result is value * to / from, so 2,690,100 units at 44,100 become 61,000 at 1,000. Results
// that do not fit in 64 bits stop at the maximum, and a source scale of 0 returns the value
// unchanged instead of dividing by it.
TEST(MuxFields, RescaleUsesA128BitProduct) {
  struct Case {
    std::uint64_t value;
    std::uint32_t to, from;
    std::uint64_t expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {2690100, 1000, 44100, 61000},
      {999, 1000, 3, 333000},
      {1, 1, 3, 0},  // truncates
      {1ull << 40, 1u << 31, 1u << 30, 1ull << 41},  // the product needs 71 bits
      {12345, 1000, 0, 12345},  // a sound time scale of 0 leaves the value
      {max, 0xFFFFFFFF, 1, max},  // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(rescale(c.value, c.to, c.from), c.expected) << c.value << " " << c.from;
}

// ---- inputs ---------------------------------------------------------------------------

// ftyp (28 bytes), then an mdat whose payload starts at 36, then the moov.
constexpr std::uint32_t kPayload = 36;
std::string mdat_payload(char fill, std::size_t n = 16) { return std::string(n, fill); }

// The moov is placed last so that the chunk offsets inside it do not depend on its own size: the
// ftyp takes 28 bytes and the mdat header 8, which puts the payload at 36 whatever the moov holds.
std::string plain_file(const std::string& moov_body, char fill = 'V', std::size_t n = 16) {
  return ftyp() + box("mdat", mdat_payload(fill, n)) + box("moov", moov_body);
}
// Sixty seconds at a movie scale of 1000, with two chunks at 36 and 44, both inside the default
// 16-byte payload that runs from 36 to 52.
std::string video_moov(const std::string& trak_extra = {}, const std::string& stbl = stco({kPayload, kPayload + 8})) {
  return mvhd(1000, 60000) + trak(1, 60000, 12800, stbl, trak_extra);
}
// The movie scale differs from the picture's and 2,690,100 / 44,100 is 61 seconds, one more than
// the picture. A merge of the two therefore has to convert durations and take the longer one from
// the sound.
std::string audio_moov(const std::string& trak_extra = {}, const std::string& stbl = stco({kPayload})) {
  return mvhd(44100, 2690100) + trak(1, 2690100, 44100, stbl, trak_extra);
}

struct Files {
  Sandbox sandbox{"ondrix-mux"};
  std::filesystem::path put(const std::string& name, const std::string& content) {
    return sandbox.write_file(name, content);
  }
};

TEST(MuxOpen, RefusesEachBadInputWithItsText) {
  Files f;
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const std::string good_trak = trak(1, 0, 1000, stco({}));
  // The top-level walk over the file has one text for all bad sizes, while errors inside the moov
  // keep the parser's own wording. The HTML page fails because its first four characters read as a
  // size of 0x3C21444F, far past its end. In the 2^64-1 row, offset 28 plus the size wraps to 27,
  // so an end computed by addition would look valid.
  const std::vector<Case> cases = {
      {"empty file", "", "no moov box"},
      {"an HTML page", "<!DOCTYPE html><html><body>hello</body></html>\n", "invalid file structure (truncated box)"},
      {"last box past the end", box("moov", mvhd(1, 1) + good_trak) + u32(64) + "mdat" + "short",
       "invalid file structure (truncated box)"},
      {"size below its header", u32(4) + "free" + box("moov", ""), "invalid file structure (truncated box)"},
      {"64-bit size below its header", u32(1) + "free" + u64(8), "invalid file structure (truncated box)"},
      {"64-bit size of 2^64-1", ftyp() + u32(1) + "mdat" + u64(std::numeric_limits<std::uint64_t>::max()) + "data",
       "invalid file structure (truncated box)"},
      {"64-bit size past the end", ftyp() + u32(1) + "mdat" + u64(1000) + "data",
       "invalid file structure (truncated box)"},
      {"missing moov", ftyp() + box("mdat", "abc"), "no moov box"},
      {"two tracks", ftyp() + box("moov", mvhd(1, 1) + good_trak + good_trak), "2 tracks found, one expected"},
      {"no track", ftyp() + box("moov", mvhd(1, 1)), "0 tracks found, one expected"},
      {"no mvhd", ftyp() + box("moov", good_trak), "no mvhd"},
      {"short mvhd", ftyp() + box("moov", box("mvhd", full(0) + u32(0)) + good_trak), "field out of bounds"},
      {"trak without mdia", ftyp() + box("moov", mvhd(1, 1) + box("trak", tkhd(1, 0))), "no mdhd"},
      {"mdia without mdhd", ftyp() + box("moov", mvhd(1, 1) + box("trak", tkhd(1, 0) + box("mdia", ""))), "no mdhd"},
      {"moov nested 100,000 deep",
       ftyp() + box("moov", mvhd(1, 1) + nested("trak", 100000, "")), "boxes nested too deeply"},
      {"broken box inside moov", box("moov", mvhd(1, 1) + u32(9) + "trak"), "invalid size for trak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_input(f.put("in.mp4", c.content));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported);
    EXPECT_EQ(r.error().detail(), c.error);
  }
}

TEST(MuxOpen, IoErrorsCarryTheSystemText) {
  Files f;
  auto missing = open_input(f.sandbox / "missing.mp4");
  ASSERT_FALSE(missing.ok());
  // Failures of the system calls come back as the io kind with the system's message, which keeps
  // them apart from the Unsupported kind used for files that were read but refused.
  EXPECT_EQ(missing.error(), Error::io("No such file or directory"));
  auto dir = open_input(f.sandbox.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), Error::io("Is a directory"));
  // The 64-bit size field itself cut short.
  auto cut = open_input(f.put("cut.mp4", box("moov", "") + u32(1) + "mdat" + "1234"));
  ASSERT_FALSE(cut.ok());
  // The file ends after four of the eight bytes of the long size. The header read itself runs off
  // the end here, so the result is an io error and not the truncated box text given for a size
  // that was read but is wrong.
  EXPECT_EQ(cut.error(), Error::io("unexpected end of file"));
}

TEST(MuxOpen, ReadsTheLayoutAndTheTimeScales) {
  Files f;
  // Seven stray bytes after the last box are ignored.
  auto r = open_input(f.put("v.mp4", plain_file(video_moov()) + box("free", "") + "1234567"));
  ASSERT_TRUE(r.ok()) << r.error().detail();
  EXPECT_EQ(r->movie_timescale, 1000u);
  EXPECT_EQ(r->media_timescale, 12800u);
  EXPECT_FALSE(r->fragmented);
  ASSERT_TRUE(r->ftyp);
  EXPECT_EQ(string_of(serialize_box(*r->ftyp)), ftyp());
  // The four are ftyp, mdat, moov and free; the stray tail is too short for a header and adds no
  // entry. The recorded offset is that of the header, 28, not of the payload, and the size of 24
  // counts the header with the 16 bytes of data.
  ASSERT_EQ(r->boxes.size(), 4u);
  EXPECT_EQ(r->boxes[1].type, fourcc("mdat"));
  EXPECT_EQ(r->boxes[1].offset, 28u);
  EXPECT_EQ(r->boxes[1].size, 24u);
  EXPECT_EQ(r->boxes[3].type, fourcc("free"));
  EXPECT_EQ(string_of(serialize_box(r->moov)), box("moov", video_moov()));
  // A last box of size 0 runs to the end of the file.
  auto z = open_input(f.put("z.mp4", plain_file(video_moov()) + u32(0) + "skip" + "rest"));
  ASSERT_TRUE(z.ok()) << z.error().detail();
  ASSERT_EQ(z->boxes.size(), 4u);
  EXPECT_TRUE(z->boxes[3].to_end);
  // The entry holds the size resolved from the file's length, 8 + 4 = 12, and not the 0 that was
  // stored, with to_end recording how it was written.
  EXPECT_EQ(z->boxes[3].size, 12u);
}

TEST(MuxOpen, MoovAboveTheReadLimitIsRefusedBeforeReading) {
  Files f;
  // The header announces a box 8 bytes over kMaxBoxRead. The file is then extended to exactly that
  // end, since a shorter file would be refused as truncated and the limit would never be reached.
  const auto path = f.put("big.mp4", ftyp() + u32(kMaxBoxRead + 8) + "moov");
  // A sparse tail: the file is long enough for the moov's size without any disk use.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(28 + kMaxBoxRead + 8)), 0);
  auto r = open_input(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "header too large");
}

TEST(MuxCopy, TruncatedInputIsReported) {
  Files f;
  auto in = InputFile::open(f.put("in", "0123456789"));
  ASSERT_TRUE(in.ok());
  auto out = Output::create(f.sandbox / "out");
  ASSERT_TRUE(out.ok());
  // The arguments are source offset, then length: 5 bytes from 2 give "23456". The second copy
  // starts at 8, where only "89" is left.
  ASSERT_TRUE(copy_range(*in, 2, 5, *out).ok());
  auto r = copy_range(*in, 8, 5, *out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "truncated data");
  ASSERT_TRUE(out->close().ok());
  // What was read before the input ran out has already been written and is not taken back. A
  // caller that gets "truncated data" has a partial output on its hands.
  EXPECT_EQ(f.sandbox.read_file("out"), "2345689");
}

TEST(MuxCopy, LargeRangesArriveWhole) {
  Files f;
  std::string data(3u << 20, '\0');
  // The product alone repeats every 256 bytes, so a block copied from the wrong place could still
  // match. The second term shifts the pattern by one at each 4096 bytes and makes neighbouring
  // blocks differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  auto in = InputFile::open(f.put("in", data));
  ASSERT_TRUE(in.ok());
  auto out = Output::create(f.sandbox / "out");
  ASSERT_TRUE(out.ok());
  // Four bytes written first and a source offset of 1 keep both ends of the large copy away from
  // block boundaries. They also check that copied ranges continue after buffered or direct writes
  // in the order of the calls.
  ASSERT_TRUE(out->write(bytes_of("head")).ok());
  ASSERT_TRUE(copy_range(*in, 1, data.size() - 1, *out).ok());
  // This range lies before the end of the previous one, so the copy must use the offset it is
  // given and not the place where the last read stopped.
  ASSERT_TRUE(copy_range(*in, 0, 100, *out).ok());
  EXPECT_EQ(out->position(), 4 + data.size() - 1 + 100);
  ASSERT_TRUE(out->close().ok());
  EXPECT_EQ(f.sandbox.read_file("out"), "head" + data.substr(1) + data.substr(0, 100));
}

// ---- merge ----------------------------------------------------------------------------

struct Merged {
  Result<void, Error> result;
  bool exists = false;
  std::string bytes;
};

// Any output of an earlier case is removed first, otherwise its file would be mistaken for one
// made by this run. The inputs stay in the sandbox under fixed names, where a test can open them
// again after the merge. After a failure, bytes holds whatever the merge had written by then.
Merged merge_files(Files& f, const std::string& video, const std::string& audio) {
  const auto out = f.sandbox / "out.mp4";
  std::filesystem::remove(out);
  Merged m{merge(f.put("v.mp4", video), f.put("a.m4a", audio), out), false, {}};
  m.exists = std::filesystem::exists(out);
  if (m.exists) m.bytes = f.sandbox.read_file("out.mp4");
  return m;
}


// The mvex box is what marks the file as fragmented, even when no moof follows. The chunk table is
// empty because the media is found through the fragments.
std::string frag_file(std::uint32_t timescale, const std::string& fragments, const std::string& mvex_body) {
  return ftyp() + box("moov", mvhd(1000, 0) + trak(1, 0, timescale, stco({})) + box("mvex", mvex_body)) + fragments;
}

TEST(MuxMerge, RefusesBadPairsBeforeAnyOutputExists) {
  Files f;
  const std::string video = plain_file(video_moov());
  const std::string audio = plain_file(audio_moov(), 'A');
  const std::string frag = frag_file(1000, moof(1, 1, 0) + box("mdat", "x"), trex(1));
  struct Case {
    const char* name;
    std::string video, audio, error;
  };
  const std::string no_tkhd_trak = box("trak", box("mdia", mdhd(1000) + box("minf", box("stbl", stco({})))));
  const std::string short_tkhd_trak =
      box("trak", box("tkhd", full(0) + u32(0)) + box("mdia", mdhd(1000) + box("minf", box("stbl", stco({})))));
  // Several payloads are cut so that one step passes and the next fails. A 20-byte tkhd holds the
  // track id, which ends at 16, but not the duration at 20. A 19-byte mvhd holds the time scale,
  // so the file opens, but not the duration that ends at 20; substr(108) drops the normal mvhd, an
  // 8-byte header and 100 bytes, to keep only the trak. The elst count of 2^32-1 must not wrap
  // when multiplied by the entry size.
  const std::vector<Case> cases = {
      {"plain picture, fragmented sound", video, frag, "one track is fragmented and the other is not"},
      {"fragmented picture, plain sound", frag, audio, "one track is fragmented and the other is not"},
      {"picture without tkhd", plain_file(mvhd(1000, 1) + no_tkhd_trak), audio, "no tkhd"},
      {"sound without tkhd", video, plain_file(mvhd(1000, 1) + no_tkhd_trak), "no tkhd"},
      {"picture tkhd too short", plain_file(mvhd(1000, 1) + short_tkhd_trak), audio, "field out of bounds"},
      {"sound tkhd too short for its duration", video,
       plain_file(mvhd(1000, 1) + box("trak", box("tkhd", full(0) + std::string(16, '\0')) +
                                                  box("mdia", mdhd(1000)))),
       "field out of bounds"},
      {"sound elst too short", video, plain_file(audio_moov(box("edts", box("elst", full(0))))), "field out of bounds"},
      {"sound elst count 2^32-1", video, plain_file(audio_moov(box("edts", elst({5}, 0xFFFFFFFF)))),
       "field out of bounds"},
      {"picture mvhd too short for its duration", plain_file(box("mvhd", full(0) + std::string(15, '\0')) + video_moov().substr(108)),
       audio, "field out of bounds"},
      {"fragmented sound without trex", frag, frag_file(1000, moof(1, 1, 0), box("mehd", full(0) + u32(0))),
       "fragmented audio track without trex"},
      {"fragmented sound with a short trex", frag, frag_file(1000, "", box("trex", full(0))), "field out of bounds"},
      {"missing moov in the sound", video, ftyp() + box("mdat", "x"), "no moov box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged m = merge_files(f, c.video, c.audio);
    ASSERT_FALSE(m.result.ok());
    EXPECT_EQ(m.result.error().detail(), c.error);
    // All of these checks belong to opening the inputs and building the moov, which must finish
    // before the output is created, so a refused pair leaves no file behind.
    EXPECT_FALSE(m.exists) << "output created before the moov checks ended";
  }
}

TEST(MuxMerge, PlainWriterRefusalsLeaveOnlyTheFtyp) {
  Files f;
  const std::string audio = plain_file(audio_moov(), 'A');
  struct Case {
    const char* name;
    std::string video_stbl, error;
  };
  // In the picture file the ftyp fills 0 to 28, the mdat header 28 to 36 and its payload 36 to 52,
  // with the moov after it. Offset 70 is thus in the moov, 32 in the header, and 52 is refused
  // because the end of a payload is exclusive. Being inside the file is not enough: an offset must
  // fall in mdat payload, as only that data has a new place in the output.
  const std::vector<Case> cases = {
      {"stco entry_count 2^32-1", stco({kPayload}, 0xFFFFFFFF), "field out of bounds"},
      {"stco shorter than its header", box("stco", full(0)), "field out of bounds"},
      {"offset into the moov", stco({kPayload, 70}), "data offset outside any mdat box"},
      {"offset into the mdat header", stco({kPayload - 4}), "data offset outside any mdat box"},
      {"offset into the ftyp", stco({3}), "data offset outside any mdat box"},
      {"offset just past the mdat", stco({kPayload + 16}), "data offset outside any mdat box"},
      {"co64 with room for two of three", co64({kPayload, kPayload + 1}, 3), "truncated co64 table"},
      {"co64 pointing outside", co64({1ull << 40}), "data offset outside any mdat box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged m = merge_files(f, plain_file(video_moov({}, c.video_stbl)), audio);
    ASSERT_FALSE(m.result.ok());
    EXPECT_EQ(m.result.error().detail(), c.error);
    // Chunk offsets are checked after the output has been opened and its ftyp written, but before
    // any moov or media bytes. The partial file is left in place by the merge.
    EXPECT_EQ(m.bytes, ftyp());
  }
}

TEST(MuxMerge, PlainOutputLayoutAndFields) {
  Files f;
  // The picture: two mdats, the second with a 64-bit header, a free box between them;
  // its chunks point into both. The sound: a size-0 mdat at the end of its file.
  const std::string picture_data = box("mdat", "VVVVVVVV") + box("free", "zz") + large_box("mdat", "WWWW");
  // The sum is the ftyp, the first mdat of 8 + 8 bytes, the free box of 8 + 2 and the 16-byte
  // header, which makes 70.
  const std::uint32_t second = 28 + 16 + 10 + 16;  // the 64-bit mdat's payload
  const std::string video =
      ftyp() + picture_data + box("moov", mvhd(1000, 60000) + trak(1, 60000, 12800, stco({kPayload, kPayload + 4, second})) + box("udta", "keep"));
  const auto sound_moov = [](std::uint32_t first) {
    return box("moov", audio_moov(box("edts", elst({2690100, 441})), stco({first, first + 2})));
  };
  // The moov comes first in the sound: its size, the same whatever the offsets, places the data.
  const std::uint32_t sound_payload = static_cast<std::uint32_t>(sound_moov(0).size()) + 8;
  const std::string audio = sound_moov(sound_payload) + u32(0) + "mdat" + "AAAAAA";
  const Merged m = merge_files(f, video, audio);
  ASSERT_TRUE(m.result.ok()) << m.result.error().detail();

  auto boxes = parse_boxes(bytes_of(m.bytes));
  ASSERT_TRUE(boxes.ok()) << boxes.error().detail();
  // The moov moves ahead of the media, the picture's two mdats come before the sound's, and the
  // free box is dropped. Every chunk therefore shifts, and by different amounts, so one constant
  // cannot correct all offsets.
  ASSERT_EQ(boxes->size(), 5u);
  const std::vector<FourCC> order = {fourcc("ftyp"), fourcc("moov"), fourcc("mdat"), fourcc("mdat"), fourcc("mdat")};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ((*boxes)[i].type, order[i]) << i;
  EXPECT_TRUE((*boxes)[3].large) << "the 64-bit header is copied as it stands";
  EXPECT_FALSE((*boxes)[4].large) << "the size-0 mdat gets its explicit 32-bit size";
  EXPECT_EQ(m.bytes.substr(m.bytes.size() - 14), box("mdat", "AAAAAA"));

  const Mp4Box& moov = (*boxes)[1];
  std::vector<const Mp4Box*> traks;
  for (const Mp4Box& c : moov.children)
    if (c.type == fourcc("trak")) traks.push_back(&c);
  ASSERT_EQ(traks.size(), 2u);
  EXPECT_EQ(moov.children.back().type, fourcc("udta")) << "the picture moov's other boxes keep their place";
  // The 32-bit tables are replaced by co64 ones even in this tiny file, whose offsets would fit in
  // 32 bits.
  EXPECT_FALSE(find_deep(moov, fourcc("stco")));

  // The table has version and flags, a count at 4, and 8-byte entries from 8 on. A missing box
  // gives an empty list, so the size assertions below fail cleanly instead of a null pointer being
  // followed.
  const auto co64_offsets = [](const Mp4Box& trak_box) {
    const Mp4Box* co = find_deep(trak_box, fourcc("co64"));
    std::vector<std::uint64_t> out;
    if (!co) return out;
    const std::string p = string_of(co->payload);
    for (std::uint32_t i = 0; i < get32(p, 4); ++i) out.push_back(get64(p, 8 + 8 * i));
    return out;
  };
  const std::vector<std::uint64_t> picture = co64_offsets(*traks[0]);
  const std::vector<std::uint64_t> sound = co64_offsets(*traks[1]);
  ASSERT_EQ(picture.size(), 3u);
  ASSERT_EQ(sound.size(), 2u);
  // The offsets are tested by what they point at in the output, not against computed positions.
  // Each mdat has its own letter, so an offset moved by the wrong box's shift shows up as wrong
  // text.
  EXPECT_EQ(m.bytes.substr(picture[0], 8), "VVVVVVVV");
  EXPECT_EQ(m.bytes.substr(picture[1], 4), "VVVV");
  EXPECT_EQ(m.bytes.substr(picture[2], 4), "WWWW");
  EXPECT_EQ(m.bytes.substr(sound[0], 6), "AAAAAA");
  EXPECT_EQ(m.bytes.substr(sound[1], 4), "AAAA");

  const std::string vt = string_of(find_child(*traks[0], fourcc("tkhd"))->payload);
  const std::string at = string_of(find_child(*traks[1], fourcc("tkhd"))->payload);
  EXPECT_EQ(get32(vt, 12), 1u);
  EXPECT_EQ(get32(at, 12), 2u);
  EXPECT_EQ(get32(vt, 20), 60000u) << "the picture keeps its duration";
  EXPECT_EQ(get32(at, 20), 61000u) << "2,690,100 at 44,100 is 61,000 at 1,000";
  const std::string el = string_of(find_deep(*traks[1], fourcc("elst"))->payload);
  // Entries of a version 0 elst take 12 bytes from offset 8: duration, media time, rate. The two
  // durations are converted to the picture's movie scale, the second as 441 * 1000 / 44,100 = 10.
  EXPECT_EQ(get32(el, 8), 61000u);
  EXPECT_EQ(get32(el, 20), 10u);
  EXPECT_EQ(get32(el, 16), 0x00010000u) << "rates untouched";
  const std::string mv = string_of(find_child(moov, fourcc("mvhd"))->payload);
  // The movie duration is the larger of 60,000 and the converted 61,000.
  EXPECT_EQ(get32(mv, 16), 61000u);
  // The last field of mvhd is the next free track id, which must be above both tracks, now 1 and
  // 2.
  EXPECT_EQ(get32(mv, mv.size() - 4), 3u);
  // Sample times are counted in the media scale, so it has to stay as it is while the movie-level
  // durations are converted.
  EXPECT_EQ(get32(string_of(find_deep(*traks[1], fourcc("mdhd"))->payload), 12), 44100u) << "media scale kept";
}

TEST(MuxMerge, SoundTimeScaleZeroAndVersionZeroClamp) {
  Files f;
  // The sound's movie time scale is 0: its durations stay, and still take part in the maximum.
  const std::string audio = plain_file(mvhd(0, 90000) + trak(1, 90000, 44100, stco({kPayload})), 'A');
  {
    const Merged m = merge_files(f, plain_file(video_moov()), audio);
    ASSERT_TRUE(m.result.ok()) << m.result.error().detail();
    auto boxes = parse_boxes(bytes_of(m.bytes));
    ASSERT_TRUE(boxes.ok());
    const Mp4Box& moov = (*boxes)[1];
    EXPECT_EQ(get32(string_of(find_child(moov, fourcc("mvhd"))->payload), 16), 90000u);
    // The children are the mvhd, the picture trak and the sound trak, so index 2 is the sound. Its
    // 90,000 is kept unconverted and beats the picture's 60,000 in the mvhd.
    EXPECT_EQ(get32(string_of(find_child(moov.children[2], fourcc("tkhd"))->payload), 20), 90000u);
  }
  // A 1-unit sound scale against a 10^6 picture scale overflows version 0 fields: clamped.
  const std::string big = plain_file(mvhd(1, 5000000) + trak(1, 5000000, 44100, stco({kPayload})), 'A');
  // The sound's 5,000,000 units at scale 1 become 5 * 10^12 at scale 10^6, above the 32-bit
  // maximum of about 4.29 * 10^9. Both the track and the movie duration must stop at that maximum
  // and not keep the low 32 bits.
  const Merged m = merge_files(f, plain_file(mvhd(1000000, 1) + trak(1, 1, 12800, stco({kPayload}))), big);
  ASSERT_TRUE(m.result.ok()) << m.result.error().detail();
  auto boxes = parse_boxes(bytes_of(m.bytes));
  ASSERT_TRUE(boxes.ok());
  const Mp4Box& moov = (*boxes)[1];
  EXPECT_EQ(get32(string_of(find_child(moov, fourcc("mvhd"))->payload), 16), 0xFFFFFFFFu);
  EXPECT_EQ(get32(string_of(find_child(moov.children[2], fourcc("tkhd"))->payload), 20), 0xFFFFFFFFu);
}

TEST(MuxMerge, FragmentedOutputInterleavesByDecodeTime) {
  Files f;
  // Picture at 1000 units per second: 0, 2, 4 s; sound at 48000: 0, 2, 4 s, then a moof
  // without tfdt (keeps 4 s) followed by a free box instead of media data.
  std::string pv, pa;
  // The sequence numbers and track ids given here, 10 and 7, then 20 and 9 for the sound, must not
  // survive: the output numbers its fragments from 1 and uses tracks 1 and 2.
  for (int i = 0; i < 3; ++i) pv += moof(10 + i, 7, 2000u * i) + box("mdat", std::string(3, char('a' + i)));
  // 96,000 units at 48,000 are 2 seconds, the same time as 2,000 at 1,000. Comparing the raw
  // numbers would put all the remaining picture fragments before the second sound fragment.
  for (int i = 0; i < 3; ++i) pa += moof(20 + i, 9, 96000u * i) + box("mdat", std::string(2, char('A' + i)));
  pa += box("moof", box("mfhd", full(0) + u32(99)) + box("traf", box("tfhd", full(0) + u32(9)))) + box("free", "");
  const Merged m = merge_files(f, frag_file(1000, box("styp", "msdh") + box("sidx", "x") + pv, box("mehd", full(0) + u32(4)) + trex(3)),
                               frag_file(48000, pa, trex(4)));
  ASSERT_TRUE(m.result.ok()) << m.result.error().detail();
  auto boxes = parse_boxes(bytes_of(m.bytes));
  ASSERT_TRUE(boxes.ok()) << boxes.error().detail();
  ASSERT_EQ((*boxes)[0].type, fourcc("ftyp"));
  ASSERT_EQ((*boxes)[1].type, fourcc("moov"));
  const Mp4Box* mvex = find_child((*boxes)[1], fourcc("mvex"));
  ASSERT_TRUE(mvex);
  // The picture's mehd and trex stay in front and the sound's trex is added after them. Their
  // track ids, 3 and 4 in the inputs, become 1 and 2 to match the renumbered traks.
  ASSERT_EQ(mvex->children.size(), 3u);
  EXPECT_EQ(mvex->children[0].type, fourcc("mehd"));
  EXPECT_EQ(get32(string_of(mvex->children[1].payload), 4), 1u);
  EXPECT_EQ(get32(string_of(mvex->children[2].payload), 4), 2u);

  struct Seen {
    std::uint32_t sequence, track;
    std::string data;
  };
  std::vector<Seen> seen;
  for (std::size_t i = 2; i < boxes->size(); ++i) {
    const Mp4Box& b = (*boxes)[i];
    // Each mdat is consumed by the step below along with its moof, so this holds only if nothing
    // else was copied: the styp, the sidx and the trailing free box must all be absent.
    ASSERT_EQ(b.type, fourcc("moof")) << i;
    Seen s{get32(string_of(find_deep(b, fourcc("mfhd"))->payload), 4),
           get32(string_of(find_deep(b, fourcc("tfhd"))->payload), 4), ""};
    if (i + 1 < boxes->size() && (*boxes)[i + 1].type == fourcc("mdat")) s.data = string_of((*boxes)[++i].payload);
    seen.push_back(s);
  }
  // At equal times the picture goes first. The last sound fragment has no decode time of its own,
  // stays at 4 seconds behind the one before it, and has no data because a free box followed it.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> expected = {
      {1, 1, "aaa"}, {2, 2, "AA"}, {3, 1, "bbb"}, {4, 2, "BB"}, {5, 1, "ccc"}, {6, 2, "CC"}, {7, 2, ""}};
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].sequence, std::get<0>(expected[i])) << i;
    EXPECT_EQ(seen[i].track, std::get<1>(expected[i])) << i;
    EXPECT_EQ(seen[i].data, std::get<2>(expected[i])) << i;
  }
}

TEST(MuxMerge, FragmentRefusalsLeaveTheMoov) {
  Files f;
  const std::string audio = frag_file(1000, moof(1, 1, 0) + box("mdat", "x"), trex(1));
  const std::string two_traf = box("moof", box("mfhd", full(0) + u32(1)) + box("traf", box("tfhd", full(0) + u32(1))) +
                                               box("traf", box("tfhd", full(0) + u32(2))));
  struct Case {
    const char* name;
    std::string fragments, error;
  };
  // A fragment must hold exactly one traf to belong to one track. The flag 0x000001 in tfhd
  // announces an absolute file position, which would no longer be right once the fragment has
  // moved. The version 1 tfdt needs an 8-byte time and has only 4 bytes.
  const std::vector<Case> cases = {
      {"two traf", two_traf, "multi-track fragment"},
      {"no traf", box("moof", box("mfhd", full(0) + u32(1))), "multi-track fragment"},
      {"empty moof", box("moof", ""), "multi-track fragment"},
      {"base-data-offset", moof(1, 1, 0, 0x000001), "absolute base-data-offset not supported"},
      {"short tfhd", box("moof", box("traf", box("tfhd", "ab"))), "field out of bounds"},
      {"empty tfdt", box("moof", box("traf", box("tfdt", ""))), "field out of bounds"},
      {"short version 1 tfdt", box("moof", box("traf", box("tfdt", full(1) + u32(0)))), "field out of bounds"},
      {"broken box in a moof", box("moof", u32(3) + "traf"), "invalid size for traf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good fragment comes before the bad one. It is missing from the output too, so the
    // fragments are examined as a whole before the first of them is written.
    const std::string video = frag_file(1000, moof(1, 1, 0) + box("mdat", "v") + c.fragments, trex(1));
    const Merged m = merge_files(f, video, audio);
    ASSERT_FALSE(m.result.ok());
    EXPECT_EQ(m.result.error().detail(), c.error);
    // The inputs are still in the sandbox after merge_files. Opening them again and calling
    // merged_moov gives the exact moov expected in the partial output.
    auto in = open_input(f.sandbox / "v.mp4");
    ASSERT_TRUE(in.ok());
    auto a = open_input(f.sandbox / "a.m4a");
    ASSERT_TRUE(a.ok());
    auto moov = merged_moov(*in, *a);
    ASSERT_TRUE(moov.ok());
    EXPECT_EQ(m.bytes, ftyp() + string_of(serialize_box(*moov))) << "the file ends after the moov";
  }
}

TEST(MuxMerge, ErrorDisplaysBothLayers) {
  // The language is shared by the whole process, so it is saved here and restored at the end. The
  // checks in between are EXPECT and not ASSERT, because an early return would leave later tests
  // in the wrong language.
  const auto before = i18n::current_language();
  i18n::set_language("en");
  EXPECT_EQ(media::Error::mux(Error::unsupported("no moov box")).text(),
            "merging picture + sound: unsupported MP4 file (no moov box)");
  EXPECT_EQ(media::Error::mux(Error::io("No such file or directory")).text(),
            "merging picture + sound: disk: No such file or directory");
  i18n::set_language("fr");
  const std::string fr = media::Error::mux(Error::unsupported("multi-track fragment")).text();
  // The expected text is built from the same two keys, the inner message passed as an argument of
  // the outer one. The technical detail in brackets is not translated, and the absence of
  // "merging" shows that the outer text did not fall back to English.
  EXPECT_EQ(fr, i18n::translate_args("media.mux", {{"e", i18n::translate_args("media.mp4Unsupported",
                                                                               {{"e", "multi-track fragment"}})}}));
  EXPECT_NE(fr.find("(multi-track fragment)"), std::string::npos);
  EXPECT_EQ(fr.find("merging"), std::string::npos);
  i18n::set_language(before);
}

}  // namespace
}  // namespace ondrix::mux
