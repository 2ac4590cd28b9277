/*
 * Checks the joining of a picture download and a sound download into one MP4, first through the
 * small naming, address and progress functions, then as whole jobs against a scripted local
 * server. The program defines its own rename, sync and removal functions, which take the place of
 * the C library's in this process, so a test can make a rename fail or read the order of disk
 * operations. SplitRun starts jobs on its runtime and hands back their stop switch, progress and
 * result together. The work folder beside the output keeps the legs between runs, and several
 * tests prepare or inspect it around a start. The hooks' state is global, so a test that sets it
 * has to put it back.
 */
#include "media/split.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/error.hpp"
#include "tests/support/fd_paths.hpp"
#include "runtime/runtime.hpp"
#include "tests/media/hls_fixtures.hpp"
#include "tests/media/split_fixtures.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

// While set, every rename of this test program to a path ending in it fails with EIO, as
// a failing disk would; no test can make the file system itself refuse a rename to root.
// While `file_ops_recording` is on, every fdatasync (by its file's path), rename (by its
// target) and removal of this program is recorded in order, then done: the order of what
// reaches the disk is what survives a power cut, which no test can cause.
namespace {
// Only the pointer is kept, so the text must outlive every rename that may read it; a string
// literal does.
std::atomic<const char*> failing_rename{nullptr};
std::atomic<bool> file_ops_recording{false};
std::mutex file_ops_mutex;
std::vector<std::string> file_ops;

// The flag is tested before the lock, so the hooks add no locking while nothing is recorded. Jobs
// run on several threads, hence the mutex around the list.
void record_file_op(std::string entry) {
  if (!file_ops_recording) return;
  std::lock_guard lock(file_ops_mutex);
  file_ops.push_back(std::move(entry));
}

// Goes straight to the kernel. Calling unlink or unlinkat here would enter the hooks below again
// and record one removal twice.
long remove_path(int dirfd, const char* path, int flags) {
  return ::syscall(SYS_unlinkat, dirfd, path, flags);
}
}  // namespace

// Matches the end of the resolved target, so a test can name a file by its last folders without
// knowing the sandbox path. A refused rename is neither recorded nor done.
extern "C" int rename(const char* from, const char* to) noexcept {
  const char* failing = failing_rename.load();
  const std::string target = ondrix::testing::resolved_path(to);
  if (failing != nullptr && std::string_view(target).ends_with(failing)) {
    errno = EIO;
    return -1;
  }
  record_file_op("rename " + target);
  // Uses renameat because calling rename would come back to this function.
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) noexcept {
  std::string target = ondrix::testing::resolved_path(to);
  // A relative target under a folder descriptor is not relative to the current directory, so it is
  // resolved through that descriptor's entry in /proc/self/fd.
  if (tofd != AT_FDCWD && to[0] != '/') target = ondrix::testing::resolved_path(("/proc/self/fd/" + std::to_string(tofd) + "/" + to).c_str());
  const char* failing = failing_rename.load();
  if (failing != nullptr && std::string_view(target).ends_with(failing)) {
    errno = EIO;
    return -1;
  }
  // Recorded with the same word as a plain rename, so a test need not know which of the two calls
  // the job used.
  record_file_op("rename " + target);
  return static_cast<int>(::syscall(SYS_renameat2, fromfd, from, tofd, to, flags));
}

extern "C" int fdatasync(int fd) {
  if (file_ops_recording) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. The path
    // is needed because fdatasync receives only a descriptor.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0) record_file_op("fdatasync " + std::string(target, static_cast<std::size_t>(n)));
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int unlink(const char* path) noexcept {
  record_file_op("remove " + ondrix::testing::resolved_path(path));
  return static_cast<int>(remove_path(AT_FDCWD, path, 0));
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
  // Removals inside a folder walk are named by the folder's path.
  std::string where;
  // An absolute path ignores the folder descriptor, and AT_FDCWD stands for the current directory,
  // so neither needs a folder put in front.
  if (dirfd != AT_FDCWD && path[0] != '/') {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0) where = std::string(target, static_cast<std::size_t>(n)) + "/";
  }
  record_file_op("remove " + where + ondrix::testing::resolved_path(path));
  return static_cast<int>(remove_path(dirfd, path, flags));
}

extern "C" int remove(const char* path) noexcept {
  record_file_op("remove " + ondrix::testing::resolved_path(path));
  if (remove_path(AT_FDCWD, path, 0) == 0) return 0;
  // Linux answers EISDIR when a plain unlink meets a directory, and only then is the removal tried
  // again as a directory. Other errors go back to the caller with errno as the kernel set it.
  if (errno != EISDIR) return -1;
  return static_cast<int>(remove_path(AT_FDCWD, path, AT_REMOVEDIR));
}

