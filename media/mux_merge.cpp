// The merge driver: the output moov from the two inputs' moovs, then the ftyp and one of
// the writers.
#include <algorithm>

#include "media/mux.hpp"
#include "media/mux_bytes.hpp"

namespace ondrix::mux {

namespace {

Error out_of_bounds() { return Error::unsupported("field out of bounds"); }

// The tkhd duration: u64 at 28 (version 1) or u32 at 20 (version 0, clamped).
Result<void, Error> rescale_tkhd_duration(std::vector<std::uint8_t>& p, std::uint32_t to, std::uint32_t from) {
  if (!p.empty() && p[0] == 1) {
    if (p.size() < 36) return Err{out_of_bounds()};
    put64(p.data() + 28, rescale(be64(p.data() + 28), to, from));
  } else {
    if (p.size() < 24) return Err{out_of_bounds()};
    put32(p.data() + 20, clamp32(rescale(be32(p.data() + 20), to, from)));
  }
  return {};
}

// Segment durations of an edit list: u64 at 8 + 20·i (version 1), u32 at 8 + 12·i.
Result<void, Error> rescale_elst(std::vector<std::uint8_t>& p, std::uint32_t to, std::uint32_t from) {
  if (p.size() <= 7) return Err{out_of_bounds()};
  const std::uint64_t count = be32(p.data() + 4);
  if (count == 0) return {};
  const bool v1 = p[0] == 1;
  const std::size_t entry = v1 ? 20 : 12;
  const std::size_t field = v1 ? 8 : 4;
  // Entries whose duration lies inside the payload, counted before the loop so that a
  // count the payload cannot hold costs nothing.
  const std::uint64_t room = p.size() < 8 + field ? 0 : (p.size() - 8 - field) / entry + 1;
  if (count > room) return Err{out_of_bounds()};
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* at = p.data() + 8 + entry * i;
    if (v1) put64(at, rescale(be64(at), to, from));
    else put32(at, clamp32(rescale(be32(at), to, from)));
  }
  return {};
}

Result<Mp4Box*, Error> tkhd_of(Mp4Box& trak) {
  Mp4Box* tkhd = find_child(trak, fourcc("tkhd"));
  if (!tkhd) return Err{Error::unsupported("no tkhd")};
  return tkhd;
}

}  // namespace

Result<Mp4Box, Error> merged_moov(const MuxInput& video, const MuxInput& audio) {
  const std::uint32_t to = video.movie_timescale;
  const std::uint32_t from = audio.movie_timescale;
  Mp4Box moov = video.moov;
  Mp4Box picture = *find_child(video.moov, fourcc("trak"));
  Mp4Box sound = *find_child(audio.moov, fourcc("trak"));

  auto picture_tkhd = tkhd_of(picture);
  if (!picture_tkhd) return Err{std::move(picture_tkhd).error()};
  if (auto r = set_track_id((*picture_tkhd)->payload, 1); !r) return Err{std::move(r).error()};

  auto sound_tkhd = tkhd_of(sound);
  if (!sound_tkhd) return Err{std::move(sound_tkhd).error()};
  if (auto r = set_track_id((*sound_tkhd)->payload, 2); !r) return Err{std::move(r).error()};
  if (auto r = rescale_tkhd_duration((*sound_tkhd)->payload, to, from); !r) return Err{std::move(r).error()};

  if (Mp4Box* edts = find_child(sound, fourcc("edts")))
    if (Mp4Box* elst = find_child(*edts, fourcc("elst")))
      if (auto r = rescale_elst(elst->payload, to, from); !r) return Err{std::move(r).error()};

  auto sound_duration = read_duration(find_child(audio.moov, fourcc("mvhd"))->payload);
  if (!sound_duration) return Err{std::move(sound_duration).error()};
  Mp4Box* mvhd = find_child(moov, fourcc("mvhd"));
  auto picture_duration = read_duration(mvhd->payload);
  if (!picture_duration) return Err{std::move(picture_duration).error()};
  const std::uint64_t duration = std::max(*picture_duration, rescale(*sound_duration, to, from));
  if (auto r = write_duration(mvhd->payload, duration); !r) return Err{std::move(r).error()};
  // write_duration needed at least 20 bytes: the last four are next_track_ID.
  put32(mvhd->payload.data() + mvhd->payload.size() - 4, 3);

  auto at = std::find_if(moov.children.begin(), moov.children.end(),
                         [](const Mp4Box& b) { return b.type == fourcc("trak"); });
  *at = std::move(picture);
  moov.children.insert(at + 1, std::move(sound));

  if (video.fragmented) {
    const Mp4Box* sound_mvex = find_child(audio.moov, fourcc("mvex"));
    const Mp4Box* sound_trex = sound_mvex ? find_child(*sound_mvex, fourcc("trex")) : nullptr;
    if (!sound_trex) return Err{Error::unsupported("fragmented audio track without trex")};
    Mp4Box trex = *sound_trex;
    if (auto r = write_u32_at(trex.payload, 4, 2); !r) return Err{std::move(r).error()};
    Mp4Box* mvex = find_child(moov, fourcc("mvex"));
    set_trex_tracks(*mvex);
    mvex->children.push_back(std::move(trex));
  }
  return moov;
}

Result<void, Error> merge(const std::filesystem::path& video, const std::filesystem::path& audio,
                          const std::filesystem::path& output) {
  auto picture = open_input(video);
  if (!picture) return Err{std::move(picture).error()};
  auto sound = open_input(audio);
  if (!sound) return Err{std::move(sound).error()};
  if (picture->fragmented != sound->fragmented)
    return Err{Error::unsupported("one track is fragmented and the other is not")};
  auto moov = merged_moov(*picture, *sound);
  if (!moov) return Err{std::move(moov).error()};

  auto out = Output::create(output);
  if (!out) return Err{std::move(out).error()};
  std::uint64_t ftyp_size = 0;
  if (picture->ftyp) {
    const std::vector<std::uint8_t> bytes = serialize_box(*picture->ftyp);
    if (auto r = out->write(bytes); !r) return r;
    ftyp_size = bytes.size();
  }
  const bool fragmented = picture->fragmented;
  const Inputs inputs{std::move(*picture), std::move(*sound)};
  auto written = fragmented ? write_fragmented(inputs, *moov, *out)
                            : write_plain(inputs, std::move(*moov), ftyp_size, *out);
  if (!written) {
    // What was written stays; the buffered rest goes too, so the file shows how far it got.
    (void)out->close();
    return written;
  }
  // Durable before the caller names it or removes its inputs.
  if (auto r = out->sync(); !r) return r;
  return out->close();
}

}  // namespace ondrix::mux
