// The extractor's format records and the helpers that turn them into an ordered list of
// download choices: height labels, sound-only selection, display order and the final filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ytdlp.hpp"
#include "media/ytdlp_records.hpp"

namespace ondrix::ytdlp {

// "8K (4320p)", "4K (2160p)", "2K (1440p)", "1080p Full HD", "720p HD" or "480p": the same
// texts in every interface language.
std::string resolution_label(std::uint32_t height);

// True when the format's address is fetched as one plain HTTP(S) file. Segmented protocols
// ("http_dash_segments", "m3u8_native", ...) are not: saving their address would save a
// manifest, not the media.
bool is_direct_download(const Format& format);

// The formats that carry sound only and are directly downloadable, in list order.
std::vector<Format> audio_only_formats(const std::vector<Format>& formats);

// The best sound to go with a video of extension `video_ext`: the matching container first
// ("webm" for a webm video, else "m4a"), then at most stereo, then not a "-drc" variant,
// then the higher bit rate; of equal ones the last. Null for an empty list; otherwise it
// points into `formats`.
const Format* best_audio(const std::vector<Format>& formats, std::string_view video_ext);

// Display order, stable: available first, then the taller picture, then the larger size.
void sort_choices(std::vector<Choice>& choices);

// Drops unavailable and "-drc" choices, keeps the first of the sound-only ones and, of two
// pictures of one height, the one fetched the simplest way ("file", then "split", then
// "hls"), in the place of the first.
std::vector<Choice> drop_drc_formats(std::vector<Choice> choices);

}  // namespace ondrix::ytdlp
