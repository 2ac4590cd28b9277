// The merge end to end: inputs made by ffmpeg at test time, merged by `ondrix-fetch
// --merge`, the result read back by ffprobe and ffmpeg (two streams, full decode, the
// same packets as the inputs) and by the box layer (layout, track numbers, offsets).
// Bad inputs reach the tool and give their exact text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "media/mux.hpp"
#include "tests/media/mux_boxes.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sync_order.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that children
// inherit this process's environment.
extern char** environ;

namespace ondrix::mux {
namespace {

using namespace ondrix::testing::mp4;
namespace fs = std::filesystem;

// An exit code of -1 means that the program could not be started or was ended by a signal, so it
// never equals a real exit status.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};

// Runs a program (looked up on PATH) with its output and errors in files of `dir`.
Ran run(const std::vector<std::string>& argv, const fs::path& dir) {
  // Files instead of pipes let a child write any amount while the parent only waits. The two names
  // are shared by all runs in the same folder, so runs must follow one another and the texts are
  // read before the next one truncates them.
  const fs::path out = dir / ".out", err = dir / ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input, ffmpeg cannot wait for keys or consume input meant for the test
  // process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args = ondrix::testing::c_strings(argv);
  pid_t pid = 0;
  Ran r;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Nothing was started, so there is no child to wait for; the result keeps -1 and empty texts.
  if (rc != 0) return r;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; the output files are complete only
  // once the wait succeeds.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ondrix::testing::read_whole_file(out);
  r.err = ondrix::testing::read_whole_file(err);
  return r;
}

// Inputs made on first use, once per test process.
class Inputs {
 public:
  const fs::path& dir() const { return sandbox_.path(); }

