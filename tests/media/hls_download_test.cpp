/*
 * Tests the HLS download from its pure helpers up to complete runs against a scripted local
 * server. The helpers for names, estimates, variants and refusals are called directly with tables.
 * For the runs, a fixture owns the runtime, server, output sandbox and client; it starts the
 * download as a coroutine and keeps the handles to stop it, watch its progress and collect its
 * result. Tests then compare three things: the bytes written, the files left in the output folder
 * and the requests the server logged. The program's fsync and rename are replaced here as well, so
 * that one test can check the order of disk operations.
 */
#include "media/hls_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/files.hpp"
#include "tests/support/fd_paths.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/media/hls_fixtures.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

// While `file_ops_recording` is on, every fsync (by the path of its file) and rename (by
// its target) of this test program is recorded in order, then done: the order of what
// reaches the disk is what survives a power cut, which no test can cause.
namespace {
// Atomic because the test thread switches it while threads of the runtime may be inside fsync or
// rename.
std::atomic<bool> file_ops_recording{false};
std::mutex file_ops_mutex;
std::vector<std::string> file_ops;

void record_file_op(std::string entry) {
  std::lock_guard lock(file_ops_mutex);
  file_ops.push_back(std::move(entry));
}
}  // namespace

// Defining the C library's name in the program makes its calls land here. The work is then done by
// the raw system call, as calling fsync again would recurse without end.
extern "C" int fsync(int fd) {
  if (file_ops_recording) {
    // A descriptor has no name of its own; this link gives the path it has at this moment. A
    // segment synced before its rename is therefore recorded under its ".part" name.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. If it
    // fails, n is -1: nothing is recorded, but the sync still takes place.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0) record_file_op("fsync " + std::string(target, static_cast<std::size_t>(n)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// renameat with AT_FDCWD on both sides means the same as rename and does not come back to this
// function. The entry is written before the call, so a rename that fails is recorded too.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (file_ops_recording) record_file_op("rename " + ondrix::testing::resolved_path(to));
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace ondrix::hls_download {
namespace {

using namespace std::chrono_literals;
using media::Error;
using testing::Resource;
namespace fs = std::filesystem;
namespace fx = testing::hls;

// ---- the pure pieces ----------------------------------------------------------------

TEST(HlsNames, BaseName) {
  // An absent name means that the URL decides. A given name wins unless it is blank, in which case
  // the URL is used after all.
  struct Case {
    std::string url;
    std::optional<std::string> name;
    std::string expected;
  };
  // A known extension is dropped once and in either case: "a.ts.ts" keeps "a.ts", while "clip.mkv"
  // stays whole. Generic playlist names such as "index" or "master" give way to the folder above,
  // then to the host, and a numeric host gives "video". The query is ignored, slash included. A
  // leading dot becomes "_", so the output is not a hidden file.
  const std::vector<Case> cases{
      {"http://h/x.m3u8", "My clip.MP4", "My clip"},
      {"http://h/x.m3u8", "clip.mkv", "clip.mkv"},
      {"http://h/x.m3u8", " show.M3U8 ", "show"},
      {"http://h/x.m3u8", "a.ts.ts", "a.ts"},
      {"http://h/x.m3u8", "bad/na:me", "na_me"},
      {"http://h/fallback.m3u8", "   ", "fallback"},
      {"https://cdn.example/show/index.m3u8?token=a/b#frag", std::nullopt, "show"},
      {"https://cdn.example/master.m3u8", std::nullopt, "cdn.example"},
      {"http://127.0.0.1:8080/master.m3u8", std::nullopt, "video"},
      {"https://cdn.example/v/Prog_Index.M3U8", std::nullopt, "v"},
      {"https://cdn.example/v/chunklist", std::nullopt, "v"},
      {"https://cdn.example/a/Episode.One.m3u8", std::nullopt, "Episode.One"},
      {"https://cdn.example/a/.m3u8", std::nullopt, "_"},
      {"https://cdn.example/.config/index.m3u8", std::nullopt, "_config"},
      {"http://h/x.m3u8", ".bashrc.ts", "_bashrc"},
      {"https://cdn.example/", std::nullopt, "cdn"},  // the piece's stem
      {"", std::nullopt, "video"},
      {"index.m3u8", std::nullopt, "video"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_name(c.url, c.name), c.expected) << c.url << " " << c.name.value_or("-");
}

TEST(HlsNames, CandidatesKeepTheWorkFolderWithinTheNameLimit) {
  EXPECT_EQ(candidate_name("video", "ts", 0), "video.ts");
  EXPECT_EQ(candidate_name("video", "ts", 1), "video (1).ts");
  EXPECT_EQ(candidate_name("video", "mp4", 12), "video (12).mp4");
  // The longest stem that sanitize lets through, which leaves the least room for a number and an
  // extension.
  const std::string longest = files::sanitize(std::string(400, 'a'));
  for (std::uint32_t n : {0u, 1u, 99999u}) {
    const std::string name = candidate_name(longest, "mp4", n);
    // 255 bytes is the usual limit for one file name. The work folder is the output name plus a
    // suffix, so it is the longer of the two and the one that has to fit. The checks below show
    // that the stem is shortened, not the number or the extension.
    EXPECT_LE(name.size() + kWorkSuffix.size(), 255u) << n;
    EXPECT_TRUE(name.ends_with(".mp4"));
    if (n > 0) {
      EXPECT_TRUE(name.ends_with(" (" + std::to_string(n) + ").mp4"));
    }
  }
}

TEST(HlsProgress, Estimate) {
  EXPECT_EQ(estimate_total(100, 0, 0), std::nullopt);
  EXPECT_EQ(estimate_total(100, 0, 5'000), std::nullopt);
  // The arguments are the number of segments, how many are finished and the bytes those hold:
  // 5'000'000 / 10 is 500'000 per segment, times 100 gives 50'000'000. The division comes first
  // and drops the remainder, so 10 bytes in 3 segments average 3: four segments give 12, but three
  // give 9, less than the 10 already there. With nothing finished there is no average.
  EXPECT_EQ(estimate_total(100, 10, 5'000'000), 50'000'000u);
  EXPECT_EQ(estimate_total(3, 3, 10), std::nullopt);  // 9 would be below what is held
  EXPECT_EQ(estimate_total(4, 3, 10), 12u);
  EXPECT_EQ(estimate_total(~std::uint64_t{0}, 1, 10), std::nullopt);  // would overflow
}

MasterPlaylist master_of(std::vector<std::pair<std::uint64_t, std::optional<std::string>>> variants,
                         std::vector<std::pair<std::string, bool>> renditions) {
  MasterPlaylist m;
  int i = 0;
  for (auto& [bw, group] : variants) {
    Variant v;
    v.uri = "http://h/v" + std::to_string(i++);
    v.bandwidth = bw;
    v.audio = group;
    m.variants.push_back(v);
  }
  for (auto& [group, has_uri] : renditions) {
    AudioRendition a;
    a.group = group;
    // A rendition without a URI has its sound inside the variant itself, which is why such a group
    // does not rule its variants out.
    if (has_uri) a.uri = "http://h/a";
    m.audio.push_back(a);
  }
  return m;
}

TEST(HlsVariant, Choice) {
  struct Case {
    std::string name;
    MasterPlaylist master;
    std::optional<std::string> chosen;  // none: refused
    // Read only when chosen is empty.
    Error::Kind refusal = Error::Kind::NoVariant;
  };
  // A variant drops out when its audio group has a rendition with its own URI. Among the rest the
  // highest bandwidth wins, and the later one on a tie. In the row with 9, 1 and 8, groups "a"
  // rule out 9 and 8, so the variant at 1 is taken. An unknown group, like "z", rules nothing out.
  const std::vector<Case> cases{
      {"the last of equal bandwidths", master_of({{800000, {}}, {2000000, {}}, {2000000, {}}}, {}), "http://h/v2"},
      {"one variant", master_of({{0, {}}}, {}), "http://h/v0"},
      {"no variant", master_of({}, {}), std::nullopt, Error::Kind::NoVariant},
      {"every variant has separate sound", master_of({{1, "a"}, {2, "a"}}, {{"a", true}}), std::nullopt,
       Error::Kind::SeparateAudio},
      {"the one without a group, though lowest", master_of({{9, "a"}, {1, {}}, {8, "a"}}, {{"a", true}}),
       "http://h/v1"},
      {"a group whose renditions have no URI", master_of({{9, "a"}, {1, "b"}}, {{"a", true}, {"b", false}}),
       "http://h/v1"},
      {"a group without renditions", master_of({{1, "a"}, {9, "z"}}, {{"a", true}}), "http://h/v1"},
      {"groups without renditions at all", master_of({{1, "a"}, {9, "a"}}, {}), "http://h/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = choose_variant(c.master);
    ASSERT_EQ(r.ok(), c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ((*r)->uri, *c.chosen);
    } else {
      EXPECT_EQ(r.error().kind(), c.refusal);
    }
  }
}

TEST(HlsRefusal, InThisOrder) {
  // A default playlist is not ended and has no segments, so with encrypted set three reasons apply
  // at once. Each step takes the foremost one away and the next must show up, which pins down
  // their order.
  MediaPlaylist m;
  m.encrypted = true;
  EXPECT_EQ(refusal(m)->kind(), Error::Kind::Encrypted);  // also live and empty
  m.encrypted = false;
  EXPECT_EQ(refusal(m)->kind(), Error::Kind::Live);
  m.ended = true;
  EXPECT_EQ(refusal(m)->kind(), Error::Kind::EmptyPlaylist);
  m.segments.push_back(MediaSegment{});
  EXPECT_FALSE(refusal(m));
}

// ---- runs against the scripted server ---------------------------------------------------

class HlsRun : public ::testing::Test {
 public:
  using Outcome = Result<download::Outcome, Error>;

 protected:
  struct Running {
    // On the heap because the coroutine holds a reference to it: Running is moved about, but the
    // address of the options stays the same. It has to live until the result is in.
    std::unique_ptr<download::Options> options;
    runtime::WatchSender<bool> control;
    runtime::WatchReceiver<download::Progress> progress;
    std::future<std::optional<Outcome>> result;

    // May be called once, since it empties the future. The time limit reports a run that hangs.
    Outcome get() {
      EXPECT_EQ(result.wait_for(60s), std::future_status::ready) << "the download hangs";
      // The optional gives the spawned coroutine a result type with a default value, which Outcome
      // itself need not have.
      return std::move(*result.get());
    }
    void stop() { control.send(true); }
  };

  // The expected messages in these tests are English; TearDown puts French back for the tests that
  // follow.
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override { i18n::set_language("fr"); }

  static httpclient::Options client_options() {
    httpclient::Options o;
    o.connect_timeout = 5s;
    // Longer than the 10 s in which a stopped run must end, so this timeout cannot pass for a
    // successful stop.
    o.idle_read_timeout = 30s;
    return o;
  }

  static download::Options connections(std::uint64_t n, std::uint32_t retries = 5) {
    download::Options o;
    o.connections = n;
    o.retries = retries;
    return o;
  }

  Running start(std::string url, const download::Options& given = connections(4),
                std::optional<std::string> name = std::nullopt) {
    auto options = std::make_unique<download::Options>(given);
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto [ptx, prx] = runtime::watch_channel<download::Progress>(download::Progress{});
    // The lambda captures nothing, because its closure is gone before the coroutine has finished.
    // What the run needs comes in as parameters, which live in the coroutine's frame; only the
    // options come by reference.
    auto fut = asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<httpclient::Client> c, std::string u, fs::path d, std::optional<std::string> n,
           const download::Options& o, download::Control control,
           download::ProgressSender progress) -> asio::awaitable<std::optional<Outcome>> {
          co_return co_await download(std::move(c), std::move(u), std::move(d), std::move(n), o, std::move(control),
                                      std::move(progress));
        }(client, std::move(url), dir(), std::move(name), *options, std::move(crx), std::move(ptx)),
        asio::use_future);
    return Running{std::move(options), std::move(ctx), std::move(prx), std::move(fut)};
  }

  Outcome fetch(std::string url, const download::Options& options = connections(4),
                std::optional<std::string> name = std::nullopt) {
    // The temporary Running, and with it the options, lives until get() has returned, so the run
    // does not lose them.
    return start(std::move(url), options, std::move(name)).get();
  }

  fs::path dir() const { return box / "out"; }

  // Runs one coroutine on the fixture's runtime and blocks the calling test until it is done. The
  // optional plays the same part as in start().
  template <class T>
  T block(asio::awaitable<T> work) {
    auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
    return std::move(*asio::co_spawn(rt.executor(), wrapped(std::move(work)), asio::use_future).get());
  }

  // Files directly in the output folder and in its work folders.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    std::error_code ec;
    // A missing output folder counts as empty, so a run that was refused before creating anything
    // can be checked in the same way.
    if (!fs::exists(dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
      out.insert(fs::relative(e.path(), dir()).generic_string());
    }
    return out;
  }

  // Members are destroyed in reverse order. The client comes last because it uses this runtime's
  // executor and must go while the runtime still exists.
  runtime::Runtime rt{4, 2};
  testing::TestServer server;
  testing::Sandbox box{"ondrix-hls"};
  std::shared_ptr<httpclient::Client> client = std::make_shared<httpclient::Client>(rt.executor(), client_options());
};

// Uses ADD_FAILURE because the ASSERT macros cannot be used in a function that returns a value. On
// failure the test goes on with an empty path, which then also fails the comparisons that follow.
fs::path completed_path(const HlsRun::Outcome& r) {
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

TEST_F(HlsRun, MpegTsSegmentsAreJoinedInOrder) {
  const fs::path src = fx::fixtures() / "ts";
  fx::serve_folder(server, src, "/ts");
  auto running = start(server.url("/ts/index.m3u8"));
  auto r = running.get();
  const fs::path out = completed_path(r);
  // "index" is too generic for a name, so the folder "ts" gives the stem; the extension follows
  // from the kind of segments.
  EXPECT_EQ(out, dir() / "ts.ts");
  const auto media = fx::read_media(src, "index.m3u8", server.url("/ts/index.m3u8"));
  ASSERT_EQ(media.segments.size(), 3u);
  EXPECT_EQ(testing::read_whole_file(out), fx::expected_output(media, src));
  EXPECT_EQ(listing(), (std::set<std::string>{"ts.ts"}));  // work folder gone
  for (const auto& s : {"/ts/seg0.ts", "/ts/seg1.ts", "/ts/seg2.ts"}) {
    EXPECT_EQ(server.range_log(s), (std::vector<std::string>{""})) << s;  // whole, once, no Range
  }
  // Read after the run has ended: the receiver still holds the last state that was published.
  const auto p = running.progress.get();
  EXPECT_EQ(p.parts, (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(p.file_name, "ts.ts");
  EXPECT_TRUE(p.resumable);
  EXPECT_EQ(p.total, fs::file_size(out));
}

TEST_F(HlsRun, FragmentedMp4WithInitSectionIsReadableByFfprobe) {
  const fs::path src = fx::fixtures() / "fmp4";
  fx::serve_folder(server, src, "/f");
  // The given extension is dropped and chosen again from the stream: an init section means MP4, so
  // "clip.MP4" becomes "clip.mp4".
  const fs::path out = completed_path(fetch(server.url("/f/index.m3u8"), connections(2), "clip.MP4"));
  EXPECT_EQ(out, dir() / "clip.mp4");
  const auto media = fx::read_media(src, "index.m3u8", server.url("/f/index.m3u8"));
  ASSERT_TRUE(media.init);
  EXPECT_EQ(testing::read_whole_file(out), fx::expected_output(media, src));
  // The init section belongs to the whole stream, so one request is enough even with two
  // connections.
  EXPECT_EQ(server.request_count("/f/init.mp4"), 1u);
  // An outside tool must accept the file as well: equal bytes alone would not show that the parts
  // make a readable MP4. The test needs ffprobe to be installed.
  EXPECT_EQ(fx::run_tool({"ffprobe", "-v", "error", "-show_streams", out.string()}, box / "ffprobe.log"), 0)
      << testing::read_whole_file(box / "ffprobe.log");
  EXPECT_NE(testing::read_whole_file(box / "ffprobe.log").find("codec_name=h264"), std::string::npos);
}

TEST_F(HlsRun, SingleFileByteRangesAreAskedExactly) {
  const fs::path src = fx::fixtures() / "single";
  fx::serve_folder(server, src, "/s");
  // With one connection the segments are asked in playlist order, which lets the range log be
  // compared as a sequence.
  const fs::path out = completed_path(fetch(server.url("/s/index.m3u8"), connections(1)));
  const auto media = fx::read_media(src, "index.m3u8", server.url("/s/index.m3u8"));
  // Makes sure that the fixture really uses byte ranges; otherwise the comparison of the ranges
  // would prove nothing.
  ASSERT_TRUE(media.segments.at(1).range);
  EXPECT_EQ(testing::read_whole_file(out), fx::expected_output(media, src));
  EXPECT_EQ(server.range_log("/s/index.ts"), fx::expected_ranges(media));
}

// A server without range support answers every ranged request with the whole file:
// each segment still keeps only its own range.
TEST_F(HlsRun, ByteRangesFromAServerWithoutRangeSupport) {
  const fs::path src = fx::fixtures() / "single";
  Resource no_ranges;
  no_ranges.ranges = false;
  fx::serve_folder(server, src, "/s", no_ranges);
  const fs::path out = completed_path(fetch(server.url("/s/index.m3u8"), connections(3)));
  const auto media = fx::read_media(src, "index.m3u8", server.url("/s/index.m3u8"));
  EXPECT_EQ(testing::read_whole_file(out), fx::expected_output(media, src));
  // One request per segment, although each answer already contained the whole file.
  EXPECT_EQ(server.request_count("/s/index.ts"), media.segments.size());

  // A whole answer shorter than the range is a short read, retried, then the error.
  server.add("/short.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-BYTERANGE:100@50\nall.bin\n#EXT-X-ENDLIST\n"});
  // The range 100@50 covers bytes 50 to 149, but the body ends after 120, so only 70 of the 100
  // bytes exist. With one retry that makes two requests before the error.
  server.add("/all.bin", Resource{.body = std::string(120, 'x'), .ranges = false});
  auto r = fetch(server.url("/short.m3u8"), connections(1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::engine(engine::Error::short_read()));
  EXPECT_EQ(server.request_count("/all.bin"), 2u);
}

TEST_F(HlsRun, MasterVariantChoiceAndSeparateSound) {
  const fs::path root = fx::fixtures();
  // Served from the root, so the relative paths in the masters below and the absolute ones in the
  // checks reach the same files.
  fx::serve_folder(server, root, "");
  // Equal bandwidths: the last wins (here the fMP4 stream).
  server.add("/m1.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nts/index.m3u8\n"
                                          "#EXT-X-STREAM-INF:BANDWIDTH=2000000\nsingle/index.m3u8\n"
                                          "#EXT-X-STREAM-INF:BANDWIDTH=2000000\nfmp4/index.m3u8\n"});
  const fs::path out = completed_path(fetch(server.url("/m1.m3u8")));
  // The name comes from the address that was asked for, the master, and not from the variant
  // chosen in it.
  EXPECT_EQ(out, dir() / "m1.mp4");
  EXPECT_EQ(testing::read_whole_file(out),
            fx::expected_output(fx::read_media(root / "fmp4", "index.m3u8", server.url("/fmp4/index.m3u8")),
                                root / "fmp4"));
  // The choice is made from the master alone; the playlist of a losing variant is not even
  // fetched.
  EXPECT_EQ(server.request_count("/ts/index.m3u8"), 0u);

  // ffmpeg's master with its sound in a rendition of its own: refused, nothing written.
  auto separate = fetch(server.url("/multi/master.m3u8"));
  ASSERT_FALSE(separate.ok());
  EXPECT_EQ(separate.error().kind(), Error::Kind::SeparateAudio);

  // The one variant without a separate sound is taken, though its bandwidth is lowest.
  std::string master = testing::read_whole_file(root / "multi/master.m3u8");
  // The added variant names no audio group. Its "../ts/" resolves against "/multi/", which leads
  // to "/ts/index.m3u8".
  master += "#EXT-X-STREAM-INF:BANDWIDTH=1\n../ts/index.m3u8\n";
  server.add("/multi/mixed.m3u8", Resource{.body = master});
  const fs::path mixed = completed_path(fetch(server.url("/multi/mixed.m3u8")));
  EXPECT_EQ(mixed.filename(), "mixed.ts");
  EXPECT_EQ(testing::read_whole_file(mixed),
            fx::expected_output(fx::read_media(root / "ts", "index.m3u8", server.url("/ts/index.m3u8")), root / "ts"));
  EXPECT_EQ(server.request_count("/multi/v0.m3u8"), 0u);
}

TEST_F(HlsRun, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string body;  // empty: no resource (404)
    std::string text;
  };
  const std::string seg = "#EXTINF:1,\nseg.ts\n";
  const std::vector<Case> cases{
      {"encrypted", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n" + seg + "#EXT-X-ENDLIST\n",
       "encrypted stream (copy protection): not supported"},
      {"live", "#EXTM3U\n" + seg, "live broadcast: not supported yet"},
      {"empty", "#EXTM3U\n#EXT-X-ENDLIST\n",
       "the server returned an empty playlist (address expired or reserved for the site's player)"},
      {"encrypted and live", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES\n" + seg,
       "encrypted stream (copy protection): not supported"},
      {"nested master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nnested-master.m3u8\n",
       "the chosen quality points to another list of qualities: stream not supported"},
      {"no variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "no downloadable quality in this stream"},
      {"not hls", "<html>hello</html>", "this is not an HLS playlist"},
      {"bad address", "#EXTM3U\nhttp://[::1/x.ts\n#EXT-X-ENDLIST\n", "invalid address in the playlist: http://[::1/x.ts"},
      {"missing", "", "the server responded 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index makes the path, which works because c refers to the element inside the
    // vector. Separate paths keep one row's body from answering for another.
    const std::string path = "/" + std::to_string(&c - cases.data()) + ".m3u8";
    // An empty body is not registered, which is how the "missing" row gets its 404.
    if (!c.body.empty()) server.add(path, Resource{.body = c.body});
    server.add("/nested-master.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nx.m3u8\n"});
    auto r = fetch(server.url(path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(listing().empty());
  }
  // Counted over the rows together: a refusal comes before the first segment is asked for.
  EXPECT_EQ(server.request_count("/seg.ts"), 0u);
}

TEST_F(HlsRun, PlaylistsLargerThan32MiBAreRefused) {
  // The 8 bytes of the header and 32 MiB + 1 of filler come to 33'554'441, just over the limit of
  // 33'554'432. The filler is one long comment line, so nothing but the size is wrong.
  const std::string big = "#EXTM3U\n" + std::string((32u << 20) + 1, '#');
  server.add("/big.m3u8", Resource{.body = big});
  // A chunked answer announces no length, so here the limit can only be noticed by counting the
  // bytes as they arrive.
  server.add("/big-chunked.m3u8", Resource{.body = big, .length = testing::BodyLength::chunked});
  for (const auto* path : {"/big.m3u8", "/big-chunked.m3u8"}) {
    auto r = fetch(server.url(path));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), Error::network("playlist larger than 32 MiB")) << path;
    EXPECT_TRUE(listing().empty());
  }
  auto inspected = block(inspect(client, server.url("/big.m3u8"), {}));
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().text(), "network: playlist larger than 32 MiB");
}

// A playlist that cannot be fetched says why in the user's language: through a proxy that
// refuses, the proxy is named, and none of the HTTP library's English is shown.
TEST_F(HlsRun, AFailedFetchThroughAProxyNamesTheProxy) {
  server.add("/p.m3u8", Resource{.body = "#EXTM3U\n#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n"});
  // Nobody listens on this port, so the connection is refused at once and not left to time out.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  httpclient::Options via = client_options();
  // The lambda keeps its own copy of the address because the client goes on calling it after the
  // options have been built.
  via.proxy_for = [closed](std::string_view) { return "http://" + closed; };
  // Replaces the fixture's client; start() and inspect() below pick up the new one.
  client = std::make_shared<httpclient::Client>(rt.executor(), via);
  auto r = fetch(server.url("/p.m3u8"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "network: the proxy " + closed + " refused the connection");
  auto inspected = block(inspect(client, server.url("/p.m3u8"), {}));
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().text(), "network: the proxy " + closed + " refused the connection");
  // The server itself is reachable, so a zero shows that the client did not go around the proxy.
  EXPECT_EQ(server.request_count("/p.m3u8"), 0u);
}

// Within its byte limit a playlist may still hold more addresses than any stream: the
// inspection refuses it with the limit (the download reads playlists the same way).
TEST_F(HlsRun, PlaylistsWithMoreAddressesThanTheLimitAreRefused) {
  std::string text = "#EXTM3U\n";
  // The "<=" adds one address more than the limit: 200001 lines of 2 bytes, about 400 KB and far
  // below the size limit, so the count alone causes the refusal.
  for (std::uint64_t i = 0; i <= kMaxPlaylistEntries; ++i) text += "a\n";
  text += "#EXT-X-ENDLIST\n";
  server.add("/long.m3u8", Resource{.body = text});
  auto inspected = block(inspect(client, server.url("/long.m3u8"), {}));
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error(), Error::playlist(PlaylistError::too_long(kMaxPlaylistEntries)));
  EXPECT_EQ(inspected.error().text(), "playlist too long: more than 200000 addresses");
}

// The names are relative, so the segments are looked for beside the playlist. For n = 2 they are
// "s0.ts" and "s1.ts".
std::string synthetic_playlist(std::size_t n, std::string_view prefix = "s") {
  std::string out = "#EXTM3U\n";
  for (std::size_t i = 0; i < n; ++i) out += "#EXTINF:1,\n" + std::string(prefix) + std::to_string(i) + ".ts\n";
  return out + "#EXT-X-ENDLIST\n";
}

// Both length and content depend on the index: segment 0 has 1000 bytes, segment 3 has 1030.
// Segments swapped, repeated or left out therefore change the joined output.
std::string synthetic_body(std::size_t i) { return testing::random_bytes(1000 + i * 10, static_cast<std::uint32_t>(i + 1)); }

void serve_synthetic(testing::TestServer& server, std::size_t n, Resource base = {}) {
  for (std::size_t i = 0; i < n; ++i) {
    // The base supplies the behaviour, such as a delay, and only its body is replaced. Tests that
    // need one bad segment add that path again afterwards, which takes the place of this entry.
    Resource r = base;
    r.body = synthetic_body(i);
    server.add("/s" + std::to_string(i) + ".ts", r);
  }
}

std::string synthetic_output(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += synthetic_body(i);
  return out;
}

// Two streams under one name: B never takes up A's work folder, whether A still runs
// (its folder is in use) or was stopped (its folder records another source); each output
// holds its own stream's bytes, and A later resumes from what it had.
TEST_F(HlsRun, AnotherStreamUnderTheSameNameNeverTakesUpTheWorkFolder) {
  constexpr std::size_t kSegments = 4;
  const auto body = [](char stream, std::size_t i) {
    // Segments of the two streams have equal lengths and differ only in content, so a check of
    // lengths could not notice a mix-up; only comparing the bytes can.
    return testing::random_bytes(1000 + i * 10, static_cast<std::uint32_t>((stream == 'a' ? 100 : 200) + i));
  };
  const auto output_of = [&](char stream) {
    std::string out;
    for (std::size_t i = 0; i < kSegments; ++i) out += body(stream, i);
    return out;
  };
  for (const char stream : {'a', 'b'}) {
    const std::string base = std::string("/") + stream + "/";
    server.add(base + "index.m3u8", Resource{.body = synthetic_playlist(kSegments, std::string(1, stream))});
    for (std::size_t i = 0; i < kSegments; ++i)
      server.add(base + stream + std::to_string(i) + ".ts", Resource{.body = body(stream, i)});
  }
  // The answer for this segment does not begin. With a single connection A finishes segments 0 and
  // 1, then waits here and keeps its folder in use for as long as the test needs.
  server.add("/a/a2.ts", Resource{.body = body('a', 2), .stall_head = true});
  auto a = start(server.url("/a/index.m3u8"), connections(1), "same");
  ASSERT_TRUE(testing::wait_until([&] { return a.progress.get().parts.first == 2; }));

  // At once: A's folder is in use.
  const fs::path at_once = completed_path(fetch(server.url("/b/index.m3u8"), connections(2), "same"));
  EXPECT_EQ(at_once, dir() / "same (1).ts");
  EXPECT_TRUE(testing::read_whole_file(at_once) == output_of('b')) << "another stream's segments";
  EXPECT_TRUE(fs::is_directory(dir() / "same.ts.ondrix-hls")) << "the running download's folder went";

  // One after the other: A stopped, its folder is A's.
  a.stop();
  auto stopped = a.get();
  ASSERT_TRUE(stopped.ok() && std::holds_alternative<download::Stopped>(*stopped));
  const fs::path after = completed_path(fetch(server.url("/b/index.m3u8"), connections(2), "same"));
  // "same" is still held by A's folder and "same (1).ts" is B's first output, so the next free
  // number is 2.
  EXPECT_EQ(after, dir() / "same (2).ts");
  EXPECT_TRUE(testing::read_whole_file(after) == output_of('b')) << "another stream's segments";

  // Replaces the stalled segment, so that A can finish this time.
  server.add("/a/a2.ts", Resource{.body = body('a', 2)});
  const fs::path resumed = completed_path(fetch(server.url("/a/index.m3u8"), connections(2), "same"));
  EXPECT_EQ(resumed, dir() / "same.ts");
  EXPECT_TRUE(testing::read_whole_file(resumed) == output_of('a'));
  // The log was not cleared since the start of the test. A count of 1 therefore means that the
  // first run's copy was used again.
  EXPECT_EQ(server.request_count("/a/a0.ts"), 1u);
  EXPECT_EQ(server.request_count("/a/a1.ts"), 1u);
  EXPECT_EQ(listing(), (std::set<std::string>{"same.ts", "same (1).ts", "same (2).ts"}));
}

TEST_F(HlsRun, AFailingSegmentIsRetriedWithGrowingPauses) {
  server.add("/p.m3u8", Resource{.body = synthetic_playlist(3)});
  serve_synthetic(server, 3);
  // The first two requests get a 503 and the third the body, so three tries are expected in the
  // log.
  server.add("/s1.ts", Resource{.body = synthetic_body(1), .fail_first = 2, .fail_status = 503});
  const fs::path out = completed_path(fetch(server.url("/p.m3u8"), connections(2)));
  EXPECT_EQ(testing::read_whole_file(out), synthetic_output(3));
  const auto log = server.requests("/s1.ts");
  ASSERT_EQ(log.size(), 3u);
  // Lower bounds only: transfer and scheduling come on top of the pauses of 1 s and 2 s.
  EXPECT_GE(log[1].arrived - log[0].arrived, 1s);
  EXPECT_GE(log[2].arrived - log[1].arrived, 2s);
}

// The pauses between the tries of one segment are 1, 2, 4, 8 and 16 s of the run's
// clock; the sixth failure fails the run.
TEST_F(HlsRun, TheBackOffStepsWaitOnTheRunsClock) {
  server.add("/b.m3u8", Resource{.body = synthetic_playlist(1)});
  server.add("/s0.ts", Resource{.body = "x", .fail_first = 1000, .fail_status = 503});
  auto clock = std::make_shared<testing::ManualClock>();
  download::Options options = connections(1);
  options.clock = clock;
  auto running = start(server.url("/b.m3u8"), options);
  const auto ended = [&] { return running.result.wait_for(0s) == std::future_status::ready; };
  // The run's tick always sleeps on the clock; a second sleeper is the worker's back-off.
  while (!ended()) {
    // The end of the run is part of the condition because no pause follows the last failure: a
    // second sleeper would then not appear and the wait would time out.
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() >= 2 || ended(); }))
        << "the back-off does not wait on the clock";
    clock->advance();
  }
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::status(503));
  // The first try and the five retries that connections() allows by default.
  EXPECT_EQ(server.request_count("/s0.ts"), 6u);
  std::vector<download::Clock::Duration> pauses;
  // The clock keeps the length of each sleep it was asked for. The ticks are told apart by their
  // 250 ms, so a pause of that same length would be lost here.
  for (const auto d : clock->asked()) {
    if (d != 250ms) pauses.push_back(d);  // the ticks
  }
  EXPECT_EQ(pauses, (std::vector<download::Clock::Duration>{1s, 2s, 4s, 8s, 16s}));
}

// A segment answered "503, Retry-After: 7" waits what the server asked before its retry.
TEST_F(HlsRun, ASegmentRetryWaitsWhatTheServerAskedFor) {
  server.add("/r.m3u8", Resource{.body = synthetic_playlist(1)});
  // Shared with the handler, which keeps its own reference, and atomic because the server may call
  // it from another thread.
  auto count = std::make_shared<std::atomic<int>>(0);
  Resource segment;
  segment.handler = [count](const testing::Request&) {
    if (++*count == 1)
      return testing::RawReply{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n"};
    const std::string body = synthetic_body(0);
    return testing::RawReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  };
  server.add("/s0.ts", segment);
  auto clock = std::make_shared<testing::ManualClock>();
  download::Options options = connections(1);
  options.clock = clock;
  auto running = start(server.url("/r.m3u8"), options);
  const auto ended = [&] { return running.result.wait_for(0s) == std::future_status::ready; };
  while (!ended()) {
    // Same scheme as in the test before: the tick is one sleeper, the pause before the retry the
    // second, and the end of the run also has to release the wait.
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() >= 2 || ended(); }));
    clock->advance();
  }
  const fs::path out = completed_path(running.get());
  EXPECT_EQ(testing::read_whole_file(out), synthetic_output(1));
  std::vector<download::Clock::Duration> pauses;
  for (const auto d : clock->asked()) {
    if (d != 250ms) pauses.push_back(d);  // the ticks
  }
  // The server's 7 s takes the place of the first step of 1 s; it is not added to it.
  EXPECT_EQ(pauses, (std::vector<download::Clock::Duration>{7s}));
}