namespace ondrix::split {
namespace {

using namespace std::chrono_literals;

// What an earlier run of the download of these two addresses leaves: its work folder
// with its source record.
void leave_work(const std::filesystem::path& work, const std::string& video, const std::string& audio) {
  std::filesystem::create_directories(work);
  // The record is the picture's address, one newline, then the sound's address, with nothing after
  // it. Changing the order or the separator would make the job see another source and leave the
  // folder alone.
  std::ofstream(work / "source") << video << "\n" << audio;
}
using media::Error;
using testing::Resource;
namespace fs = std::filesystem;
namespace fx = testing::split_media;

// ---- names, leg kinds, connections, progress ------------------------------------------

TEST(SplitNames, OutputStem) {
  // One known video or sound extension goes, whatever its case, so "a.mp4.mp4" keeps its first
  // ".mp4" and "film.avi" stays whole. A missing or blank name gives "video", but a name that is
  // empty only once its extension is gone gives "_". A leading dot left after the cut becomes "_"
  // too.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"Clip.MP4", "Clip"},   {"talk.webm", "talk"},     {"song.M4a", "song"},  {"show.mkv", "show"},
      {"film.avi", "film.avi"}, {std::nullopt, "video"}, {" \t ", "video"},     {".mp4", "_"},
      {"  My clip.mp4  ", "My clip"}, {"a.mp4.mp4", "a.mp4"}, {"bad:na|me.mp4", "bad_na_me"},
      {".bashrc.mp4", "_bashrc"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(output_stem(name), stem) << name.value_or("(none)");
}

TEST(SplitNames, OutputNamesLeaveRoomForTheWorkFolder) {
  EXPECT_EQ(output_name("Clip", 0), "Clip.mp4");
  EXPECT_EQ(output_name("Clip", 2), "Clip (2).mp4");
  const std::string longest = output_stem(std::string(400, 'x'));
  // The ending grows with the number: 4 characters for 0, 8 for 7 and 13 for 123456. The stem of a
  // 400-character name must leave room for the longest of them and for the work suffix within 255
  // bytes, the usual limit for one file name on Linux.
  for (std::uint32_t n : {0u, 7u, 123456u}) {
    const std::string name = output_name(longest, n);
    EXPECT_LE(name.size() + kWorkSuffix.size(), 255u) << n;
    EXPECT_TRUE(name.ends_with(n == 0 ? ".mp4" : " (" + std::to_string(n) + ").mp4")) << name;
  }
}

TEST(SplitLegs, KindFromTheAddress) {
  // Only the path counts: the query and the fragment are cut off first, then the ending is
  // compared without regard to case. The dot belongs to the ending, so ".m3u8" passes and "m3u8"
  // does not.
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://cdn.example/v/index.M3U8?token=1", true},
      {"https://cdn.example/v/a.m3u8#t=3", true},
      {"https://cdn.example/a.m3u8", true},
      {"https://cdn.example/get?file=a.m3u8", false},
      {"https://cdn.example/a.mp4#x.m3u8", false},
      {"https://cdn.example/a.m3u8.mp4", false},
      {".m3u8", true},
      {"m3u8", false},
      {"x.m3u8", true},
  };
  for (const auto& [url, hls] : cases) EXPECT_EQ(is_hls_leg(url), hls) << url;
}

TEST(SplitLegs, SoundGetsHalfTheConnections) {
  // Half is rounded down but never below one, so 3 gives 1 and even 0 gives 1.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{{0, 1},  {1, 1},  {2, 1}, {3, 1},
                                                                  {4, 2},  {5, 2},  {8, 4}, {32, 16}};
  for (const auto& [picture, sound] : cases) EXPECT_EQ(sound_connections(picture), sound) << picture;
}

TEST(SplitProgress, SoundFollowsPictureInOneByteSpace) {
  download::Progress picture;
  picture.total = 100;
  picture.downloaded = 70;
  picture.connections = 2;
  picture.segments = {{0, 50, 50}, {50, 100, 70}};
  picture.resumable = true;
  picture.file_name = "video.mp4";
  download::Progress sound;
  sound.total = 40;
  sound.downloaded = 10;
  sound.connections = 1;
  sound.segments = {{0, 40, 10}};
  sound.resumable = true;
  sound.parts = {1, 3};

  auto both = combine(picture, sound, "Clip.mp4");
  EXPECT_EQ(both.total, 140u);
  EXPECT_EQ(both.file_name, "Clip.mp4");
  EXPECT_EQ(both.downloaded, 80u);
  EXPECT_EQ(both.connections, 3u);
  // The sound's segment moves up by the picture's total of 100: {0, 40, 10} becomes {100, 140,
  // 110}, its position included. The picture's segments stay as they were.
  EXPECT_EQ(both.segments, (std::vector<segments::Segment>{{0, 50, 50}, {50, 100, 70}, {100, 140, 110}}));
  // The sound's {1, 3} is not passed on, since a part count of one leg says nothing about the
  // whole.
  EXPECT_EQ(both.parts, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(both.resumable);

  // One leg is enough to spoil the whole: a sound that cannot resume makes the pair not resumable,
  // and one unknown total leaves the sum unknown.
  sound.resumable = false;
  sound.total.reset();
  both = combine(picture, sound, "Clip.mp4");
  EXPECT_EQ(both.total, std::nullopt);
  EXPECT_FALSE(both.resumable);
  picture.total.reset();
  sound.total = 40;
  both = combine(picture, sound, "Clip.mp4");
  EXPECT_EQ(both.total, std::nullopt);
  EXPECT_EQ(both.segments.back(), (segments::Segment{0, 40, 10}));  // no known offset: unshifted

  // A wait is said only while neither leg transfers.
  sound.wait_seconds = 30;
  EXPECT_EQ(combine(picture, sound, "Clip.mp4").wait_seconds, 0u);
  picture.connections = 0;
  sound.connections = 0;
  EXPECT_EQ(combine(picture, sound, "Clip.mp4").wait_seconds, 30u);
}

// ---- whole jobs against the scripted server -------------------------------------------

class SplitRun : public ::testing::Test {
 protected:
  using Outcome = Result<download::Outcome, Error>;

  // Owns what a job needs while it runs. The options sit on the heap because the job holds a
  // reference to them, and moving this struct must not change their address. Keep it alive until
  // the result is in.
  struct Running {
    std::unique_ptr<download::Options> options;
    runtime::WatchSender<bool> control;
    runtime::WatchReceiver<download::Progress> progress;
    std::future<std::optional<Outcome>> result;

    void stop() { control.send(true); }
    // Can be called once, since it takes the value out of the future. The 60-second limit turns a
    // job that hangs into an exception instead of a test that never ends.
    Outcome get() {
      if (result.wait_for(60s) != std::future_status::ready) throw std::runtime_error("split job did not end");
      return std::move(*result.get());
    }
  };

  void SetUp() override { fs::create_directories(dir()); }

  static httpclient::Options client_options() {
    httpclient::Options o;
    o.connect_timeout = 5s;
    // Longer than the 20 seconds that the failing-leg test waits, so a stalled leg cannot end
    // there by its own timeout and pass for one that was stopped.
    o.idle_read_timeout = 30s;
    return o;
  }

  static download::Options connections(std::uint64_t n) {
    download::Options o;
    o.connections = n;
    o.min_split = 4096;  // the small fixtures still get several segments
    o.retries = 1;
    return o;
  }

  Running start(std::string video, std::string audio, std::optional<std::string> name = "Clip.mp4",
                const download::Options& given = connections(4)) {
    // Copies the given options, which may be a temporary of the caller, into storage that Running
    // then keeps for the job.
    auto options = std::make_unique<download::Options>(given);
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto [ptx, prx] = runtime::watch_channel<download::Progress>(download::Progress{});
    auto fut = asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<httpclient::Client> c, std::string v, std::string a, fs::path d,
           std::optional<std::string> n, const download::Options& o, download::Control control,
           download::ProgressSender progress) -> asio::awaitable<std::optional<Outcome>> {
          co_return co_await download(std::move(c), std::move(v), std::move(a), std::move(d), std::move(n), o,
                                      std::move(control), std::move(progress));
        }(client, std::move(video), std::move(audio), dir(), std::move(name), *options, std::move(crx),
          std::move(ptx)),
        asio::use_future);
    return Running{std::move(options), std::move(ctx), std::move(prx), std::move(fut)};
  }