  // The name is both the file name and the key of the recipe. Derived inputs call this method
  // again for their source, so asking for video-frag.mp4 first makes video.mp4 if needed. A file
  // already present is returned as it is, which also means that a name written with put must not
  // clash with a recipe.
  fs::path get(const std::string& name) {
    const fs::path path = sandbox_ / name;
    if (fs::exists(path)) return path;
    const std::string p = path.string();
    // A key frame comes at least every 25 frames, which is once a second at 25 frames per second.
    // Two seconds of picture therefore give more than one fragment when cut at key frames, as the
    // fragmented cases require.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-an"};
    const std::vector<std::string> frag = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"};
    std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y"};
    const auto add = [&cmd](const std::vector<std::string>& more) { cmd.insert(cmd.end(), more.begin(), more.end()); };
    if (name == "video.mp4") {
      add({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2"});
      add(x264);
    } else if (name == "audio.m4a") {
      add({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:a", "aac", "-vn"});
    } else if (name == "video-faststart.mp4" || name == "audio-faststart.m4a") {
      add({"-i", get(name[0] == 'v' ? "video.mp4" : "audio.m4a").string(), "-c", "copy", "-movflags", "+faststart"});
    } else if (name == "audio-44100.m4a") {
      add({"-i", get("audio.m4a").string(), "-c", "copy", "-movie_timescale", "44100"});
    } else if (name == "video-frag.mp4" || name == "audio-frag.m4a") {
      add({"-i", get(name[0] == 'v' ? "video.mp4" : "audio.m4a").string(), "-c", "copy"});
      add(frag);
      // Cutting at key frames is about the picture, so sound needs a length in microseconds: 0.7 s
      // pieces split two seconds into several fragments.
      if (name[0] == 'a') add({"-frag_duration", "700000"});
    } else if (name == "video-base-offset.mp4") {
      // Without default_base_moof, ffmpeg writes absolute base data offsets into the fragments,
      // the form that the merge has to refuse.
      add({"-i", get("video.mp4").string(), "-c", "copy", "-movflags", "+frag_keyframe+empty_moov"});
    } else if (name == "both.mp4") {
      add({"-i", get("video.mp4").string(), "-i", get("audio.m4a").string(), "-c", "copy"});
    } else if (name == "video-hls.mp4" || name == "audio-hls.m4a") {
      // This recipe and the next write their result through put, so they return before the shared
      // ffmpeg call below.
      return hls(name, name[0] == 'v' ? "video.mp4" : "audio.m4a");
    } else if (name == "video-mdat64.mp4") {
      return mdat64();
    } else {
      ADD_FAILURE() << "no such input " << name;
      return path;
    }
    // ffmpeg applies options to the output that follows them, so the path has to come after
    // everything the recipe added.
    cmd.push_back(p);
    const Ran r = run(cmd, dir());
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return path;
  }

  fs::path put(const std::string& name, const std::string& content) { return sandbox_.write_file(name, content); }
  std::string read(const std::string& name) { return ondrix::testing::read_whole_file(get(name)); }

 private:
  // An HLS fMP4 rendition (init section, then segments with styp and sidx) as one file.
  fs::path hls(const std::string& name, const std::string& source) {
    const fs::path leg = sandbox_.make_dir(name + ".hls");
    const Ran r = run({"ffmpeg", "-v", "error", "-i", get(source).string(), "-c", "copy", "-f", "hls",
                       "-hls_segment_type", "fmp4", "-hls_time", "1", "-hls_playlist_type", "vod",
                       (leg / "index.m3u8").string()},
                      dir());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The init section holds the moov that describes the track, so it must precede the segments.
    // Segments are then appended by number until the first one that does not exist.
    std::string all = ondrix::testing::read_whole_file(leg / "init.mp4");
    for (int i = 0; fs::exists(leg / ("index" + std::to_string(i) + ".m4s")); ++i)
      all += ondrix::testing::read_whole_file(leg / ("index" + std::to_string(i) + ".m4s"));
    return put(name, all);
  }

  // The plain picture with the 8-byte free box before its mdat taken into a 64-bit mdat
  // header: the payload stays where it was, so the chunk offsets still hold.
  fs::path mdat64() {
    std::string s = read("video.mp4");
    // The type follows a 4-byte size, so the box starts four bytes before its name. Relative to
    // that start, the free box fills bytes 0 to 7, and the mdat has its size at 8 and its type at
    // 12; the two checks confirm this layout before it is overwritten.
    const std::size_t free_at = s.find("free") - 4;
    EXPECT_EQ(get32(s, free_at), 8u);
    EXPECT_EQ(s.substr(free_at + 12, 4), "mdat");
    const std::uint64_t size = get32(s, free_at + 8);
    // Sixteen bytes replace sixteen: a size of 1 announcing the long form, the type, and the
    // 64-bit size. The header grows by 8 while the payload stays equal, so an mdat of 1000 bytes,
    // with 992 of payload, is now declared as 1008.
    s.replace(free_at, 16, u32(1) + "mdat" + u64(size + 8));
    return put("video-mdat64.mp4", s);
  }

  ondrix::testing::Sandbox sandbox_{"ondrix-mux-e2e"};
};

// The local static is built on the first call and shared by all tests, so each ffmpeg recipe runs
// once.
Inputs& inputs() {
  static Inputs in;
  return in;
}

// Per stream: the packets as framemd5 lists them (size and hash; times relative to the
// first packet, since a demuxer may shift a fragmented track's start), and the extradata.
std::vector<std::string> packets(const fs::path& file, int stream) {
  // Stream copy makes the hashes cover the encoded packets, so the comparison shows whether the
  // merge changed a byte, not whether two decodes look alike.
  const Ran r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:" + std::to_string(stream), "-c", "copy",
                     "-f", "framemd5", "-"},
                    inputs().dir());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string line;
  long long dts0 = 0, pts0 = 0;
  bool first = true;
  while (std::getline(lines, line)) {
    // The text before the first comma carries the stream number. It is cut off because the sound
    // is stream 0 in its own file and stream 1 in the merged one.
    if (line.starts_with("#extradata")) out.push_back(line.substr(line.find(',')));
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    // The fields are stream, decode time, presentation time, duration, size and hash, with side
    // data possibly following.
    if (f.size() < 6) {
      ADD_FAILURE() << line;
      continue;
    }
    const long long dts = std::stoll(f[1]), pts = std::stoll(f[2]);
    // Each clock has its own origin, taken from the first packet listed. If that packet has times
    // 512 and 1024, a later one at 1024 and 3072 is recorded as 512 and 2048.
    if (first) dts0 = dts, pts0 = pts, first = false;
    // Duration, size, hash and any side data as they stand.
    std::string rest;
    for (std::size_t i = 3; i < f.size(); ++i) rest += "," + f[i];
    out.push_back(std::to_string(dts - dts0) + "," + std::to_string(pts - pts0) + rest);
  }
  return out;
}

// Exit code and standard output are joined into one string, so a single comparison checks both.
// Standard error is not part of it.
std::string fetch(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ONDRIX_FETCH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const Ran r = run(argv, inputs().dir());
  return std::to_string(r.exit_code) + " " + r.out;
}

// The expected text ends right after one JSON line, so anything else the tool prints on standard
// output fails the comparison.
std::string completed(const fs::path& out) {
  json::Value v = json::Value::object();
  v["outcome"] = "completed";
  v["path"] = out.string();
  return "0 " + json::dump_compact(v) + "\n";
}

// The prefix is the English one, which is why callers of the tool pass "--lang en" when they
// compare with this.
std::string refused(const std::string& text) {
  json::Value v = json::Value::object();
  v["error"] = "merging picture + sound: " + text;
  return "1 " + json::dump_compact(v) + "\n";
}

// Parents come before children and siblings keep their file order. The pointers lead into the tree
// of b, which must outlive the list.
void find_all(const Mp4Box& b, const FourCC& type, std::vector<const Mp4Box*>& out) {
  if (b.type == type) out.push_back(&b);
  if (b.container)
    for (const Mp4Box& c : b.children) find_all(c, type, out);
}
std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
// Offsets count from the start of the payload, where the first byte is the version. Version 1
// widens the two leading times from 4 to 8 bytes each, so the track number in tkhd moves from
// 4+4+4 = 12 to 4+8+8 = 20.
std::uint32_t field32(const Mp4Box& b, std::size_t v0, std::size_t v1) {
  const std::string p = str(b.payload);
  return get32(p, p[0] == 1 ? v1 : v0);
}
// The duration itself also widens in version 1, so both its place and its width depend on the
// version byte.
std::uint64_t duration_of(const Mp4Box& b, std::size_t v0, std::size_t v1) {
  const std::string p = str(b.payload);
  return p[0] == 1 ? get64(p, v1) : get32(p, v0);
}
std::vector<const Mp4Box*> traks_of(const Mp4Box& moov) {
  std::vector<const Mp4Box*> out;
  for (const Mp4Box& c : moov.children)
    if (c.type == fourcc("trak")) out.push_back(&c);
  return out;
}

// The name ends up in the test's name, where gtest accepts only letters, digits and underscores,
// and in the output file's name, so it must also be unique.
struct Pair {
  const char* name;
  std::string video, audio;
};

class MuxEndToEnd : public ::testing::TestWithParam<Pair> {};

TEST_P(MuxEndToEnd, MergedFilePlaysWithTheInputsPackets) {
  const Pair& pair = GetParam();
  const fs::path video = inputs().get(pair.video), audio = inputs().get(pair.audio);
  const fs::path out = inputs().dir() / (std::string(pair.name) + "-out.mp4");
  // Everything below reads this output, so a failed merge ends the test here.
  ASSERT_EQ(fetch({"--merge", video.string(), audio.string(), out.string(), "--lang", "en"}), completed(out));

  // Two streams, picture first, decoded without one error.
  const Ran probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "csv=p=0",
                         out.string()},
                        inputs().dir());
  EXPECT_EQ(probe.out, "0,h264\n1,aac\n") << probe.err;
  // Discarding the decoded frames still forces a full decode, and -xerror turns a decoding error
  // into a failing exit code.
  const Ran decode = run({"ffmpeg", "-v", "error", "-xerror", "-i", out.string(), "-f", "null", "-"}, inputs().dir());
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");
  const auto picture = packets(video, 0), sound = packets(audio, 0);
  // These floors keep two empty lists from comparing equal. Two seconds give 50 pictures at 25 per
  // second, and 88200 samples in AAC frames of 1024 give about 86 sound packets.
  EXPECT_GT(picture.size(), 40u);
  EXPECT_GT(sound.size(), 80u);
  EXPECT_EQ(packets(out, 0), picture);
  EXPECT_EQ(packets(out, 1), sound);