TEST_F(HlsRun, ASegmentFailingPastItsRetriesFailsTheRunAndKeepsTheOthers) {
  server.add("/video.m3u8", Resource{.body = synthetic_playlist(4)});
  serve_synthetic(server, 4);
  // Fails for far more tries than a run makes, so the segment is out of reach for the whole test.
  server.add("/s2.ts", Resource{.body = "x", .fail_first = 1000, .fail_status = 500});
  auto r = fetch(server.url("/video.m3u8"), connections(2, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::status(500));
  EXPECT_EQ(server.request_count("/s2.ts"), 2u);  // one try and one retry
  // While one worker pauses before its retry of segment 2, the other has a second to fetch segment
  // 3, so 0, 1 and 3 are there at the end. Of segment 2 not even a ".part" remains.
  EXPECT_EQ(listing(), (std::set<std::string>{
                           "video.ts.ondrix-hls", "video.ts.ondrix-hls/000000.seg",
                           "video.ts.ondrix-hls/000001.seg", "video.ts.ondrix-hls/000003.seg",
                           "video.ts.ondrix-hls/lengths", "video.ts.ondrix-hls/source"}));
  EXPECT_EQ(testing::read_whole_file(dir() / "video.ts.ondrix-hls/000003.seg"), synthetic_body(3));
}

TEST_F(HlsRun, AnInitSectionFailingFailsTheRunWithoutAssembly) {
  // The first 8 characters are "#EXTM3U" and its line break. They are cut off because the header
  // is already written in front of the map line.
  server.add("/i.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n" + synthetic_playlist(2).substr(8)});
  serve_synthetic(server, 2);
  server.add("/init.mp4", Resource{.body = "i", .status = 403});
  auto r = fetch(server.url("/i.m3u8"), connections(4, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::status(403));
  // The run ends at once: segments under way then are dropped, finished ones are kept.
  const std::set<std::string> kept = listing();
  EXPECT_TRUE(kept.contains("i.mp4.ondrix-hls/lengths"));
  for (const auto& f : kept) {
    EXPECT_TRUE(f == "i.mp4.ondrix-hls" || f == "i.mp4.ondrix-hls/lengths" || f == "i.mp4.ondrix-hls/source" ||
                f == "i.mp4.ondrix-hls/000000.seg" || f == "i.mp4.ondrix-hls/000001.seg")
        << f;
  }
  // Every segment whole once the server answers for the section: nothing is assembled
  // without it, and then only the section is missing.
  server.add("/init.mp4", Resource{.body = "i"});
  server.clear_log();
  const fs::path out = completed_path(fetch(server.url("/i.m3u8"), connections(4, 0)));
  EXPECT_EQ(testing::read_whole_file(out), "i" + synthetic_output(2));
}

// A leftover "init.seg" without its record is fetched again, and only that fetch makes it
// part of the output: when the fetch fails or is stopped, nothing is assembled.
TEST_F(HlsRun, AnInitSectionWithoutItsRecordIsNeverAssembled) {
  struct Case {
    std::string name;
    Resource init;
    bool stop;
  };
  // Both ways of not getting the section are tried: an error that ends the run, and a stop while
  // the answer is still awaited.
  for (const Case& c : {Case{"failed", Resource{.status = 403}, false}, Case{"stopped", Resource{.stall_head = true}, true}}) {
    SCOPED_TRACE(c.name);
    const std::string list = "/" + c.name + ".m3u8";
    const std::string init = "/" + c.name + "-init.mp4";
    // Without its leading slash the address is relative and resolves beside the playlist.
    server.add(list, Resource{.body = "#EXTM3U\n#EXT-X-MAP:URI=\"" + init.substr(1) + "\"\n" +
                                      synthetic_playlist(1).substr(8)});
    serve_synthetic(server, 1);
    server.add(init, c.init);
    const std::string work = "out/" + c.name + ".mp4.ondrix-hls/";
    // The folder is laid out as an earlier run could have left it: the segment has its line in
    // "lengths", init.seg has none. There is no "source" file either, and the folder is taken up
    // all the same, as the zero requests for "/s0.ts" show.
    box.write_file(work + "init.seg", "damaged");
    box.write_file(work + "000000.seg", synthetic_body(0));
    box.write_file(work + "lengths", "000000.seg " + std::to_string(synthetic_body(0).size()) + "\n");
    auto running = start(server.url(list), connections(1, 0));
    if (c.stop) {
      // The stop must come after the request for the section; an earlier one could end the run
      // before it got that far.
      ASSERT_TRUE(testing::wait_until([&] { return server.request_count(init) >= 1; }));
      running.stop();
    }
    auto r = running.get();
    if (c.stop) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(std::holds_alternative<download::Stopped>(*r));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Error::status(403));
    }
    EXPECT_FALSE(fs::exists(dir() / (c.name + ".mp4")));
    EXPECT_EQ(server.request_count("/s0.ts"), 0u);
  }
  // Once the section comes whole, the output holds it and not the leftover.
  server.add("/failed-init.mp4", Resource{.body = "i"});
  // The folder of the "failed" case is still there, so this run continues it and needs only the
  // section.
  const fs::path out = completed_path(fetch(server.url("/failed.m3u8"), connections(1, 0)));
  EXPECT_EQ(testing::read_whole_file(out), "i" + synthetic_body(0));
}