  // The base resource carries the behaviour, such as a stall or a delay, and only its body is
  // replaced. Serving a path again replaces what it served before, which is how tests lift a
  // stall.
  void serve(const std::string& path, const std::string& file, Resource base = {}) {
    base.body = testing::read_whole_file(fx::files() / file);
    server.add(path, std::move(base));
  }

  fs::path dir() const { return box / "out"; }

  // Lists folders as well as files, relative to the output folder, so even an empty work folder
  // left behind makes a comparison fail.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir())) out.insert(fs::relative(e.path(), dir()).generic_string());
    return out;
  }

  // The merged file holds the picture's and the sound's packets, in that track order.
  static void expect_merged(const fs::path& merged, const std::string& picture, const std::string& sound) {
    const auto out = fx::probe(merged);
    const auto v = fx::probe(fx::files() / picture);
    const auto a = fx::probe(fx::files() / sound);
    // The counts are asserted before the indexing below, because probe gives an empty list for a
    // file it cannot read. An assertion here ends only this helper, not the test that called it.
    ASSERT_EQ(out.size(), 2u) << merged;
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(out[0].type, "video");
    EXPECT_EQ(out[1].type, "audio");
    EXPECT_EQ(out[0].packets, v[0].packets);
    EXPECT_EQ(out[1].packets, a[0].packets);
    // Guards the comparison above, which would also hold if both counts were the default -1 or
    // both were 0.
    EXPECT_GT(out[0].packets, 0);
    // A duration that ffprobe did not give is -1, and then there is nothing to compare with.
    if (v[0].duration > 0) {
      EXPECT_NEAR(out[0].duration, v[0].duration, 0.05);
    }
    if (a[0].duration > 0) {
      EXPECT_NEAR(out[1].duration, a[0].duration, 0.05);
    }
  }

  // Records a failure and returns an empty path instead of throwing, so the caller goes on and its
  // own path checks fail as well.
  static fs::path completed(const Outcome& r) {
    if (!r.ok()) {
      ADD_FAILURE() << "error: " << r.error().text();
      return {};
    }
    if (!std::holds_alternative<download::Completed>(*r)) {
      ADD_FAILURE() << "not completed";
      return {};
    }
    return std::get<download::Completed>(*r).path;
  }

  // The order matters: the client's initialiser uses the runtime's executor, so the runtime is
  // built first. Members are destroyed in reverse, so the client goes before the runtime it works
  // on.
  runtime::Runtime rt{4, 2};
  testing::TestServer server;
  testing::Sandbox box{"ondrix-split"};
  std::shared_ptr<httpclient::Client> client = std::make_shared<httpclient::Client>(rt.executor(), client_options());
};

