// The two output writers: plain (media data behind the new moov, chunk offsets moved) and
// fragmented (both inputs' fragments interleaved by decode time).
#include <algorithm>
#include <compare>
#include <limits>

#include "media/mux.hpp"
#include "media/mux_bytes.hpp"

namespace ondrix::mux {

namespace {

Error out_of_bounds() { return Error::unsupported("field out of bounds"); }

// Depth-first walk that calls f on the boxes of the wanted type that hold a payload. A container
// is only descended into, even if its own type matches.
template <class F>
void each_leaf(Mp4Box& box, const FourCC& type, F&& f) {
  if (!box.container) {
    if (box.type == type) f(box);
    return;
  }
  for (Mp4Box& child : box.children) each_leaf(child, type, f);
}

// The same walk for callbacks that can fail. The first error ends it and goes up to the caller,
// while boxes changed before that stay changed.
template <class F>
Result<void, Error> each_leaf_checked(Mp4Box& box, const FourCC& type, F&& f) {
  if (!box.container) return box.type == type ? f(box) : Result<void, Error>{};
  for (Mp4Box& child : box.children)
    if (auto r = each_leaf_checked(child, type, f); !r) return r;
  return {};
}

// An mdat whose size field is 0 ran to the end of its input; in the output other boxes
// follow it, so it gets its explicit size: the same 8-byte header when that fits in 32
// bits, else a 64-bit one.
std::uint64_t output_header(const TopBox& mdat) {
  if (!mdat.to_end) return mdat.header;
  // The limit is on the whole box, header included: 0xFFFFFFFF bytes still fit the 32-bit size
  // field, one more needs the 16-byte form.
  return mdat.size > 0xFFFFFFFFull ? 16 : 8;
}

// An mdat with a stated size is copied byte for byte, header included. One that ran to the end
// gets the header length output_header chose, which mdat_moves also used, so the computed offsets
// match the bytes written here.
Result<void, Error> copy_mdat(const MuxInput& input, const TopBox& mdat, Output& out) {
  if (!mdat.to_end) return copy_range(input.file, mdat.offset, mdat.size, out);
  const std::uint64_t header = output_header(mdat);
  const std::uint64_t payload = mdat.size - mdat.header;
  std::array<std::uint8_t, 16> h{};
  if (header == 16) {
    // A 32-bit size of 1 tells readers that the real size follows the type as 64 bits.
    put32(h.data(), 1);
    put64(h.data() + 8, payload + 16);
  } else {
    put32(h.data(), static_cast<std::uint32_t>(payload + 8));
  }
  // The type sits at bytes 4 to 7 in both header forms.
  std::copy(mdat.type.begin(), mdat.type.end(), h.begin() + 4);
  if (auto r = out.write(std::span(h).first(header)); !r) return r;
  return copy_range(input.file, mdat.offset + mdat.header, payload, out);
}

Result<void, Error> write_box(const Mp4Box& box, Output& out) {
  const std::vector<std::uint8_t> bytes = serialize_box(box);
  return out.write(bytes);
}

}  // namespace

// Widens the chunk offsets to 64 bits, since an offset moved behind both inputs' data may no
// longer fit in 32. Afterwards relocate_chunk_offsets has one table form to handle.
Result<void, Error> stco_to_co64(Mp4Box& trak) {
  return each_leaf_checked(trak, fourcc("stco"), [](Mp4Box& stco) -> Result<void, Error> {
    const auto& old = stco.payload;
    if (old.size() < 8) return Err{out_of_bounds()};
    // The count is at byte 4 and the offsets start at 8. A 20-byte payload holds (20 - 8) / 4 = 3
    // of them and becomes 8 + 3 * 8 = 32 bytes.
    const std::uint32_t count = be32(old.data() + 4);
    // Checked before anything is allocated: a count the payload cannot hold fails here.
    if (count > (old.size() - 8) / 4) return Err{out_of_bounds()};
    std::vector<std::uint8_t> co64(8 + std::size_t{count} * 8);
    std::copy_n(old.begin(), 8, co64.begin());
    for (std::size_t i = 0; i < count; ++i) put64(co64.data() + 8 + 8 * i, be32(old.data() + 8 + 4 * i));
    stco.payload = std::move(co64);
    stco.type = fourcc("co64");
    return {};
  });
}

// Lays the mdats out one behind another from data_start, input by input, and notes where each
// payload was and where it goes. With data_start 1000, an mdat at 40 with an 8-byte header and 108
// bytes in all maps 48..148 to 1008, and the next box starts at 1108.
Result<std::vector<MdatMove>, Error> mdat_moves(const Inputs& inputs, std::uint64_t data_start) {
  std::vector<MdatMove> table;
  std::uint64_t pos = data_start;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    for (const TopBox& b : inputs[k].boxes) {
      if (b.type != fourcc("mdat")) continue;
      const std::uint64_t header = output_header(b);
      const std::uint64_t size = b.size - b.header + header;
      // The first test catches a size that wrapped when the header was exchanged, the second keeps
      // pos + size within 64 bits.
      if (size < b.size || pos > std::numeric_limits<std::uint64_t>::max() - size)
        return Err{out_of_bounds()};
      table.push_back({k, b.offset + b.header, b.offset + b.size, pos + header});
      pos += size;
    }
  }
  return table;
}