// Each segment's bytes are on disk before it takes its name; its "lengths" line is not
// synced (a record a power cut takes only costs a fetch).
TEST_F(HlsRun, ASegmentIsSyncedBeforeItsNameAndItsRecordIsNot) {
  server.add("/l.m3u8", Resource{.body = synthetic_playlist(2)});
  serve_synthetic(server, 2);
  {
    // Locked in a block of its own: fsync and rename take the same mutex while recording, and
    // would block the run if the test held it throughout.
    std::lock_guard lock(file_ops_mutex);
    file_ops.clear();
  }
  file_ops_recording = true;
  const fs::path out = completed_path(fetch(server.url("/l.m3u8"), connections(1)));
  file_ops_recording = false;
  EXPECT_EQ(testing::read_whole_file(out), synthetic_output(2));
  constexpr std::string_view kWork = "l.ts.ondrix-hls/";
  std::vector<std::string> in_work;
  std::lock_guard lock(file_ops_mutex);
  for (const auto& op : file_ops) {
    const auto at = op.find(kWork);
    // Keeps the operation and the name inside the work folder: "fsync
    // /tmp/x/l.ts.ondrix-hls/000000.part" becomes "fsync 000000.part". Operations elsewhere, such
    // as those on the output itself, are left out.
    if (at != std::string::npos) in_work.push_back(op.substr(0, op.find(' ') + 1) + op.substr(at + kWork.size()));
  }
  // One connection makes the order fixed. An exact list also proves what is absent: there is no
  // sync of "lengths".
  EXPECT_EQ(in_work, (std::vector<std::string>{"fsync 000000.part", "rename 000000.seg", "fsync 000001.part",
                                               "rename 000001.seg"}));
}