TEST_F(SplitRun, PlainLegsMergeIntoOneFileAndOnlyItRemains) {
  serve("/p.mp4", "picture.mp4");
  serve("/s.m4a", "sound.m4a");
  download::Options options = connections(4);
  options.headers = {{"Cookie", "session=1"}, {"Referer", "https://page.example/"}};
  auto running = start(server.url("/p.mp4"), server.url("/s.m4a"), "Clip.MP4", options);
  const fs::path out = completed(running.get());
  EXPECT_EQ(out, dir() / "Clip.mp4");
  EXPECT_EQ(listing(), (std::set<std::string>{"Clip.mp4"}));
  expect_merged(out, "picture.mp4", "sound.m4a");

  // Both addresses are on the same host here, so the cookie is expected on the sound's requests
  // too.
  for (const char* path : {"/p.mp4", "/s.m4a"}) {
    const auto requests = server.requests(path);
    ASSERT_FALSE(requests.empty()) << path;
    for (const auto& r : requests) {
      EXPECT_EQ(r.header("Cookie"), "session=1") << path;
      EXPECT_EQ(r.header("Referer"), "https://page.example/") << path;
    }
  }
  // The watch keeps its last value after the job has ended, so this reads the final progress: the
  // sizes of the two legs added, not the size of the merged file.
  const auto p = running.progress.get();
  const auto total = fs::file_size(fx::files() / "picture.mp4") + fs::file_size(fx::files() / "sound.m4a");
  EXPECT_EQ(p.total, total);
  EXPECT_EQ(p.downloaded, total);
  EXPECT_EQ(p.file_name, "Clip.mp4");
  EXPECT_TRUE(p.resumable);
}

// The headers came with the picture's address: the sound on another site gets the
// others but not the credentials; on the picture's site it gets them all.
TEST_F(SplitRun, TheSoundOnAnotherSiteGetsNoCredentials) {
  serve("/p.mp4", "picture.mp4");
  serve("/s.m4a", "sound.m4a");
  struct Case {
    const char* sound_host;
    bool credentials;
  };
  // A subdomain of the picture's host counts as the same site, while a sibling under localhost
  // does not.
  for (const Case c : {Case{"b.localhost", false}, Case{"cdn.a.localhost", true}}) {
    SCOPED_TRACE(c.sound_host);
    // Without this, the second round would also see the first round's requests, which carried no
    // credentials for the sound.
    server.clear_log();
    download::Options options = connections(4);
    options.headers = {{"Cookie", "session=1"},
                       {"Authorization", "Bearer 1"},
                       {"Referer", "https://page.example/"}};
    const fs::path out =
        completed(start(server.url_for_host("a.localhost", "/p.mp4"),
                        server.url_for_host(c.sound_host, "/s.m4a"), c.sound_host, options)
                      .get());
    expect_merged(out, "picture.mp4", "sound.m4a");
    const struct {
      const char* path;
      bool credentials;
    } expected[] = {{"/p.mp4", true}, {"/s.m4a", c.credentials}};
    for (const auto& e : expected) {
      const auto requests = server.requests(e.path);
      ASSERT_FALSE(requests.empty()) << e.path;
      for (const auto& r : requests) {
        EXPECT_EQ(r.header("Referer"), "https://page.example/") << e.path;
        EXPECT_EQ(r.header("Cookie").has_value(), e.credentials) << e.path;
        EXPECT_EQ(r.header("Authorization").has_value(), e.credentials) << e.path;
      }
    }
  }
}

