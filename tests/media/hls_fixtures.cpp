/*
 * Makes small HLS streams with ffmpeg, serves them, and works out from the same files what a
 * download of them must contain. fixtures() goes through made_once, which holds a file lock while
 * make_all runs ffmpeg for each stream. A test then gives a stream's folder to serve_folder, and
 * the playlist from read_media to expected_output or expected_ranges, so the server and the
 * expectation rest on the same bytes. Failures while making or reading streams are thrown.
 */
#include "tests/media/hls_fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/support/argv.hpp"
#include "tests/support/sandbox.hpp"

extern char** environ;

namespace ondrix::testing::hls {

namespace fs = std::filesystem;

int run_tool(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args = ondrix::testing::c_strings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order added, so 1 must be open on the output before 2 is made a copy of
  // it. Both then share one file offset and don't overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void ffmpeg(const fs::path& dir, std::vector<std::string> tail) {
  // Input 0 is the picture and input 1 the sound, the numbers that -map uses in make_all. `tail`
  // must end with the output path, since ffmpeg applies options to the file that follows them.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y",
                                "-f", "lavfi", "-i", "testsrc=size=128x96:rate=10",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "3"};
  argv.insert(argv.end(), tail.begin(), tail.end());
  fs::create_directories(dir);
  if (run_tool(argv, dir / "ffmpeg.log") != 0) throw std::runtime_error("ffmpeg failed in " + dir.string());
  // Reached only on success; after a failure the log stays in the folder.
  fs::remove(dir / "ffmpeg.log");
}

void make_all(const fs::path& root) {
  // At 10 frames a second, -g 10 puts a key frame at each second, where -hls_time 1 can cut.
  const std::vector<std::string> codecs{"-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
                                        "-c:a", "aac",     "-b:a",    "32k"};
  const std::vector<std::string> hls{"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = codecs;
    out.insert(out.end(), hls.begin(), hls.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  ffmpeg(root / "ts", with({"-hls_segment_filename", (root / "ts/seg%d.ts").string(), (root / "ts/index.m3u8").string()}));
  ffmpeg(root / "fmp4", with({"-hls_segment_type", "fmp4", "-hls_segment_filename", (root / "fmp4/seg%d.m4s").string(),
                              (root / "fmp4/index.m3u8").string()}));
  ffmpeg(root / "single", with({"-hls_flags", "single_file", (root / "single/index.m3u8").string()}));
  // The picture is mapped twice, at 128x96 and scaled to 64x48, and the sound once. The stream map
  // turns these into playlists v0, v1 and v2, the last being the sound.
  std::vector<std::string> multi{"-map", "0:v", "-map", "0:v", "-map", "1:a", "-s:v:1", "64x48", "-b:v:0", "200k",
                                 "-b:v:1", "50k"};
  const auto rest = with({"-var_stream_map", "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud", "-master_pl_name",
                          "master.m3u8", "-hls_segment_filename", (root / "multi/s%v_%d.ts").string(),
                          (root / "multi/v%v.m3u8").string()});
  multi.insert(multi.end(), rest.begin(), rest.end());
  ffmpeg(root / "multi", multi);
}

}  // namespace

fs::path made_once(const fs::path& dir, const std::string& marker, const std::function<void(const fs::path&)>& make) {
  fs::create_directories(dir);
  const fs::path lock_file = dir / ".lock";
  // The lock belongs to the open file, so a child that inherited the descriptor could keep it
  // held; O_CLOEXEC prevents that.
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_file.string());
  const fs::path done = dir / marker;
  try {
    // Tested under the lock, so a process that waited sees the marker. It is written last: a run
    // that throws leaves none, and the next one makes the files again.
    if (!fs::exists(done)) {
      make(dir);
      std::ofstream(done) << "made\n";
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return dir;
}

const fs::path& fixtures() {
  static const fs::path root = made_once(fs::path(ONDRIX_HLS_FIXTURES), "v1.done", make_all);
  return root;
}

void serve_folder(TestServer& server, const fs::path& folder, const std::string& prefix, Resource base) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    Resource r = base;
    r.body = read_whole_file(entry.path());
    server.add(prefix + "/" + fs::relative(entry.path(), folder).generic_string(), std::move(r));
  }
}

hls_download::MediaPlaylist read_media(const fs::path& folder, std::string_view name, const std::string& url) {
  auto parsed = hls_download::parse_playlist_text(read_whole_file(folder / name), url);
  if (!parsed.ok() || !std::holds_alternative<hls_download::MediaPlaylist>(*parsed))
    throw std::runtime_error("not a media playlist: " + (folder / name).string());
  return std::get<hls_download::MediaPlaylist>(*parsed);
}

namespace {
std::string piece(const fs::path& folder, const std::string& uri, const std::optional<hls_download::ByteRange>& r) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole address is the file
  // name.
  const std::string body = read_whole_file(folder / uri.substr(uri.rfind('/') + 1));
  if (!r) return body;
  return body.substr(r->offset, r->length);
}
std::string range_header(const hls_download::ByteRange& r) {
  // The end of an HTTP range is inclusive: offset 1000 with length 500 gives bytes=1000-1499.
  return "bytes=" + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
}
}  // namespace

std::string expected_output(const hls_download::MediaPlaylist& media, const fs::path& folder) {
  std::string out;
  if (media.init) out += piece(folder, media.init->uri, media.init->range);
  for (const auto& s : media.segments) out += piece(folder, s.uri, s.range);
  return out;
}

std::vector<std::string> expected_ranges(const hls_download::MediaPlaylist& media) {
  std::vector<std::string> out;
  if (media.init && media.init->range) out.push_back(range_header(*media.init->range));
  for (const auto& s : media.segments) {
    if (s.range) out.push_back(range_header(*s.range));
  }
  return out;
}

}  // namespace ondrix::testing::hls