// With every answer delayed, requests that arrive within one delay of each other were in
// flight together.
std::size_t most_in_flight(const std::vector<testing::Request>& log, std::chrono::milliseconds delay) {
  std::size_t most = 0;
  for (const auto& a : log) {
    // Counts the arrivals from this request up to one delay later, itself included. Trying each
    // request as the start of the window finds the fullest one; an empty log gives 0.
    const auto together = std::count_if(log.begin(), log.end(), [&](const testing::Request& b) {
      return b.arrived >= a.arrived && b.arrived < a.arrived + delay;
    });
    most = std::max(most, static_cast<std::size_t>(together));
  }
  return most;
}

TEST_F(HlsRun, TransfersAtOnceFollowTheConnectionCount) {
  constexpr auto kDelay = 250ms;
  struct Case {
    std::uint64_t connections;
    std::size_t segments;
    std::size_t expected;
  };
  // The requested number is held between 1 and 16: 0 becomes 1, 3 stays and 32 becomes 16. Each
  // row has more segments than transfers, otherwise the limit could not be reached.
  for (const Case c : {Case{0, 3, 1}, Case{3, 9, 3}, Case{32, 34, 16}}) {
    SCOPED_TRACE(c.connections);
    server.clear_log();
    const std::string name = "/c" + std::to_string(c.connections) + ".m3u8";
    server.add(name, Resource{.body = synthetic_playlist(c.segments)});
    serve_synthetic(server, c.segments, Resource{.delay = kDelay});
    const fs::path out = completed_path(fetch(server.url(name), connections(c.connections)));
    EXPECT_EQ(testing::read_whole_file(out), synthetic_output(c.segments));
    auto log = server.requests();
    // The playlist is asked alone and first, before there is any segment to fetch, and must not
    // count as a transfer.
    log.erase(log.begin());  // the playlist
    ASSERT_EQ(log.size(), c.segments);
    EXPECT_EQ(most_in_flight(log, kDelay), c.expected);
  }
}