TEST_F(SplitRun, FragmentedAndHlsFmp4LegsMerge) {
  serve("/pf.mp4", "picture-frag.mp4");
  serve("/sf.m4a", "sound-frag.m4a");
  testing::hls::serve_folder(server, fx::files() / "picture-hls", "/ph");
  testing::hls::serve_folder(server, fx::files() / "sound-hls", "/sh");
  {
    const fs::path out = completed(start(server.url("/pf.mp4"), server.url("/sf.m4a"), "frag").get());
    EXPECT_EQ(out, dir() / "frag.mp4");
    expect_merged(out, "picture-frag.mp4", "sound-frag.m4a");
  }
  {
    const fs::path out = completed(start(server.url("/ph/index.m3u8"), server.url("/sh/index.m3u8"), "hls").get());
    EXPECT_EQ(out, dir() / "hls.mp4");
    const auto streams = fx::probe(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_EQ(streams[1].type, "audio");
    // The HLS renditions are stream copies of the plain files, so the plain files' packet counts
    // are the ones to expect.
    EXPECT_EQ(streams[0].packets, fx::probe(fx::files() / "picture.mp4")[0].packets);
    EXPECT_EQ(streams[1].packets, fx::probe(fx::files() / "sound.m4a")[0].packets);
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"frag.mp4", "hls.mp4"}));
}

TEST_F(SplitRun, ATakenNameGetsTheNextNumberAndALeftWorkFolderIsResumedInto) {
  serve("/p.mp4", "picture.mp4");
  serve("/s.m4a", "sound.m4a");
  box.write_file("out/Clip.mp4", "mine");
  box.write_file("out/Clip (1).mp4", "mine too");
  // The plain name and number 1 are taken, so the first free one is 2. The run below finds 2 taken
  // as well and ends at 3.
  EXPECT_EQ(completed(start(server.url("/p.mp4"), server.url("/s.m4a")).get()), dir() / "Clip (2).mp4");
  EXPECT_EQ(testing::read_whole_file(dir() / "Clip.mp4"), "mine");
  EXPECT_EQ(testing::read_whole_file(dir() / "Clip (1).mp4"), "mine too");

  // A work folder beside a taken name is an earlier run of this job, resumed into; its
  // output still never replaces the file that took the name meanwhile.
  leave_work(dir() / "Clip.mp4.ondrix-mux", server.url("/p.mp4"), server.url("/s.m4a"));
  server.clear_log();
  EXPECT_EQ(completed(start(server.url("/p.mp4"), server.url("/s.m4a")).get()), dir() / "Clip (3).mp4");
  expect_merged(dir() / "Clip (3).mp4", "picture.mp4", "sound.m4a");
  EXPECT_EQ(testing::read_whole_file(dir() / "Clip.mp4"), "mine");
  EXPECT_FALSE(fs::exists(dir() / "Clip.mp4.ondrix-mux"));
}