  // Box layout.
  auto v = open_input(video);
  auto a = open_input(audio);
  ASSERT_TRUE(v.ok() && a.ok());
  const std::string bytes = ondrix::testing::read_whole_file(out);
  auto boxes = parse_boxes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(boxes.ok()) << boxes.error().detail();
  ASSERT_GE(boxes->size(), 3u);
  EXPECT_EQ((*boxes)[0].type, fourcc("ftyp"));
  EXPECT_EQ((*boxes)[0], *v->ftyp);
  const Mp4Box& moov = (*boxes)[1];
  ASSERT_EQ(moov.type, fourcc("moov"));
  const auto traks = traks_of(moov);
  ASSERT_EQ(traks.size(), 2u);
  // Both inputs are single-track files whose numbers may coincide, so the merged tracks have to be
  // numbered afresh: picture 1, sound 2.
  EXPECT_EQ(field32(*find_child(*traks[0], fourcc("tkhd")), 12, 20), 1u);
  EXPECT_EQ(field32(*find_child(*traks[1], fourcc("tkhd")), 12, 20), 2u);
  const Mp4Box& mvhd = *find_child(moov, fourcc("mvhd"));
  // The next free track number is the last field of mvhd in either version, so counting from the
  // end avoids a version check. After tracks 1 and 2 it is 3.
  EXPECT_EQ(get32(str(mvhd.payload), mvhd.payload.size() - 4), 3u);
  // Durations in the picture's movie time scale.
  const std::uint64_t sound_tkhd = duration_of(*find_deep(a->moov, fourcc("tkhd")), 20, 28);
  EXPECT_EQ(duration_of(*find_child(*traks[1], fourcc("tkhd")), 20, 28),
            rescale(sound_tkhd, v->movie_timescale, a->movie_timescale));
  // The movie lasts as long as its longer track, and the two can be compared only after the
  // sound's duration is converted.
  EXPECT_EQ(duration_of(mvhd, 16, 24),
            std::max(duration_of(*find_child(v->moov, fourcc("mvhd")), 16, 24),
                     rescale(duration_of(*find_child(a->moov, fourcc("mvhd")), 16, 24), v->movie_timescale,
                             a->movie_timescale)));