// Relative addresses resolve against the address asked for, not a redirect's target.
TEST_F(HlsRun, RelativeAddressesResolveAgainstTheAskedAddress) {
  server.add("/asked/list.m3u8", Resource{.redirect_status = 302, .location = "/moved/list.m3u8"});
  server.add("/moved/list.m3u8", Resource{.body = synthetic_playlist(1)});
  // The same relative name exists beside both addresses with different bodies, so the output tells
  // which base was used.
  server.add("/asked/s0.ts", Resource{.body = "right"});
  server.add("/moved/s0.ts", Resource{.body = "wrong"});
  const fs::path out = completed_path(fetch(server.url("/asked/list.m3u8")));
  EXPECT_EQ(testing::read_whole_file(out), "right");
  EXPECT_EQ(out.filename(), "list.ts");

  auto summary = block(inspect(client, server.url("/asked/list.m3u8"), {}));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(json::dump_compact(to_value(*summary)),
            R"({"kind":"media","duration":1.0,"segments":1,"encrypted":false,"live":false})");
}

// The credentials given with the playlist's address go only to hosts of its site, the
// variant playlist's and the segments' alike; other headers go everywhere.
TEST_F(HlsRun, CredentialsGoOnlyToHostsOfThePlaylistsSite) {
  const auto on = [&](const char* host, const char* path) {
    return server.url_for_host(host, path);
  };
  // Three hosts lead to the one test server: "a.localhost" has the master, "cdn.a.localhost"
  // belongs to the same site and "b.localhost" is a different one.
  server.add("/master.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" +
                                              on("b.localhost", "/v/list.m3u8") + "\n"});
  server.add("/v/list.m3u8",
             Resource{.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                              "#EXTINF:1,\n" +
                              on("cdn.a.localhost", "/s0.ts") +
                              "\n"
                              "#EXTINF:1,\n" +
                              on("b.localhost", "/s1.ts") +
                              "\n"
                              "#EXTINF:1,\ns2.ts\n"  // on b.localhost, beside the list
                              "#EXT-X-ENDLIST\n"});
  server.add("/s0.ts", Resource{.body = "zero "});
  server.add("/s1.ts", Resource{.body = "one "});
  server.add("/v/s2.ts", Resource{.body = "two"});
  download::Options options = connections(2);
  // The first three headers are credentials and are held back from other sites; Referer is there
  // to show that an ordinary header still goes to them.
  options.headers = {{"Cookie", "session=secret"},
                     {"Authorization", "Bearer secret"},
                     {"Proxy-Authorization", "Basic c2VjcmV0"},
                     {"Referer", "http://a.localhost/page"}};
  const fs::path out = completed_path(fetch(on("a.localhost", "/master.m3u8"), options));
  EXPECT_EQ(testing::read_whole_file(out), "zero one two");

  const struct {
    const char* path;
    const char* host;
    bool credentials;
  } expected[] = {{"/master.m3u8", "a.localhost", true},
                  {"/v/list.m3u8", "b.localhost", false},
                  {"/s0.ts", "cdn.a.localhost", true},
                  {"/s1.ts", "b.localhost", false},
                  {"/v/s2.ts", "b.localhost", false}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    const auto requests = server.requests(e.path);
    ASSERT_EQ(requests.size(), 1u);
    // The Host header also carries the port, so only its beginning is compared.
    EXPECT_TRUE(requests[0].header("Host").value_or("").starts_with(e.host));
    EXPECT_EQ(requests[0].header("Referer"), "http://a.localhost/page");
    for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"})
      EXPECT_EQ(requests[0].header(name).has_value(), e.credentials) << name;
  }
}