// Two downloads under one name: B never takes up A's work folder or its legs, whether A
// still runs (its folder is in use) or was stopped (its folder records another source);
// A later resumes with the leg it had.
TEST_F(SplitRun, AnotherDownloadUnderTheSameNameNeverTakesUpTheWorkFolder) {
  serve("/a/p.mp4", "picture.mp4");
  // The stall after 3000 bytes keeps A running, and its work folder in use, for as long as the
  // test needs.
  serve("/a/s.m4a", "sound.m4a", Resource{.stall_after = 3000});
  serve("/b/p.mp4", "picture-frag.mp4");
  serve("/b/s.m4a", "sound-frag.m4a");
  auto a = start(server.url("/a/p.mp4"), server.url("/a/s.m4a"));
  const fs::path work = dir() / "Clip.mp4.ondrix-mux";
  // Waits until A has its whole picture under its final name and has asked for the sound. Starting
  // B earlier could leave no finished leg to be wrongly taken.
  ASSERT_TRUE(testing::wait_until(
      [&] { return fs::exists(work / "video.mp4") && server.request_count("/a/s.m4a") > 0; }, 20s));

  // At once: A's folder is in use.
  const fs::path at_once = completed(start(server.url("/b/p.mp4"), server.url("/b/s.m4a")).get());
  // No Clip.mp4 exists yet, but A's work folder already claims that name, so B moves on to number
  // 1.
  EXPECT_EQ(at_once, dir() / "Clip (1).mp4");
  expect_merged(at_once, "picture-frag.mp4", "sound-frag.m4a");
  const std::size_t fetched = server.request_count("/b/p.mp4");
  EXPECT_GT(fetched, 0u) << "another download's picture taken";
  EXPECT_TRUE(fs::exists(work / "video.mp4")) << "the running download's folder went";

  // One after the other: A stopped, its folder is A's.
  a.stop();
  auto stopped = a.get();
  ASSERT_TRUE(stopped.ok() && std::holds_alternative<download::Stopped>(*stopped));
  // Taken after the stop, when A can send nothing more, so any later request for its picture must
  // come from the resumed run.
  const std::size_t picture_of_a = server.request_count("/a/p.mp4");
  const fs::path after = completed(start(server.url("/b/p.mp4"), server.url("/b/s.m4a")).get());
  EXPECT_EQ(after, dir() / "Clip (2).mp4");
  EXPECT_GT(server.request_count("/b/p.mp4"), fetched) << "another download's picture taken";

  // The same address now serves the sound without the stall. The address has to stay the same,
  // because the work folder is matched by its recorded source.
  serve("/a/s.m4a", "sound.m4a");
  const fs::path resumed = completed(start(server.url("/a/p.mp4"), server.url("/a/s.m4a")).get());
  EXPECT_EQ(resumed, dir() / "Clip.mp4");
  expect_merged(resumed, "picture.mp4", "sound.m4a");
  EXPECT_EQ(server.request_count("/a/p.mp4"), picture_of_a) << "its finished picture fetched again";
  EXPECT_EQ(listing(), (std::set<std::string>{"Clip.mp4", "Clip (1).mp4", "Clip (2).mp4"}));
}

// The merged file is durable before it takes its name, and named before the legs go.
TEST_F(SplitRun, TheMergedFileIsSyncedBeforeItsNameAndTheLegsGoAfter) {
  serve("/p.mp4", "picture.mp4");
  serve("/s.m4a", "sound.m4a");
  {
    std::lock_guard lock(file_ops_mutex);
    file_ops.clear();
  }
  // Switched on only after the old entries are cleared, and off again before the list is read.
  file_ops_recording = true;
  const fs::path out = completed(start(server.url("/p.mp4"), server.url("/s.m4a")).get());
  file_ops_recording = false;
  ASSERT_EQ(out, dir() / "Clip.mp4");
  const fs::path work = dir() / "Clip.mp4.ondrix-mux";
  std::lock_guard lock(file_ops_mutex);
  // Gives the position of the first matching entry. A missing entry is reported as a failure and
  // gives the list's size, so the comparisons below still have a number to work with.
  const auto at = [&](const std::string& op) -> std::ptrdiff_t {
    const auto it = std::find(file_ops.begin(), file_ops.end(), op);
    EXPECT_NE(it, file_ops.end()) << op;
    return it - file_ops.begin();
  };
  const auto synced = at("fdatasync " + (work / "assemblage.mp4").string());
  const auto named = at("rename " + out.string());
  // A name that reached the disk before the data could, after a power cut, stand for an incomplete
  // file. Removing the legs before the rename could leave neither the legs nor the output.
  EXPECT_LT(synced, named);
  EXPECT_LT(named, at("remove " + (work / "video.mp4").string()));
  EXPECT_LT(named, at("remove " + (work / "audio.m4a").string()));
}