// Rewrites the offsets of one trak in place. k names the input the trak came from, because the
// same source offset can occur in both inputs.
Result<void, Error> relocate_chunk_offsets(Mp4Box& trak, std::span<const MdatMove> table, std::size_t k) {
  // One input's mdats lie in file order without overlap: a binary search finds the one
  // holding an offset.
  std::vector<MdatMove> mine;
  for (const MdatMove& m : table)
    if (m.input == k) mine.push_back(m);
  return each_leaf_checked(trak, fourcc("co64"), [&](Mp4Box& co64) -> Result<void, Error> {
    auto& p = co64.payload;
    if (p.size() <= 7) return {};
    const std::uint32_t count = be32(p.data() + 4);
    for (std::size_t i = 0; i < count; ++i) {
      // Entry i ends at byte 16 + 8 * i, so the third one (i = 2) needs a payload of 32 bytes.
      // Checking per entry keeps a false count from reading past the table.
      if (p.size() < 16 + 8 * i) return Err{Error::unsupported("truncated co64 table")};
      std::uint8_t* at = p.data() + 8 + 8 * i;
      const std::uint64_t c = be64(at);
      // upper_bound gives the first mdat that starts after c, so the one before it is the only
      // candidate. With payloads at 48..148 and 200..300, c = 60 picks the first, while 160 lies
      // in the gap and is refused. source_end itself is already outside.
      auto it = std::upper_bound(mine.begin(), mine.end(), c,
                                 [](std::uint64_t v, const MdatMove& m) { return v < m.source_start; });
      if (it == mine.begin() || c >= std::prev(it)->source_end)
        return Err{Error::unsupported("data offset outside any mdat box")};
      const MdatMove& m = *std::prev(it);
      // The distance from the payload start is kept: 60 in a payload moved from 48 to 1008 becomes
      // 1020.
      put64(at, c - m.source_start + m.destination_start);
    }
    return {};
  });
}

void set_sequence_number(Mp4Box& moof, std::uint32_t n) {
  each_leaf(moof, fourcc("mfhd"), [n](Mp4Box& b) {
    if (b.payload.size() >= 8) put32(b.payload.data() + 4, n);
  });
}

// The track ID follows the four bytes of version and flags. It has to equal the ID that
// merged_moov gave the trak and trex, or the fragment would belong to no track or the wrong one.
void set_fragment_track(Mp4Box& moof, std::uint32_t track_id) {
  each_leaf(moof, fourcc("tfhd"), [track_id](Mp4Box& b) {
    if (b.payload.size() >= 8) put32(b.payload.data() + 4, track_id);
  });
}