TEST_F(HlsRun, StopMidRunThenResumeFetchesOnlyTheMissing) {
  constexpr std::size_t kSegments = 12;
  server.add("/r.m3u8", Resource{.body = synthetic_playlist(kSegments)});
  // The delay leaves time to stop halfway: 12 segments over 2 connections take six rounds of 300
  // ms, about 1.8 s, and three are finished after two rounds.
  serve_synthetic(server, kSegments, Resource{.delay = 300ms});
  auto running = start(server.url("/r.m3u8"), connections(2));
  ASSERT_TRUE(testing::wait_until([&] { return running.progress.get().parts.first >= 3; }, 20s));
  running.stop();
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(std::holds_alternative<download::Stopped>(*r));
  // A stopped run reports where its output would have been, although no file exists there yet.
  EXPECT_EQ(std::get<download::Stopped>(*r).path, dir() / "r.ts");
  std::set<std::string> kept;
  for (const auto& f : listing()) {
    EXPECT_FALSE(f.ends_with(".part")) << f;
    if (f.ends_with(".seg")) kept.insert(f);
  }
  EXPECT_GE(kept.size(), 3u);
  // If everything had been fetched before the stop, the resume below would have nothing left to
  // prove.
  EXPECT_LT(kept.size(), kSegments);
  EXPECT_FALSE(fs::exists(dir() / "r.ts"));

  // From here on the log holds only the requests of the resumed run.
  server.clear_log();
  const fs::path out = completed_path(fetch(server.url("/r.m3u8"), connections(4)));
  EXPECT_EQ(out, dir() / "r.ts");
  EXPECT_EQ(testing::read_whole_file(out), synthetic_output(kSegments));
  for (std::size_t i = 0; i < kSegments; ++i) {
    char seg[32];
    // The name is built as it stands in the listing, with the index padded to six digits: segment
    // 7 is "r.ts.ondrix-hls/000007.seg".
    std::snprintf(seg, sizeof seg, "r.ts.ondrix-hls/%06zu.seg", i);
    EXPECT_EQ(server.request_count("/s" + std::to_string(i) + ".ts"), kept.count(seg) ? 0u : 1u) << i;
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"r.ts"}));
}

