/*
 * Makes the small media files of the split tests with ffmpeg and reads files back with ffprobe.
 * Two three-second sources, one picture and one sound, are encoded first; the fragmented and HLS
 * forms are then stream copies of them, so their packets stay the same. Callers reach the folder
 * through files, which has it built on first need, and compare results through probe.
 */
#include "tests/media/split_fixtures.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "tests/media/hls_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::testing::split_media {

namespace fs = std::filesystem;

namespace {

// Runs ffmpeg quietly, overwriting old outputs and never reading standard input. The log goes away
// only on success; on failure its text becomes part of the exception.
void ffmpeg(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path log = dir / "ffmpeg.log";
  if (hls::run_tool(argv, log) != 0) throw std::runtime_error("ffmpeg failed: " + read_whole_file(log));
  fs::remove(log);
}

// Copies the source without encoding it again, so segments can start only at its existing
// keyframes.
void hls_rendition(const fs::path& root, const std::string& source, const std::string& folder, bool fmp4) {
  const fs::path out = root / folder;
  fs::create_directories(out);
  std::vector<std::string> args{"-i", (root / source).string(), "-c", "copy", "-f", "hls", "-hls_time", "1",
                                "-hls_playlist_type", "vod"};
  if (fmp4) {
    args.insert(args.end(), {"-hls_segment_type", "fmp4", "-hls_segment_filename", (out / "seg%d.m4s").string()});
  } else {
    args.insert(args.end(), {"-hls_segment_filename", (out / "seg%d.ts").string()});
  }
  args.push_back((out / "index.m3u8").string());
  ffmpeg(root, args);
}

void make_all(const fs::path& root) {
  const auto p = [&](const char* name) { return (root / name).string(); };
  // Ten frames a second with a keyframe every 10 frames gives one keyframe a second, which is what
  // lets the one-second HLS segments be cut by copying. The later steps read this file, so it
  // comes first.
  ffmpeg(root, {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=10", "-t", "3", "-c:v", "libx264", "-preset",
                "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-an", p("picture.mp4")});
  ffmpeg(root, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "3", "-c:a", "aac", "-b:a",
                "32k", "-vn", p("sound.m4a")});
  const std::string frag = "+frag_keyframe+empty_moov+default_base_moof";
  ffmpeg(root, {"-i", p("picture.mp4"), "-c", "copy", "-movflags", frag, p("picture-frag.mp4")});
  // The keyframe flag cuts at video keyframes, and this file has no video, so a length of 700000
  // microseconds, 0.7 seconds, sets the fragments.
  ffmpeg(root, {"-i", p("sound.m4a"), "-c", "copy", "-movflags", frag, "-frag_duration", "700000",
                p("sound-frag.m4a")});
  hls_rendition(root, "picture.mp4", "picture-hls", true);
  hls_rendition(root, "sound.m4a", "sound-hls", true);
  hls_rendition(root, "picture.mp4", "picture-ts", false);
}

}  // namespace

const fs::path& files() {
  // The static runs the making once per process; if it throws, the next call tries again.
  static const fs::path root = hls::made_once(fs::path(ONDRIX_HLS_FIXTURES) / "split", "v1.done", make_all);
  return root;
}

std::vector<Stream> probe(const fs::path& file) {
  Sandbox box{"ondrix-probe"};
  const fs::path out = box / "probe.json";
  const int rc = hls::run_tool({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                "stream=codec_type,nb_read_packets,duration", "-of", "json", file.string()},
                               out);
  std::vector<Stream> streams;
  if (rc != 0) return streams;
  // Parsing without exceptions gives a discarded value for bad JSON, which ends as an empty list.
  const auto doc = nlohmann::json::parse(read_whole_file(out), nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams")) return streams;
  for (const auto& s : doc["streams"]) {
    Stream one;
    one.type = s.value("codec_type", "");
    // ffprobe writes these numbers as JSON strings, hence the conversion. A field that is absent
    // leaves the -1 default.
    if (s.contains("nb_read_packets")) one.packets = std::stol(s["nb_read_packets"].get<std::string>());
    if (s.contains("duration")) one.duration = std::stod(s["duration"].get<std::string>());
    streams.push_back(one);
  }
  return streams;
}

}  // namespace ondrix::testing::split_media