// Lists an input's fragments in file order. Each moof is parsed for its checks and time, then
// dropped; only positions and the time are kept for write_fragmented.
Result<std::vector<Fragment>, Error> collect_fragments(const MuxInput& input, std::size_t index) {
  std::vector<Fragment> out;
  // A fragment without tfdt takes the time of the one before it, or 0 when it is the first, so the
  // stable sort leaves it behind its predecessor.
  double previous = 0;
  const double scale = input.media_timescale == 0 ? 1.0 : static_cast<double>(input.media_timescale);
  for (std::size_t i = 0; i < input.boxes.size(); ++i) {
    const TopBox& b = input.boxes[i];
    if (b.type != fourcc("moof")) continue;
    auto moof = read_box(input.file, b.offset, b.size);
    if (!moof) return Err{std::move(moof).error()};
    const Mp4Box* traf = find_child(*moof, fourcc("traf"));
    if (traf) {
      if (const Mp4Box* tfhd = find_child(*traf, fourcc("tfhd"))) {
        if (tfhd->payload.size() < 4) return Err{out_of_bounds()};
        // This flag means data positions are counted from the start of the file, and those would
        // be wrong once the fragments are interleaved.
        if (tfhd->payload[3] & 0x01) return Err{Error::unsupported("absolute base-data-offset not supported")};
      }
    }
    const auto trafs = std::count_if(moof->children.begin(), moof->children.end(),
                                     [](const Mp4Box& c) { return c.type == fourcc("traf"); });
    // Exactly one traf is required. That also guarantees traf is not null where it is dereferenced
    // next.
    if (trafs != 1) return Err{Error::unsupported("multi-track fragment")};
    double time = previous;
    if (const Mp4Box* tfdt = find_child(*traf, fourcc("tfdt"))) {
      const auto& p = tfdt->payload;
      if (p.empty()) return Err{out_of_bounds()};
      std::uint64_t t = 0;
      if (p[0] == 1) {
        if (p.size() < 12) return Err{out_of_bounds()};
        t = be64(p.data() + 4);
      } else {
        if (p.size() < 8) return Err{out_of_bounds()};
        t = be32(p.data() + 4);
      }
      // Seconds make the two inputs comparable despite different timescales: 180000 at 90000 and
      // 96000 at 48000 are both 2.0.
      time = static_cast<double>(t) / scale;
    }
    previous = time;
    Fragment f;
    f.moof_offset = b.offset;
    f.moof_size = b.size;
    f.input = index;
    f.decode_time = time;
    if (i + 1 < input.boxes.size() && input.boxes[i + 1].type == fourcc("mdat")) f.mdat = input.boxes[i + 1];
    out.push_back(f);
  }
  return out;
}

Result<void, Error> write_plain(const Inputs& inputs, Mp4Box moov, std::uint64_t ftyp_size, Output& out) {
  // Must come before box_size: each converted entry makes the moov four bytes longer. The
  // relocation later only overwrites values, so data_start stays right.
  for (Mp4Box& child : moov.children)
    if (child.type == fourcc("trak"))
      if (auto r = stco_to_co64(child); !r) return r;
  const std::uint64_t data_start = ftyp_size + box_size(moov);
  auto table = mdat_moves(inputs, data_start);
  if (!table) return Err{std::move(table).error()};
  // Counts traks, not children. The first trak is matched with input 0 and the second with input
  // 1, the order in which merged_moov places them.
  std::size_t k = 0;
  for (Mp4Box& child : moov.children) {
    if (child.type != fourcc("trak")) continue;
    if (auto r = relocate_chunk_offsets(child, *table, k); !r) return r;
    ++k;
  }
  if (auto r = write_box(moov, out); !r) return r;
  // Same order as in mdat_moves; any other would make the relocated offsets point at the wrong
  // data.
  for (const MuxInput& input : inputs)
    for (const TopBox& b : input.boxes)
      if (b.type == fourcc("mdat"))
        if (auto r = copy_mdat(input, b, out); !r) return r;
  return {};
}

Result<void, Error> write_fragmented(const Inputs& inputs, const Mp4Box& moov, Output& out) {
  if (auto r = write_box(moov, out); !r) return r;
  std::vector<Fragment> all;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    auto list = collect_fragments(inputs[k], k);
    if (!list) return Err{std::move(list).error()};
    all.insert(all.end(), list->begin(), list->end());
  }
  // Picture fragments were inserted first, so at equal times the stable sort puts picture before
  // sound, and each input keeps its own file order. Picture 0, 2 and sound 0, 1.5 come out as
  // picture 0, sound 0, sound 1.5, picture 2.
  std::stable_sort(all.begin(), all.end(), [](const Fragment& a, const Fragment& b) {
    return std::strong_order(a.decode_time, b.decode_time) < 0;
  });
  std::uint32_t n = 0;
  for (const Fragment& f : all) {
    const MuxInput& input = inputs[f.input];
    // Read again rather than kept: memory stays bounded by one moof, whatever the count.
    auto moof = read_box(input.file, f.moof_offset, f.moof_size);
    if (!moof) return Err{std::move(moof).error()};
    // One count runs over both inputs, starting at 1. This edit and the next overwrite four bytes
    // in place, so the payloads keep their lengths.
    set_sequence_number(*moof, ++n);
    set_fragment_track(*moof, static_cast<std::uint32_t>(f.input + 1));
    if (auto r = write_box(*moof, out); !r) return r;
    if (f.mdat) {
      // An mdat that ran to the end of its input keeps its header length, so the trun
      // offsets (counted from the moof) stay right; only a size past 32 bits cannot be
      // written explicitly in 8 bytes, and that one is copied as it stands.
      if (f.mdat->to_end && f.mdat->size > 0xFFFFFFFFull) {
        if (auto r = copy_range(input.file, f.mdat->offset, f.mdat->size, out); !r) return r;
      } else if (auto r = copy_mdat(input, *f.mdat, out); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace ondrix::mux