// A stop ends the run at once wherever it waits; without the race each of these would
// wait for the server, the limiter or the back-off far longer than the test allows.
TEST_F(HlsRun, AStopEndsTheRunAtOnceInEveryState) {
  // The five playlists cover the places where a run can wait: for the playlist's head, for the
  // rest of its body, for a segment's head, on the rate limiter, and in the pause between retries.
  server.add("/stalled.m3u8", Resource{.stall_head = true});
  server.add("/dripping.m3u8", Resource{.body = synthetic_playlist(1), .stall_after = 10});
  server.add("/head.m3u8", Resource{.body = "#EXTM3U\nhead.ts\n#EXT-X-ENDLIST\n"});
  server.add("/head.ts", Resource{.stall_head = true});
  server.add("/slow.m3u8", Resource{.body = "#EXTM3U\nslow.ts\n#EXT-X-ENDLIST\n"});
  server.add("/slow.ts", Resource{.body = std::string(1 << 20, 's')});
  server.add("/failing.m3u8", Resource{.body = "#EXTM3U\nfailing.ts\n#EXT-X-ENDLIST\n"});
  server.add("/failing.ts", Resource{.fail_first = 1000});
  struct Case {
    std::string path;
    std::string waits_on;  // the request that must have been sent before the stop
    bool named;            // the output was named before the stop
  };
  download::Options limited = connections(1);
  limited.limiter = std::make_shared<limiter::Limiter>(1024);  // 1 KiB/s: a MiB would take 17 minutes
  for (const Case& c : {Case{"/stalled.m3u8", "/stalled.m3u8", false}, Case{"/dripping.m3u8", "/dripping.m3u8", false},
                        Case{"/head.m3u8", "/head.ts", true}, Case{"/slow.m3u8", "/slow.ts", true},
                        Case{"/failing.m3u8", "/failing.ts", true}}) {
    SCOPED_TRACE(c.path);
    auto running = start(server.url(c.path), limited);
    ASSERT_TRUE(testing::wait_until([&] { return server.request_count(c.waits_on) >= 1; }));
    std::this_thread::sleep_for(50ms);  // into the wait
    running.stop();
    // Shorter than the client's read timeout of 30 s, so a run that merely waited for that timeout
    // would fail here.
    ASSERT_EQ(running.result.wait_for(10s), std::future_status::ready);
    auto r = running.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<download::Stopped>(*r));
    const fs::path stopped = std::get<download::Stopped>(*r).path;
    // Until the playlist has been read the output has no name, so a stop before that reports the
    // folder itself.
    if (c.named) {
      EXPECT_EQ(stopped.parent_path(), dir());
      EXPECT_EQ(stopped.extension(), ".ts");
    } else {
      EXPECT_EQ(stopped, dir());
    }
  }
  for (const auto& f : listing()) EXPECT_FALSE(f.ends_with(".part")) << f;
}

// A user's file at the output name is never replaced, also when a leftover work folder
// made that name the resumed output.
TEST_F(HlsRun, TheOutputNeverReplacesAFile) {
  server.add("/video.m3u8", Resource{.body = synthetic_playlist(2)});
  serve_synthetic(server, 2);
  box.write_file("out/video.ts", "mine");
  const fs::path first = completed_path(fetch(server.url("/video.m3u8")));
  EXPECT_EQ(first, dir() / "video (1).ts");

  // A leftover work folder beside a user's file of the same name.
  box.write_file("out/video (2).ts", "also mine");
  box.write_file("out/video (2).ts.ondrix-hls/000000.seg", synthetic_body(0));
  box.write_file("out/video (2).ts.ondrix-hls/lengths",
                 "000000.seg " + std::to_string(synthetic_body(0).size()) + "\n");
  // The folder records the address it was made for. It has to equal the one asked for, or the
  // folder would be passed over as another stream's.
  box.write_file("out/video (2).ts.ondrix-hls/source", server.url("/video.m3u8"));
  server.clear_log();
  // The name is given in full so that the run meets the leftover folder at its first candidate.
  // The user's file then stands in the way of the output, and a number is added to the stem "video
  // (2)".
  const fs::path resumed = completed_path(fetch(server.url("/video.m3u8"), connections(1), "video (2).ts"));
  EXPECT_EQ(resumed, dir() / "video (2) (1).ts");
  EXPECT_EQ(testing::read_whole_file(resumed), synthetic_output(2));
  // The recorded segment was used again even though the output ended up under another name.
  EXPECT_EQ(server.request_count("/s0.ts"), 0u);
  EXPECT_EQ(box.read_file("out/video.ts"), "mine");
  EXPECT_EQ(box.read_file("out/video (2).ts"), "also mine");
  EXPECT_FALSE(fs::exists(dir() / "video (2).ts.ondrix-hls"));
}

TEST_F(HlsRun, ALongNameThatNeedsANumberStillFits) {
  server.add("/v.m3u8", Resource{.body = synthetic_playlist(1)});
  serve_synthetic(server, 1);
  // Longer than the 255 bytes of a file name, so the stem is shortened in both runs and they
  // compete for the same name.
  const std::string name = std::string(300, 'n');
  const fs::path first = completed_path(fetch(server.url("/v.m3u8"), connections(1), name));
  ASSERT_FALSE(first.empty());
  const fs::path second = completed_path(fetch(server.url("/v.m3u8"), connections(1), name));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // Room for the number is made by cutting the stem further, so the ending survives whole.
  EXPECT_TRUE(second.filename().string().ends_with(" (1).ts")) << second;
  EXPECT_EQ(testing::read_whole_file(second), synthetic_output(1));
}