  std::vector<FourCC> top;
  for (const Mp4Box& b : *boxes) top.push_back(b.type);
  // The picture's flag alone can choose the branch, because the merge refuses a pair in which only
  // one input is fragmented.
  if (!v->fragmented) {
    // [ftyp][moov][picture mdats][sound mdats], co64 only, every offset inside a copied mdat.
    const auto mdats = [](const MuxInput& in) {
      // Every input mdat must reappear as a box of its own, so the expected list repeats mdat once
      // for each.
      return std::count_if(in.boxes.begin(), in.boxes.end(), [](const TopBox& b) { return b.type == fourcc("mdat"); });
    };
    std::vector<FourCC> expected = {fourcc("ftyp"), fourcc("moov")};
    expected.insert(expected.end(), static_cast<std::size_t>(mdats(*v) + mdats(*a)), fourcc("mdat"));
    EXPECT_EQ(top, expected);
    EXPECT_FALSE(find_deep(moov, fourcc("stco")));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> payloads;  // output mdat payload ranges, in order
    std::uint64_t pos = 0;
    for (const Mp4Box& b : *boxes) {
      const std::uint64_t size = box_size(b);
      // Subtracting the payload from the whole size gives the header's length, be it 8 or 16
      // bytes. An mdat at 1000 with size 516 and 500 bytes of payload covers 1016 up to, but not
      // including, 1516.
      if (b.type == fourcc("mdat")) payloads.push_back({pos + size - b.payload.size(), pos + size});
      pos += size;
    }
    for (std::size_t k = 0; k < 2; ++k) {
      const Mp4Box* co = find_deep(*traks[k], fourcc("co64"));
      ASSERT_TRUE(co) << k;
      const std::string p = str(co->payload);
      // A table without entries would let the loop below pass without checking anything. The count
      // sits after the 4 bytes of version and flags, and the 8-byte offsets start at 8.
      ASSERT_GT(get32(p, 4), 0u);
      // The picture's chunks lie in the first mdats, the sound's in the last.
      const auto range = k == 0 ? payloads.front() : payloads.back();
      // The range is a single mdat, the first or the last in the file, so this check relies on
      // each input having exactly one.
      for (std::uint32_t i = 0; i < get32(p, 4); ++i) {
        const std::uint64_t c = get64(p, 8 + 8 * i);
        EXPECT_TRUE(c >= range.first && c < range.second) << k << " " << i << " " << c;
      }
    }
  } else {
    // [ftyp][moov] then moof+mdat pairs: trex 1 then 2, mfhd 1..N, decode-time order.
    std::vector<const Mp4Box*> trex;
    // Players look up a fragment's defaults by track number, so the merged mvex needs an entry for
    // each track, with the sound's renumbered to 2.
    find_all(*find_child(moov, fourcc("mvex")), fourcc("trex"), trex);
    ASSERT_EQ(trex.size(), 2u);
    EXPECT_EQ(get32(str(trex[0]->payload), 4), 1u);
    EXPECT_EQ(get32(str(trex[1]->payload), 4), 2u);
    const std::uint32_t scales[2] = {v->media_timescale, a->media_timescale};
    std::size_t fragments = 0;
    // Starting below zero lets a first fragment with decode time 0 count as later than nothing.
    double last_time = -1;
    std::uint32_t last_track = 0;
    std::uint32_t counts[2] = {0, 0};
    // Stepping by two demands strict moof and mdat pairs up to the end of the file. A styp or sidx
    // carried over from a segmented input would land on one of these positions and fail.
    for (std::size_t i = 2; i < boxes->size(); i += 2) {
      const Mp4Box& moof = (*boxes)[i];
      ASSERT_EQ(moof.type, fourcc("moof")) << i;
      ASSERT_LT(i + 1, boxes->size());
      EXPECT_EQ((*boxes)[i + 1].type, fourcc("mdat")) << i;
      ++fragments;
      // Sequence numbers run through both tracks together, so the inputs' own numbers, which would
      // repeat, cannot be kept.
      EXPECT_EQ(get32(str(find_deep(moof, fourcc("mfhd"))->payload), 4), fragments);
      const std::uint32_t track = get32(str(find_deep(moof, fourcc("tfhd"))->payload), 4);
      // The number is used as an array index just below, so a wrong one has to stop the test.
      ASSERT_TRUE(track == 1 || track == 2) << track;
      ++counts[track - 1];
      const std::string t = str(find_deep(moof, fourcc("tfdt"))->payload);
      // Ticks of different tracks cannot be compared directly: 12800 at a scale of 12800 and 44100
      // at 44100 are both one second. Dividing by the track's media scale puts them on one clock.
      const double time = static_cast<double>(t[0] == 1 ? get64(t, 4) : get32(t, 4)) / scales[track - 1];
      // Fragments at the same time must have the picture first. At 1.0 s, track 1 followed by
      // track 2 passes, while the reverse order fails.
      EXPECT_TRUE(time > last_time || (time == last_time && track >= last_track)) << i;
      last_time = time;
      last_track = track;
    }
    std::size_t in_fragments[2] = {0, 0};
    for (std::size_t k = 0; k < 2; ++k) {
      auto list = collect_fragments(k == 0 ? *v : *a, k);
      ASSERT_TRUE(list.ok());
      in_fragments[k] = list->size();
    }
    EXPECT_EQ(counts[0], in_fragments[0]);
    EXPECT_EQ(counts[1], in_fragments[1]);
    // With a single fragment per track there would be hardly any interleaving to check.
    EXPECT_GT(counts[0], 1u);
    EXPECT_GT(counts[1], 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, MuxEndToEnd,
                         ::testing::Values(Pair{"plain", "video.mp4", "audio.m4a"},
                                           Pair{"faststart", "video-faststart.mp4", "audio-faststart.m4a"},
                                           Pair{"sound_movie_timescale", "video.mp4", "audio-44100.m4a"},
                                           Pair{"mdat64", "video-mdat64.mp4", "audio.m4a"},
                                           Pair{"fragmented", "video-frag.mp4", "audio-frag.m4a"},
                                           Pair{"hls_fmp4", "video-hls.mp4", "audio-hls.m4a"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The merge cases pass on ordinary files too, so a change in what ffmpeg writes could quietly
// empty them of meaning. This test fails when an input loses the trait it was made for.
TEST(MuxEndToEndInputs, FixturesHaveTheShapesTheCasesNeed) {
  auto a = open_input(inputs().get("audio-44100.m4a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->movie_timescale, 44100u);
  auto v = open_input(inputs().get("video-mdat64.mp4"));
  ASSERT_TRUE(v.ok());
  const auto mdat = std::find_if(v->boxes.begin(), v->boxes.end(), [](const TopBox& b) { return b.type == fourcc("mdat"); });
  ASSERT_NE(mdat, v->boxes.end());
  EXPECT_EQ(mdat->header, 16u);
  const std::string hls = inputs().read("video-hls.mp4");
  // These boxes stand between fragments in segmented files, and the merge has to leave them out.
  EXPECT_NE(hls.find("styp"), std::string::npos);
  EXPECT_NE(hls.find("sidx"), std::string::npos);
}

// A header shortened to 8 bytes would move the payload relative to its box, and the chunk offsets
// would have to follow. Keeping the long form avoids that case.
TEST(MuxEndToEndInputs, SixtyFourBitMdatHeaderIsCopiedAsItStands) {
  const fs::path out = inputs().dir() / "mdat64-layout.mp4";
  ASSERT_EQ(fetch({"--merge", inputs().get("video-mdat64.mp4").string(), inputs().get("audio.m4a").string(),
                   out.string(), "--lang", "en"}),
            completed(out));
  const std::string bytes = ondrix::testing::read_whole_file(out);
  auto boxes = parse_boxes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(boxes.ok());
  ASSERT_GE(boxes->size(), 3u);
  EXPECT_TRUE((*boxes)[2].large);
  EXPECT_FALSE((*boxes)[3].large);
}

// The output's name may be held by a link (planted in a shared folder): it is replaced by
// a file of ours, never written through, and the merged bytes are synced before the tool
// reports them done.
TEST(MuxEndToEndInputs, TheOutputReplacesALinkAndIsSynced) {
  // The planted link and its target live in a folder of their own, apart from the shared inputs.
  ondrix::testing::Sandbox box{"ondrix-merge-out"};
  const fs::path victim = box.write_file("victim", "victim");
  const fs::path out = box / "out.mp4";
  fs::create_symlink(victim, out);
  ondrix::testing::SyncOrder order(box / "sync.log");
  {
    ondrix::testing::SyncOrder::Scope preload(order);
    ASSERT_EQ(fetch({"--merge", inputs().get("video.mp4").string(), inputs().get("audio.m4a").string(), out.string(),
                     "--lang", "en"}),
              completed(out));
  }
  EXPECT_EQ(ondrix::testing::read_whole_file(victim), "victim");
  // symlink_status looks at the name itself. A check that follows links would also accept the old
  // link, since its target is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
  EXPECT_NE(ondrix::testing::read_whole_file(out).find("moov"), std::string::npos);
  const auto events = order.events();
  std::string seen;
  for (const auto& e : events) seen += e.op + " " + e.path + "\n";
  EXPECT_TRUE(ondrix::testing::order_of(events, "fdatasync", out)) << seen;
}

// ---- bad inputs through the tool ------------------------------------------------------

std::string patched(const std::string& source, const std::string& type, std::size_t field_offset,
                    const std::string& value) {
  // The first occurrence of the type in the whole file is changed, and the offset counts from its
  // first letter. In stco, 8 skips the type, version and flags to reach the entry count, and 12 is
  // the first chunk offset. The replacement has equal length, so the sizes of the enclosing boxes
  // still hold.
  std::string s = inputs().read(source);
  const std::size_t at = s.find(type);
  EXPECT_NE(at, std::string::npos) << type;
  s.replace(at + field_offset, value.size(), value);
  return s;
}

TEST(MuxEndToEndRefusals, EachBadInputGivesItsText) {
  Inputs& in = inputs();
  const std::string video = in.get("video.mp4").string(), audio = in.get("audio.m4a").string();
  const std::string vfrag = in.get("video-frag.mp4").string(), afrag = in.get("audio-frag.m4a").string();
  const std::string v = in.read("video.mp4");
  const std::string frag_moov = in.read("video-frag.mp4");
  auto vf = open_input(vfrag);
  ASSERT_TRUE(vf.ok());
  const TopBox first_moof = *std::find_if(vf->boxes.begin(), vf->boxes.end(),
                                          [](const TopBox& b) { return b.type == fourcc("moof"); });
  // Everything before the first moof is kept from a real file, so the input opens as a normal
  // fragmented picture and only the hand-made fragment, naming tracks 1 and 2, is at fault.
  const std::string two_traf =
      frag_moov.substr(0, first_moof.offset) +
      box("moof", box("mfhd", full(0) + u32(1)) + box("traf", box("tfhd", full(0, 0x020000) + u32(1))) +
                      box("traf", box("tfhd", full(0, 0x020000) + u32(2)))) +
      box("mdat", "xx");
  struct Case {
    const char* name;
    std::string video, audio, text;
  };
  // Several rows aim at size arithmetic: 5 is less than the 8-byte header, and a start plus 2^64-1
  // would wrap round to a small number. The page is read as a box too: its first four characters,
  // "<!DO", make a size of 1008813135, far past its end.
  const std::vector<Case> cases = {
      {"truncated file", in.put("cut.mp4", v.substr(0, v.size() - 100)).string(), audio,
       "unsupported MP4 file (invalid file structure (truncated box))"},
      {"size below its header", in.put("small.mp4", u32(5) + "free" + v).string(), audio,
       "unsupported MP4 file (invalid file structure (truncated box))"},
      {"64-bit size past the end", in.put("big.mp4", ftyp() + u32(1) + "mdat" + u64(1ull << 40) + v).string(), audio,
       "unsupported MP4 file (invalid file structure (truncated box))"},
      {"64-bit size of 2^64-1", in.put("huge.mp4", ftyp() + u32(1) + "mdat" + u64(~0ull) + v).string(), audio,
       "unsupported MP4 file (invalid file structure (truncated box))"},
      {"100,000 nested containers",
       in.put("deep.mp4", ftyp() + [] {
           std::string s;
           // Each header declares 8 bytes for itself and for every header after it, so the
           // outermost says 800000 and the innermost 8. All sizes are valid, which leaves the
           // depth limit as the reason for refusal.
           for (std::uint32_t j = 100000; j >= 1; --j) s += u32(8 * j) + "moov";
           return s;
         }()).string(),
       audio, "unsupported MP4 file (boxes nested too deeply)"},
      {"stco entry_count 2^32-1", in.put("count.mp4", patched("video.mp4", "stco", 8, u32(0xFFFFFFFF))).string(),
       audio, "unsupported MP4 file (field out of bounds)"},
      {"chunk offset outside every mdat", in.put("outside.mp4", patched("video.mp4", "stco", 12, u32(0))).string(),
       audio, "unsupported MP4 file (data offset outside any mdat box)"},
      {"missing moov", in.put("nomoov.mp4", ftyp() + box("mdat", "abc")).string(), audio,
       "unsupported MP4 file (no moov box)"},
      {"two-track input", in.get("both.mp4").string(), audio, "unsupported MP4 file (2 tracks found, one expected)"},
      {"plain picture, fragmented sound", video, afrag,
       "unsupported MP4 file (one track is fragmented and the other is not)"},
      {"base-data-offset", in.get("video-base-offset.mp4").string(), afrag,
       "unsupported MP4 file (absolute base-data-offset not supported)"},
      {"fragmented sound without trex", vfrag, in.put("notrex.m4a", patched("audio-frag.m4a", "trex", 0, "xxxx")).string(),
       "unsupported MP4 file (fragmented audio track without trex)"},
      {"moof with two traf", in.put("twotraf.mp4", two_traf).string(), afrag,
       "unsupported MP4 file (multi-track fragment)"},
      {"an HTML page", in.put("page.html", "<!DOCTYPE html>\n<html><head><title>x</title></head></html>\n").string(),
       audio, "unsupported MP4 file (invalid file structure (truncated box))"},
      {"missing file", (in.dir() / "missing.mp4").string(), audio, "disk: No such file or directory"},
      {"missing sound", video, (in.dir() / "missing.m4a").string(), "disk: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = in.dir() / "refused.mp4";
    // Comparing the whole output also proves that the tool exited with 1 and was not ended by a
    // signal.
    EXPECT_EQ(fetch({"--merge", c.video, c.audio, out.string(), "--lang", "en"}), refused(c.text));
  }
}

TEST(MuxEndToEndRefusals, ToolArgumentsAndLanguage) {
  Inputs& in = inputs();
  const std::string usage = "1 {\"error\":\"usage: ondrix-fetch --merge VIDEO AUDIO OUT [--lang CODE]\"}\n";
  // None of these names has to exist: too few or too many arguments must give the usage text
  // before a file is opened.
  EXPECT_EQ(fetch({"--merge", "a", "b"}), usage);
  EXPECT_EQ(fetch({"--merge", "a", "b", "c", "d"}), usage);
  EXPECT_EQ(fetch({"--merge", "a", "b", "c", "--lang"}), "1 {\"error\":\"missing value for --lang\"}\n");
  // --lang anywhere on the line; French texts around the system's own.
  const std::string missing = (in.dir() / "missing.mp4").string();
  const std::string fr = fetch({"--lang", "fr", "--merge", missing, missing, (in.dir() / "x.mp4").string()});
  EXPECT_TRUE(fr.starts_with("1 {\"error\":\"")) << fr;
  EXPECT_NE(fr.find("No such file or directory"), std::string::npos) << fr;
  // The last two checks look for English leftovers. Only the system's message may stay
  // untranslated, so neither the English prefix nor the "disk:" label may appear.
  EXPECT_EQ(fr.find("merging"), std::string::npos) << fr;
  EXPECT_EQ(fr.find("disk:"), std::string::npos) << fr;
}

}  // namespace
}  // namespace ondrix::mux