// Another account's work folder of the output's name is passed over; in a work folder of
// ours, a leg file of another account is fetched again and a link where the merge writes
// is replaced, never written through.
TEST_F(SplitRun, PlantsOfAnotherAccountAreNeitherTakenNorWrittenThrough) {
  const fs::path victim = box.write_file("victim", "victim");
  struct Case {
    std::string name;
    bool foreign_folder;
    fs::path output;
  };
  for (const Case& c : {Case{"foreign", true, dir() / "Clip (1).mp4"}, Case{"own", false, dir() / "Clip.mp4"}}) {
    SCOPED_TRACE(c.name);
    // Starts each round from an empty output folder, since the first round leaves an output and
    // the foreign folder behind.
    fs::remove_all(dir());
    serve("/p.mp4", "picture.mp4");
    serve("/s.m4a", "sound.m4a");
    server.clear_log();
    const fs::path work = dir() / "Clip.mp4.ondrix-mux";
    leave_work(work, server.url("/p.mp4"), server.url("/s.m4a"));
    const fs::path planted = box.write_file(work / "video.mp4", "not a picture");
    // The link has the name that the merge writes to. If the merge followed it, the victim's text
    // would change, which is checked after the run.
    fs::create_symlink(victim, work / "assemblage.mp4");
    fs::copy_file(fx::files() / "sound.m4a", work / "audio.m4a");
    // Giving a file away needs privileges, so without them the whole test is skipped in its first
    // round. lchown changes the entry itself and never the target of a link.
    if (::lchown(planted.c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "cannot give a file to uid 65534 here";
    }
    if (c.foreign_folder) {
      ASSERT_EQ(::lchown(work.c_str(), 65534, 65534), 0);
    }
    const fs::path out = completed(start(server.url("/p.mp4"), server.url("/s.m4a")).get());
    EXPECT_EQ(out, c.output);
    expect_merged(out, "picture.mp4", "sound.m4a");
    EXPECT_EQ(testing::read_whole_file(victim), "victim");
    EXPECT_FALSE(server.requests("/p.mp4").empty());
    // Our own finished sound leg is taken up; the other account's folder is not entered.
    EXPECT_EQ(server.requests("/s.m4a").empty(), !c.foreign_folder);
    // Our folder goes once the job completes, while the foreign one has to be left in place.
    EXPECT_EQ(fs::exists(work), c.foreign_folder);
  }
}

TEST_F(SplitRun, LegsAlreadyWholeAreMergedWithoutAnyRequest) {
  // Nothing is served in this test, so a leg that was fetched again would both fail the job and
  // show in the request log.
  const fs::path work = dir() / "Clip.mp4.ondrix-mux";
  leave_work(work, server.url("/p.mp4"), server.url("/s.m4a"));
  fs::copy_file(fx::files() / "picture.mp4", work / "video.mp4");
  fs::copy_file(fx::files() / "sound.m4a", work / "audio.m4a");
  auto running = start(server.url("/p.mp4"), server.url("/s.m4a"));
  const fs::path out = completed(running.get());
  EXPECT_EQ(out, dir() / "Clip.mp4");
  expect_merged(out, "picture.mp4", "sound.m4a");
  EXPECT_TRUE(server.requests().empty());
  const auto total = fs::file_size(fx::files() / "picture.mp4") + fs::file_size(fx::files() / "sound.m4a");
  // The legs found on disk count as downloaded, so the progress still ends at the full total.
  EXPECT_EQ(running.progress.get().total, total);
  EXPECT_EQ(running.progress.get().downloaded, total);
  EXPECT_EQ(listing(), (std::set<std::string>{"Clip.mp4"}));
}

TEST_F(SplitRun, PauseMidLegThenResumeNeverFetchesTheFinishedLegAgain) {
  serve("/p.mp4", "picture.mp4");
  serve("/s.m4a", "sound.m4a", Resource{.stall_after = 3000});
  auto running = start(server.url("/p.mp4"), server.url("/s.m4a"));
  const fs::path work = dir() / "Clip.mp4.ondrix-mux";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(work / "video.mp4") && server.request_count("/s.m4a") > 0; },
                                  20s));
  std::this_thread::sleep_for(100ms);  // into the stalled body
  running.stop();
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(std::holds_alternative<download::Stopped>(*r));
  // A stopped job names the output it was heading for, although no such file exists yet.
  EXPECT_EQ(std::get<download::Stopped>(*r).path, dir() / "Clip.mp4");
  EXPECT_FALSE(fs::exists(dir() / "Clip.mp4"));
  // A leg takes its final name only when whole. Until then its bytes stay in the ".part" file,
  // which is how the next run tells a finished leg from an unfinished one.
  EXPECT_FALSE(fs::exists(work / "audio.m4a"));
  EXPECT_TRUE(fs::exists(work / "audio.m4a.part"));
  EXPECT_EQ(testing::read_whole_file(work / "video.mp4"), testing::read_whole_file(fx::files() / "picture.mp4"));

  server.clear_log();
  serve("/s.m4a", "sound.m4a");
  const fs::path out = completed(start(server.url("/p.mp4"), server.url("/s.m4a")).get());
  EXPECT_EQ(out, dir() / "Clip.mp4");
  EXPECT_EQ(server.request_count("/p.mp4"), 0u);
  EXPECT_GT(server.request_count("/s.m4a"), 0u);
  expect_merged(out, "picture.mp4", "sound.m4a");
  EXPECT_EQ(listing(), (std::set<std::string>{"Clip.mp4"}));
}

