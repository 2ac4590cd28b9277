// Picture-only and sound-only MP4 files for the separate-stream tests, made by ffmpeg on
// first use and shared by every test process of the build (a lock file keeps parallel
// processes from making them twice), and what ffprobe reads from a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ondrix::testing::split_media {

// The folder holding:
//   picture.mp4, sound.m4a               plain (moov first is not assumed)
//   picture-frag.mp4, sound-frag.m4a     fragmented
//   picture-hls/, sound-hls/             HLS fMP4 renditions (index.m3u8, init.mp4, seg*.m4s)
//   picture-ts/                          an HLS MPEG-TS rendition (index.m3u8, seg*.ts)
// Throws std::runtime_error when ffmpeg fails.
const std::filesystem::path& files();

struct Stream {
  std::string type;   // "video", "audio"
  long packets = -1;  // packets read by ffprobe
  double duration = -1;  // seconds; -1 when ffprobe gives none
};

// The streams of a file as ffprobe reads them (empty when it cannot read the file).
std::vector<Stream> probe(const std::filesystem::path& file);

}  // namespace ondrix::testing::split_media