TEST_F(HlsRun, AResumeWithEverySegmentPresentOnlyAssembles) {
  server.add("/done.m3u8", Resource{.body = synthetic_playlist(2)});
  // These bodies are not the server's, and the segments are not served at all: a fetch would end
  // in a 404. "AB" can only come from the folder.
  box.write_file("out/done.ts.ondrix-hls/000000.seg", "A");
  box.write_file("out/done.ts.ondrix-hls/000001.seg", "B");
  box.write_file("out/done.ts.ondrix-hls/lengths", "000000.seg 1\n000001.seg 1\n");
  box.write_file("out/done.ts.ondrix-hls/source", server.url("/done.m3u8"));
  const fs::path out = completed_path(fetch(server.url("/done.m3u8")));
  EXPECT_EQ(testing::read_whole_file(out), "AB");
  EXPECT_EQ(server.requests().size(), 1u);  // the playlist only
}

// A final file whose size is not the length recorded when it took its name (cut short
// since, or never recorded: a crash before the record, a folder of an older run) is
// fetched again; the output is the server's bytes exactly.
TEST_F(HlsRun, AResumeFetchesAgainWhatItCannotTrust) {
  constexpr std::size_t kSegments = 5;
  server.add("/t.m3u8", Resource{.body = synthetic_playlist(kSegments)});
  serve_synthetic(server, kSegments);
  // The first run has to fail for its folder to remain. With one connection and no retries,
  // segments 0 to 3 are finished before this one ends the run.
  server.add("/s4.ts", Resource{.body = "x", .fail_first = 1000, .fail_status = 500});
  auto failed = fetch(server.url("/t.m3u8"), connections(1, 0));
  ASSERT_FALSE(failed.ok());
  const fs::path work = dir() / "t.ts.ondrix-hls";
  for (std::size_t i = 0; i < 4; ++i) {
    char seg[16];
    std::snprintf(seg, sizeof seg, "%06zu.seg", i);
    ASSERT_EQ(testing::read_whole_file(work / seg), synthetic_body(i)) << i;
  }
  // 000001 cut short; 000002 and 000003 as a crash could leave them: 000002 whole but its
  // record lost, 000003 recorded with another length.
  fs::resize_file(work / "000001.seg", synthetic_body(1).size() / 2);
  std::string lengths = testing::read_whole_file(work / "lengths");
  const auto line = lengths.find("000002.seg ");
  ASSERT_NE(line, std::string::npos) << lengths;
  // The count reaches from the start of the line to just past its line break, so the lines on
  // either side stay intact.
  lengths.erase(line, lengths.find('\n', line) + 1 - line);
  // The later of two records for one segment counts: 7 does not match the 1030 bytes of
  // 000003.seg, so it is fetched again. The last line has no length and must not disturb the valid
  // record of segment 0.
  lengths += "000003.seg 7\n000000.seg";  // and a last line cut short
  box.write_file("out/t.ts.ondrix-hls/lengths", lengths);

  // Serves the segments again, which also replaces the failing segment 4.
  serve_synthetic(server, kSegments);
  server.clear_log();
  const fs::path out = completed_path(fetch(server.url("/t.m3u8"), connections(2)));
  EXPECT_EQ(testing::read_whole_file(out), synthetic_output(kSegments));
  // Only segment 0 still has its recorded length. Segment 1 is too short, 2 has no record, 3 has
  // the wrong one and 4 never arrived.
  const std::vector<std::size_t> fetched_again = {0, 1, 1, 1, 1};
  for (std::size_t i = 0; i < kSegments; ++i) {
    EXPECT_EQ(server.request_count("/s" + std::to_string(i) + ".ts"), fetched_again[i]) << i;
  }
}

// Once a segment has used its retries the run ends with its error: no other worker takes
// it up again while the rest is still being fetched.
TEST_F(HlsRun, ASegmentThatAlwaysFailsFailsTheRunOnce) {
  constexpr std::size_t kSegments = 200;
  for (const std::uint32_t retries : {0u, 1u}) {
    SCOPED_TRACE(retries);
    const std::string name = "/always" + std::to_string(retries) + ".m3u8";
    server.add(name, Resource{.body = synthetic_playlist(kSegments)});
    // Enough slow segments that the other workers are still busy when the first gives up.
    serve_synthetic(server, kSegments, Resource{.delay = 50ms});
    // Segment 0 is taken first and gives up early, after about a second even with one retry. The
    // other three workers need over 3 s for the remaining 199 segments at 50 ms each, so they are
    // still at work then.
    server.add("/s0.ts", Resource{.body = "x", .fail_first = 1000000, .fail_status = 500});
    server.clear_log();
    auto r = fetch(server.url(name), connections(4, retries));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::status(500));
    // One try plus the retries: more would mean that another worker had picked the segment up
    // again.
    EXPECT_EQ(server.request_count("/s0.ts"), retries + 1u);
    // What was fetched stays, without a ".part" of a transfer the end cut off.
    for (const auto& f : listing()) EXPECT_FALSE(f.ends_with(".part")) << f;
  }
}

TEST_F(HlsRun, ZeroLengthSegmentsCount) {
  server.add("/z.m3u8", Resource{.body = synthetic_playlist(2)});
  // An empty body is a complete segment of length 0, not a failed transfer or a missing file.
  server.add("/s0.ts", Resource{.body = ""});
  server.add("/s1.ts", Resource{.body = "b"});
  EXPECT_EQ(testing::read_whole_file(completed_path(fetch(server.url("/z.m3u8")))), "b");
}

TEST_F(HlsRun, InspectionReportsWithoutRefusing) {
  const fs::path root = fx::fixtures();
  fx::serve_folder(server, root, "");
  // This is the master that the download refuses for its separate sound; the inspection describes
  // it without an error.
  auto master = block(inspect(client, server.url("/multi/master.m3u8"), {}));
  ASSERT_TRUE(master.ok());
  const json::Value v = to_value(*master);
  EXPECT_EQ(v["kind"], "master");
  ASSERT_EQ(v["master"]["variants"].size(), 3u);
  EXPECT_EQ(v["master"]["variants"][0]["resolution"], json::Value::array({128, 96}));
  EXPECT_EQ(v["master"]["variants"][0]["audio_group"], "group_aud");
  // The playlist's relative address comes back resolved against its own address.
  EXPECT_EQ(v["master"]["audio"][0]["uri"], server.url("/multi/v2.m3u8"));
  EXPECT_EQ(v["master"]["audio"][0]["default"], true);

  // The lengths add up to 4 + 2.5 = 6.5 s. Without an end marker the playlist counts as live, and
  // its key line makes it encrypted: both are reported here, where a download would refuse.
  server.add("/live.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\na\n#EXTINF:2.5,\nb\n"});
  auto live = block(inspect(client, server.url("/live.m3u8"), {{"X-Test", "1"}}));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(json::dump_compact(to_value(*live)),
            R"({"kind":"media","duration":6.5,"segments":2,"encrypted":true,"live":true})");
  EXPECT_EQ(server.requests("/live.m3u8").at(0).header("X-Test"), "1");

  auto missing = block(inspect(client, server.url("/none.m3u8"), {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::status(404));
  // An address that is no URL fails without the server: it arrives as an engine error that wraps
  // an Http one, unlike the 404 above, which is a plain status.
  auto bad = block(inspect(client, "not an address", {}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Engine);
  EXPECT_EQ(bad.error().engine_error().kind(), engine::Error::Kind::Http);
}

}  // namespace
}  // namespace ondrix::hls_download