TEST_F(SplitRun, AFailingLegFailsTheJobWithItsErrorAndStopsTheOther) {
  // These addresses never send a response head, so a leg on them can end in time only by being
  // stopped.
  server.add("/stalled.m4a", Resource{.stall_head = true});
  server.add("/stalled.mp4", Resource{.stall_head = true});
  serve("/s.m4a", "sound.m4a");
  testing::hls::serve_folder(server, fx::files() / "picture-ts", "/ts");
  struct Case {
    std::string name;
    std::string video, audio;
    Error expected;
  };
  const std::vector<Case> cases{
      {"picture 404", "/missing.mp4", "/stalled.m4a", Error::engine(engine::Error::status(404))},
      {"sound 404", "/stalled.mp4", "/missing.m4a", Error::engine(engine::Error::status(404))},
      {"MPEG-TS picture", "/ts/index.m3u8", "/stalled.m4a",
       Error::mux(mux::Error::unsupported("MPEG-TS HLS stream: MP4 merge not possible"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the vector numbers the job, so each has its own output and work
    // folder. This works because c is a reference into the vector, not a copy.
    const std::string name = "job-" + std::to_string(&c - cases.data());
    auto running = start(server.url(c.video), server.url(c.audio), name);
    // Waits less than the client's 30-second idle timeout, so a result within this time shows that
    // the failure itself ended the other leg.
    ASSERT_EQ(running.result.wait_for(20s), std::future_status::ready) << "the other leg was not stopped";
    auto r = running.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected) << r.error().text();
    EXPECT_TRUE(fs::is_directory(dir() / (name + ".mp4.ondrix-mux")));  // kept for a later run
    EXPECT_FALSE(fs::exists(dir() / (name + ".mp4")));
  }
  // The first case's text is the engine's status text inside the media error's.
  EXPECT_NE(Error::engine(engine::Error::status(404)).text().find("404"), std::string::npos);
}

// A sound leg whose file cannot take its name fails the job, but the picture leg is not
// stopped: it goes on to its end, whole in the work folder for a later run.
TEST_F(SplitRun, AFailedMoveOfOneLegDoesNotStopTheOther) {
  testing::hls::serve_folder(server, fx::files() / "sound-hls", "/sh");
  // With a two-second delay the picture is still under way when the sound fails, so a wrongly sent
  // stop would cut it short and the file comparison below would fail.
  serve("/p.mp4", "picture.mp4", Resource{.delay = 2s});  // still under way when the sound ends
  failing_rename = "/Clip.mp4.ondrix-mux/audio.m4a";
  auto r = start(server.url("/p.mp4"), server.url("/sh/index.m3u8")).get();
  // Reset before the first assertion, because a failed ASSERT returns at once and would leave the
  // rename failing for later tests.
  failing_rename = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::disk(std::error_code(EIO, std::system_category()).message()));
  // The job reports the error only after the picture has ended, so the file can be read here
  // without waiting.
  EXPECT_EQ(testing::read_whole_file(dir() / "Clip.mp4.ondrix-mux/video.mp4"),
            testing::read_whole_file(fx::files() / "picture.mp4"));
  EXPECT_FALSE(fs::exists(dir() / "Clip.mp4"));
}

// A stop in force while the legs are merged does not interrupt the merge, and the output
// takes its name only whole: nothing half-written stays under it or beside it.
TEST_F(SplitRun, AStopDuringTheMergeLeavesNoHalfWrittenOutput) {
  // Both legs whole from an earlier run: the job goes straight to the merge.
  leave_work(dir() / "Clip.mp4.ondrix-mux", server.url("/none.mp4"), server.url("/none.m4a"));
  fs::copy_file(fx::files() / "picture.mp4", dir() / "Clip.mp4.ondrix-mux/video.mp4");
  fs::copy_file(fx::files() / "sound.m4a", dir() / "Clip.mp4.ondrix-mux/audio.m4a");
  auto running = start(server.url("/none.mp4"), server.url("/none.m4a"));
  // The stop may arrive before the merge begins or during it, and the outcome must be the same:
  // with both legs whole the job completes instead of reporting a stop.
  running.stop();
  const fs::path out = completed(running.get());
  EXPECT_EQ(out, dir() / "Clip.mp4");
  expect_merged(out, "picture.mp4", "sound.m4a");
  EXPECT_EQ(listing(), (std::set<std::string>{"Clip.mp4"}));
  // Neither address is served, so success also shows that the legs on disk were enough.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SplitRun, LegsThatAreNotMp4FailTheMergeAndKeepTheWorkFolder) {
  // Random bytes download without trouble, so both legs reach their final names and the failure
  // comes only at the merge. The ".bin" in the addresses plays no part in the names of the legs.
  server.add("/p.bin", Resource::random(5000, 1));
  server.add("/s.bin", Resource::random(5000, 2));
  auto r = start(server.url("/p.bin"), server.url("/s.bin")).get();
  ASSERT_FALSE(r.ok());
  // Compares only the kind of error, since the text depends on what the merge makes of the random
  // bytes.
  EXPECT_EQ(r.error().kind(), Error::Kind::Mux);
  EXPECT_TRUE(fs::exists(dir() / "Clip.mp4.ondrix-mux/video.mp4"));
  EXPECT_TRUE(fs::exists(dir() / "Clip.mp4.ondrix-mux/audio.m4a"));
  EXPECT_FALSE(fs::exists(dir() / "Clip.mp4"));
}

}  // namespace
}  // namespace ondrix::split
