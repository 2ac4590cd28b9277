// The download engine end to end against the scripted loopback server: segments, resume,
// naming, retries and their timing on a manual clock. One file past the usual length: the
// cases share the server fixture and the run helpers, and read as one table of the engine.
#include "engine/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/detail/download_internal.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "engine/state.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::download {
namespace {

using namespace std::chrono_literals;
using engine::Error;
using segments::Segment;
using testing::Resource;

constexpr std::uint64_t MiB = 1024 * 1024;

std::string mib(std::uint64_t n) { return "bytes=" + std::to_string(n * MiB) + "-"; }

// One engine run on a real runtime, driven from the test thread.
class Engine : public ::testing::Test {
 protected:
  using WatchSenderBool = runtime::WatchSender<bool>;
  struct Running {
    std::unique_ptr<Options> options;  // borrowed by the run until it ends
    WatchSenderBool control;
    runtime::WatchReceiver<Progress> progress;
    std::future<std::optional<Result<Outcome, Error>>> result;

    Result<Outcome, Error> get() {
      EXPECT_EQ(result.wait_for(60s), std::future_status::ready) << "the download hangs";
      return std::move(*result.get());
    }
    void stop() { control.send(true); }
  };

  static httpclient::Options client_options() {
    httpclient::Options o;
    o.connect_timeout = 5s;
    o.idle_read_timeout = 10s;
    o.ca_file = testing::shared_certificate().cert_file().string();
    return o;
  }

  Running start(std::string url, const Options& given, std::filesystem::path dir = {}) {
    auto options = std::make_unique<Options>(given);
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto [ptx, prx] = runtime::watch_channel<Progress>(Progress{});
    if (dir.empty()) dir = box.path();
    auto fut = asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<httpclient::Client> c, std::string u, std::filesystem::path d, const Options& o,
           Control control, ProgressSender progress) -> asio::awaitable<std::optional<Result<Outcome, Error>>> {
          co_return co_await run(std::move(c), std::move(u), std::move(d), o, std::move(control),
                                 std::move(progress));
        }(client, std::move(url), std::move(dir), *options, std::move(crx), std::move(ptx)),
        asio::use_future);
    return Running{std::move(options), std::move(ctx), std::move(prx), std::move(fut)};
  }

  Result<Outcome, Error> fetch(std::string url, const Options& options = {}) {
    return start(std::move(url), options).get();
  }

  static Options connections(std::uint64_t n) {
    Options o;
    o.connections = n;
    o.min_split = MiB;
    return o;
  }

  void stop_during_straight_writes(std::uint64_t size, std::uint64_t connected);

  std::set<std::string> ranges(std::string_view path) {
    auto log = server.range_log(path);
    return {log.begin(), log.end()};
  }

  runtime::Runtime rt{4, 2};
  testing::TestServer server;
  testing::Sandbox box{"ondrix-engine"};
  std::shared_ptr<httpclient::Client> client = std::make_shared<httpclient::Client>(rt.executor(), client_options());
};

std::filesystem::path completed_path(const Result<Outcome, Error>& r) {
  if (!r.ok()) {
    ADD_FAILURE() << "error " << engine::kind_name(r.error().kind()) << ": " << r.error().detail();
    return {};
  }
  if (!std::holds_alternative<Completed>(*r)) {
    ADD_FAILURE() << "not completed";
    return {};
  }
  return std::get<Completed>(*r).path;
}

std::optional<Error::Kind> error_kind(const Result<Outcome, Error>& r) {
  if (r.ok()) return std::nullopt;
  return r.error().kind();
}

// ---- naming -----------------------------------------------------------------------

TEST(Naming, FromDispositionAndAddress) {
  struct Case {
    std::string disposition;
    std::string final_url;
    std::string expected;
  };
  const Case cases[] = {
      {"attachment; filename=a.txt; filename*=UTF-8''na%C3%AFve.txt", "http://h/x", "na\xC3\xAFve.txt"},
      {"attachment; filename*=UTF-8''first.txt; filename*=second.txt", "http://h/x", "first.txt"},
      {"attachment; filename=\"a;b.txt\"", "http://h/x", "a;b.txt"},
      {"attachment; filename=\"\"", "http://h/x", "_"},
      {"attachment; filename=one.txt; filename=two.txt", "http://h/x", "two.txt"},
      {"attachment; FileName = \"..\\\\evil:name.exe\" ", "http://h/x", "evil_name.exe"},
      {"attachment; filename=%41.txt", "http://h/x", "%41.txt"},  // not decoded
      {"attachment; =x; noequals", "http://h/r%C3%A9sum%C3%A9.pdf?q=1", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"", "http://h/dir/", "download"},
      {"", "http://h", "download"},
      {"", "http://h/a/b/report.pdf#frag", "report.pdf"},
      {"", "http://h/con.txt", "_con.txt"},
  };
  for (const auto& c : cases) {
    httpclient::ResponseHead head;
    head.final_url = c.final_url;
    if (!c.disposition.empty()) head.headers.emplace_back("Content-Disposition", c.disposition);
    EXPECT_EQ(name_from_answer(head), c.expected) << c.disposition << " | " << c.final_url;
  }
  // Bytes that are not UTF-8 make the header unusable; the address names the file.
  httpclient::ResponseHead bad;
  bad.final_url = "http://h/from-path.bin";
  bad.headers.emplace_back("Content-Disposition", "attachment; filename=\xFF.txt");
  EXPECT_EQ(name_from_answer(bad), "from-path.bin");
}

TEST_F(Engine, NamesFromDispositionTheFinalAddressAndTheOverride) {
  Resource named = Resource::random(1000);
  named.content_disposition = "attachment; filename*=UTF-8''na%C3%AFve.txt";
  server.add("/get", named);
  EXPECT_EQ(completed_path(fetch(server.url("/get"))), box / "na\xC3\xAFve.txt");

  Resource redirect;
  redirect.redirect_status = 302;
  redirect.location = "/files/r%C3%A9sum%C3%A9.pdf";
  server.add("/go", redirect);
  server.add("/files/r\xC3\xA9sum\xC3\xA9.pdf", Resource::random(500));
  server.add("/files/r%C3%A9sum%C3%A9.pdf", Resource::random(500));
  EXPECT_EQ(completed_path(fetch(server.url("/go"))), box / "r\xC3\xA9sum\xC3\xA9.pdf");

  Options blank;
  blank.file_name = "   ";
  EXPECT_EQ(completed_path(fetch(server.url("/get"), blank)), box / "na\xC3\xAFve (1).txt");
  Options nested;
  nested.file_name = "x/y.bin";
  EXPECT_EQ(completed_path(fetch(server.url("/get"), nested)), box / "y.bin");
}

// ---- the roads --------------------------------------------------------------------

TEST_F(Engine, RangedAnswerGoesSegmentedAndCleansUp) {
  Resource r = Resource::random(300'000, 7);
  r.etag = "\"v1\"";
  server.add("/f.bin", r);
  Options o = connections(2);
  o.headers = {{"Range", "bytes=5-"}, {"accept-encoding", "gzip"}, {"If-Range", "\"old\""}, {"X-Mine", "1"}};
  const auto path = completed_path(fetch(server.url("/f.bin"), o));
  EXPECT_EQ(path, box / "f.bin");
  EXPECT_EQ(box.read_file("f.bin"), r.body);
  EXPECT_FALSE(box.exists("f.bin.part"));
  EXPECT_FALSE(box.exists("f.bin.ondrix.json"));
  const auto log = server.requests("/f.bin");
  ASSERT_GE(log.size(), 1u);
  // The caller's Range, If-Range and Accept-Encoding never reach the server.
  EXPECT_EQ(log[0].headers_named("Range"), std::vector<std::string>{"bytes=0-"});
  EXPECT_EQ(log[0].headers_named("Accept-Encoding"), std::vector<std::string>{"identity"});
  EXPECT_TRUE(log[0].headers_named("If-Range").empty());
  EXPECT_EQ(log[0].header("X-Mine"), "1");
}

struct RoadCase {
  const char* name;
  Resource resource;
  std::optional<Error::Kind> error;
  std::uint16_t status = 0;
};

TEST_F(Engine, SingleStreamAndErrorRoads) {
  Resource plain = Resource::random(100'000, 2);
  plain.ranges = false;
  Resource gzip_full = Resource::random(50'000, 3);
  gzip_full.ranges = false;
  gzip_full.gzip = testing::Gzip::always;
  Resource gzip_ranged = Resource::random(50'000, 3);
  gzip_ranged.gzip = testing::Gzip::always;
  Resource missing;
  missing.status = 404;
  missing.body = "no";
  Resource unknown_total = Resource::random(70'000, 4);
  unknown_total.unknown_total = true;
  Resource short_star = Resource::random(70'000, 6);
  short_star.unknown_total = true;
  short_star.length = testing::BodyLength::close_delimited;
  short_star.drop_after = 30'000;
  // A clean close before the announced Content-Length: short, not a network fault.
  Resource short_length = Resource::random(70'000, 7);
  short_length.ranges = false;
  short_length.drop_after = 30'000;
  const RoadCase cases[] = {
      {"plain", plain, std::nullopt},
      {"gzip_full", gzip_full, std::nullopt},
      {"gzip_ranged", gzip_ranged, std::nullopt},  // ranges over the encoded bytes
      {"missing", missing, Error::Kind::Status, 404},
      {"unknown_total", unknown_total, std::nullopt},
      {"short_star", short_star, Error::Kind::ShortRead},
      {"short_length", short_length, Error::Kind::ShortRead},
  };
  // One attempt each: what a retry mends is shown by the hostile-server table.
  Options once;
  once.retries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    server.add(path, c.resource);
    auto result = fetch(server.url(path), once);
    EXPECT_EQ(error_kind(result), c.error);
    if (c.error == Error::Kind::Status) {
      EXPECT_EQ(result.error().code(), c.status);
    }
    if (!c.error) {
      const auto file = completed_path(result);
      // A gzip answer is stored as received: the bytes the server sent.
      const std::string expected =
          c.resource.gzip == testing::Gzip::always ? testing::gzip_compress(c.resource.body) : c.resource.body;
      EXPECT_EQ(testing::read_whole_file(file), expected);
      EXPECT_FALSE(std::filesystem::exists(files::with_suffix(file, ".part")));
    }
  }
  // A short single stream leaves nothing: it never resumes, and its retry takes the name.
  EXPECT_FALSE(box.exists("short_star.part"));
  // Addresses without a host fail before any request.
  for (const char* bad : {"not an address", "/relative/path", "file:///etc/passwd"}) {
    EXPECT_EQ(error_kind(fetch(bad)), Error::Kind::Http) << bad;
  }
  // A folder that does not exist fails when ".part" is created.
  EXPECT_EQ(error_kind(start(server.url("/plain"), Options{}, box / "missing").get()), Error::Kind::Io);
}

TEST_F(Engine, SingleStreamStopRemovesPartAndAStaleState) {
  Resource slow = Resource::random(400'000, 8);
  slow.ranges = false;
  slow.drip_bytes = 4096;
  slow.drip_every = 10ms;
  server.add("/slow.bin", slow);
  // A state file left by someone else for this name must not survive the single stream.
  box.write_file("slow.bin.ondrix.json", R"({"url":"u","validator":{"size":1},"segments":[{"start":0,"end":1,"pos":1}]})");
  auto running = start(server.url("/slow.bin"), Options{});
  ASSERT_TRUE(testing::wait_until([&] { return box.exists("slow.bin.part") && !box.exists("slow.bin.ondrix.json"); }));
  ASSERT_TRUE(testing::wait_until([&] { return running.progress.get().downloaded > 0; }));
  EXPECT_FALSE(running.progress.get().resumable);
  EXPECT_EQ(running.progress.get().connections, 1u);
  running.stop();
  auto result = running.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(std::get<Stopped>(*result).path, box / "slow.bin");
  EXPECT_FALSE(box.exists("slow.bin.part"));
  EXPECT_FALSE(box.exists("slow.bin"));
}

TEST_F(Engine, ShortSingleStreamPublishesNothing) {
  Resource small = Resource::random(1000, 9);
  small.ranges = false;
  server.add("/small", small);
  auto running = start(server.url("/small"), Options{});
  ASSERT_TRUE(running.get().ok());
  EXPECT_FALSE(running.progress.has_changed());
}

// What an earlier attempt of the name left (a failed single stream's ".part" in the
// download's own folder, a state of a segmented attempt whose server no longer serves
// ranges) is this attempt's: the name is kept and ".part" emptied. A file of that name is
// never replaced.
TEST_F(Engine, ARetriedSingleStreamKeepsItsName) {
  Resource r = Resource::random(1000, 10);
  r.ranges = false;
  server.add("/file.zip", r);
  box.write_file("file.zip.part",
                 "left by a failed run, longer than the file itself " + std::string(2000, 'x'));
  Options own;
  own.private_folder = true;
  EXPECT_EQ(completed_path(fetch(server.url("/file.zip"), own)), box / "file.zip");
  EXPECT_EQ(box.read_file("file.zip"), r.body);
  EXPECT_FALSE(box.exists("file.zip.part"));

  server.add("/other.zip", r);
  box.write_file("other.zip.part", std::string(4 * MiB, 'X'));
  state::SavedState s{server.url("/other.zip"),
                      state::Validator{4 * MiB, "\"r\"", std::nullopt, {}},
                      {{0, 4 * MiB, 2 * MiB}}};
  box.write_file("other.zip.ondrix.json", state::serialize(s));
  EXPECT_EQ(completed_path(fetch(server.url("/other.zip"))), box / "other.zip");
  EXPECT_EQ(box.read_file("other.zip"), r.body);
  EXPECT_FALSE(box.exists("other.zip.part"));
  EXPECT_FALSE(box.exists("other.zip.ondrix.json"));

  // The finished file stays: the next download of the name takes a numbered one.
  EXPECT_EQ(completed_path(fetch(server.url("/file.zip"))), box / "file (1).zip");
  EXPECT_EQ(box.read_file("file.zip"), r.body);
}

// Outside the download's own folder a ".part" without a state of ours is someone else's,
// a link included: it is never opened, the download takes the next free name, and its
// own ".part" is created anew. In its own folder the same file is taken over.
// A resume needs the content coding it began with: bytes of a gzip-labelled answer never
// continue those of a plain one (a state written before codings were kept has none).
TEST_F(Engine, AResumeNeedsTheSameContentCoding) {
  const std::string plain = testing::random_bytes(1 * MiB, 61);
  const std::string coded = testing::gzip_compress(plain);
  const std::uint64_t half = coded.size() / 2;
  Resource r;
  r.body = plain;
  r.etag = "\"g\"";
  r.gzip = testing::Gzip::always;
  struct Case {
    const char* name;
    std::string saved_coding;
    bool resumes;
  };
  const Case cases[] = {{"a plain state", "", false}, {"a gzip state", "gzip", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/g" + std::to_string(++round) + ".bin";
    server.add(path, r);
    const auto dir = box.make_dir("coding" + std::to_string(round));
    const auto destination = dir / path.substr(1);
    // What the earlier attempt wrote: the first half of its own bytes.
    std::string part = c.resumes ? coded.substr(0, half) : std::string(half, 'x');
    part.resize(coded.size(), '\0');
    {
      std::ofstream out(files::with_suffix(destination, ".part"), std::ios::binary);
      out << part;
    }
    ASSERT_TRUE(state::save_now(destination, state::SavedState{server.url(path),
                                                               state::Validator{coded.size(), "\"g\"", {}, c.saved_coding},
                                                               {{0, coded.size(), half}}})
                    .ok());
    server.clear_log();
    Options options = connections(1);
    options.private_folder = true;
    const auto file = completed_path(start(server.url(path), options, dir).get());
    EXPECT_EQ(file, destination);
    EXPECT_TRUE(testing::read_whole_file(file) == coded) << "bytes of two codings in one file";
    const auto log = server.range_log(path);
    const bool asked_rest = std::find(log.begin(), log.end(), "bytes=" + std::to_string(half) + "-") != log.end();
    EXPECT_EQ(asked_rest, c.resumes);
  }
}

// A ".part" that another process made first, between the name's choice and its creation:
// the state just written beside it goes again, and the other's file stays untouched.
TEST_F(Engine, ALostExclusiveCreateTakesBackItsState) {
  const auto destination = box / "race.bin";
  box.write_file("race.bin.part", "the other's bytes");
  const state::Validator validator{4096, "\"r\"", {}, {}};
  auto claimed = download::detail::prepare_segmented(destination, std::nullopt, "http://h/race.bin", "http://h/race.bin",
                                                     validator,
                                                     /*private_folder=*/false);
  ASSERT_FALSE(claimed.ok());
  EXPECT_FALSE(std::filesystem::exists(state::state_path(destination))) << "a state beside another's file";
  EXPECT_EQ(box.read_file("race.bin.part"), "the other's bytes");
}

// Processes that claim one new name at the same moment, outside a private folder: each
// takes a name of its own, none fails on the ".part" another made first, and each
// segmented claim keeps its state beside its ".part" while the others claim.
TEST(Claims, ProcessesRacingForOneNewNameEachTakeAName) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 4;
  testing::Sandbox box("ondrix-race");
  const state::Validator validator{4096, "\"x\"", {}, {}};
  for (const bool segmented : {true, false}) {
    SCOPED_TRACE(segmented ? "segmented" : "single stream");
    for (int round = 0; round < kRounds; ++round) {
      const auto dir = box.make_dir((segmented ? "seg" : "single") + std::to_string(round));
      int go[2], results[2], end[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(results), 0);
      ASSERT_EQ(::pipe(end), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::close(go[1]);
          ::close(results[0]);
          ::close(end[1]);
          char byte = 0;
          while (::read(go[0], &byte, 1) > 0) {
          }  // all start at once: at the pipe's end
          std::string line;
          std::optional<std::filesystem::path> claimed;
          std::optional<Error> failed;
          // Each claim is held (its ".part" locked) until the parent has heard all.
          std::optional<download::detail::Start> start;
          std::optional<download::detail::SingleStart> single;
          if (segmented) {
            auto got = download::detail::claim_segmented(dir, "x.bin", "http://127.0.0.1/x.bin",
                                                         "http://127.0.0.1/x.bin", validator, false);
            if (got.ok())
              start.emplace(std::move(got).value());
            else
              failed = got.error();
            if (start) claimed = start->destination;
          } else {
            auto got = download::detail::claim_single(dir, "x.bin", "http://127.0.0.1/x.bin",
                                                      "http://127.0.0.1/x.bin", false);
            if (got.ok())
              single.emplace(std::move(got).value());
            else
              failed = got.error();
            if (single) claimed = single->destination;
          }
          line = claimed ? "ok " + claimed->filename().string() : "failed " + failed->detail();
          line += "\n";
          if (::write(results[1], line.data(), line.size())) {
          }
          while (::read(end[0], &byte, 1) > 0) {
          }
          ::_exit(0);
        }
        children.push_back(pid);
      }
      ::close(go[0]);
      ::close(results[1]);
      ::close(end[0]);
      ::close(go[1]);
      std::string heard;
      char buf[512];
      while (std::count(heard.begin(), heard.end(), '\n') < kProcesses) {
        const ssize_t n = ::read(results[0], buf, sizeof buf);
        if (n <= 0) break;
        heard.append(buf, static_cast<std::size_t>(n));
      }
      std::set<std::string> names;
      std::istringstream lines(heard);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("ok ")) << line;
        if (!line.starts_with("ok ")) continue;
        const std::string name = line.substr(3);
        EXPECT_TRUE(names.insert(name).second) << "two processes claimed " << name;
        EXPECT_TRUE(std::filesystem::exists(dir / (name + ".part"))) << name;
        if (segmented) {
          EXPECT_TRUE(std::filesystem::exists(dir / (name + ".ondrix.json")))
              << "the state of " << name;
        }
      }
      EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses));
      ::close(end[1]);
      ::close(results[0]);
      for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
    }
  }
}

TEST_F(Engine, AForeignPartIsNeverTakenOutsideTheOwnFolder) {
  struct Case {
    const char* name;
    bool ranges;
    bool link;
    bool private_folder;
  };
  const Case cases[] = {
      {"single stream, foreign file", false, false, false}, {"segmented, foreign file", true, false, false},
      {"single stream, link", false, true, false},          {"segmented, link", true, true, false},
      {"single stream, own folder", false, false, true},    {"segmented, own folder", true, false, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = box.make_dir("round" + std::to_string(++round));
    Resource r = Resource::random(2 * MiB, 60);
    r.etag = "\"p\"";
    r.ranges = c.ranges;
    server.add("/file.zip", r);
    const std::string theirs = "someone else's bytes";
    const auto victim = box.path() / ("victim" + std::to_string(round));
    {
      std::ofstream out(victim, std::ios::binary);
      out << theirs;
    }
    if (c.link) {
      std::filesystem::create_symlink(victim, dir / "file.zip.part");
    } else {
      std::ofstream out(dir / "file.zip.part", std::ios::binary);
      out << theirs;
    }
    Options options = connections(2);
    options.private_folder = c.private_folder;
    const auto file = completed_path(start(server.url("/file.zip"), options, dir).get());
    EXPECT_TRUE(testing::read_whole_file(file) == r.body);
    EXPECT_EQ(testing::read_whole_file(victim), theirs) << "the file behind the link was written";
    if (c.private_folder) {
      EXPECT_EQ(file, dir / "file.zip");
      EXPECT_FALSE(std::filesystem::exists(dir / "file.zip.part"));
    } else {
      EXPECT_EQ(file, dir / "file (1).zip");
      EXPECT_EQ(std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "file.zip.part")), c.link);
      if (!c.link) {
        EXPECT_EQ(testing::read_whole_file(dir / "file.zip.part"), theirs);
      }
      EXPECT_FALSE(std::filesystem::exists(dir / "file (1).zip.part"));
    }
  }
}

// Many downloads that the server names alike, started together into one folder, more
// of them than the blocking pool has threads: each takes a name of its own before it
// writes, so no two share a ".part" or a state, and each file is whole.
TEST_F(Engine, DownloadsOfOneNameAtOnceEachTakeTheirOwnFile) {
  constexpr int kCount = 12;
  std::vector<std::string> bodies;
  for (int i = 0; i < kCount; ++i) {
    Resource r = Resource::random(200'000 + 1000 * static_cast<std::size_t>(i), 40 + static_cast<std::uint32_t>(i));
    r.content_disposition = "attachment; filename=\"same.bin\"";
    r.ranges = i % 2 == 0;  // segmented and single streams alike
    r.drip_bytes = 50'000;
    r.drip_every = 5ms;
    bodies.push_back(r.body);
    server.add("/same/" + std::to_string(i), r);
  }
  std::vector<Running> runs;
  for (int i = 0; i < kCount; ++i) runs.push_back(start(server.url("/same/" + std::to_string(i)), connections(2)));
  std::set<std::filesystem::path> paths;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const auto path = completed_path(runs[static_cast<std::size_t>(i)].get());
    paths.insert(path);
    EXPECT_TRUE(testing::read_whole_file(path) == bodies[static_cast<std::size_t>(i)]) << path << " is not its body";
  }
  std::set<std::filesystem::path> expected{box / "same.bin"};
  for (std::uint32_t n = 1; n < kCount; ++n) expected.insert(box / files::numbered_name("same.bin", n));
  EXPECT_EQ(paths, expected);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(box.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kCount)) << "side files left beside the downloads";
}

// One name, two addresses: a stopped /one/x.bin is continued only by its own source.
// /two/x.bin of the same size and date and no entity tag takes the next name and holds its
// own bytes; the desktop's item (a source key) continues under a renewed address; a state
// of an older version (no source) only under its own address.
TEST_F(Engine, AStoppedDownloadIsTakenUpOnlyByItsOwnSource) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  const auto make = [&](std::uint32_t seed, bool slow) {
    Resource r = Resource::random(4 * MiB, seed);
    r.last_modified = date;
    if (slow) {
      r.drip_bytes = 64 * 1024;
      r.drip_every = 20ms;
    }
    return r;
  };
  const auto stop_part_way = [&](const std::string& path, Options options) {
    server.add(path, make(1, true));
    auto running = start(server.url(path), options);
    ASSERT_TRUE(testing::wait_until([&] { return running.progress.get().downloaded > 512 * 1024; }));
    running.stop();
    auto stopped = running.get();
    ASSERT_TRUE(stopped.ok() && std::holds_alternative<Stopped>(*stopped));
  };
  const std::string one = make(1, false).body;
  const std::string two = make(2, false).body;
  server.add("/two/x.bin", make(2, false));

  stop_part_way("/one/x.bin", connections(2));
  EXPECT_EQ(completed_path(fetch(server.url("/two/x.bin"), connections(2))), box / "x (1).bin");
  EXPECT_TRUE(testing::read_whole_file(box / "x (1).bin") == two) << "another address's bytes";
  server.add("/one/x.bin", make(1, false));
  EXPECT_EQ(completed_path(fetch(server.url("/one/x.bin"), connections(2))), box / "x.bin");
  EXPECT_TRUE(testing::read_whole_file(box / "x.bin") == one);

  // The item's key: its renewed address continues it, another item's does not.
  std::filesystem::remove_all(box / "x.bin");
  std::filesystem::remove_all(box / "x (1).bin");
  Options item = connections(2);
  item.source = "item 7";
  stop_part_way("/one/x.bin", item);
  Options other = item;
  other.source = "item 8";
  server.add("/renewed/x.bin", make(1, false));
  EXPECT_EQ(completed_path(fetch(server.url("/renewed/x.bin"), other)), box / "x (1).bin");
  const auto resumed = state::load_now(box / "x.bin");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->source, "item 7");
  EXPECT_EQ(completed_path(fetch(server.url("/renewed/x.bin"), item)), box / "x.bin");
  EXPECT_TRUE(testing::read_whole_file(box / "x.bin") == one);

  // An older version's state: its own address only.
  std::string old = state::serialize(*resumed);
  const auto at = old.find(",\"source\"");
  ASSERT_NE(at, std::string::npos);
  old.erase(at, old.find(',', at + 1) - at);
  old.replace(old.find(server.url("/one/x.bin")), server.url("/one/x.bin").size(), server.url("/old/y.bin"));
  const auto unrecorded = state::parse(old);
  ASSERT_TRUE(unrecorded);
  EXPECT_FALSE(unrecorded->source);
  box.write_file("y.bin.ondrix.json", old);
  box.write_file("y.bin.part", std::string(4 * MiB, 'Y'));
  server.add("/new/y.bin", make(2, false));
  EXPECT_EQ(completed_path(fetch(server.url("/new/y.bin"), connections(2))), box / "y (1).bin");
  EXPECT_TRUE(box.exists("y.bin.ondrix.json"));
}

// ---- segments ---------------------------------------------------------------------

TEST_F(Engine, EightMebibytesIssueExactlyThePlannedRanges) {
  struct Case {
    std::uint64_t connections;
    std::set<std::string> ranges;
  };
  // Each worker asks for half of what its segment has left (1 MiB at least) and then for
  // the rest; the split of [4, 6) at 5 MiB leaves less than 1 MiB past its request's end,
  // so it cuts that request.
  const auto closed = [](std::uint64_t first, std::uint64_t end) {
    return "bytes=" + std::to_string(first * MiB) + "-" + std::to_string(end * MiB - 1);
  };
  const Case cases[] = {
      {4, {mib(0), closed(2, 3), closed(3, 4), closed(4, 6), closed(6, 7), closed(7, 8)}},
      {8, {mib(0), closed(1, 2), closed(2, 3), closed(3, 4), closed(4, 6), closed(5, 6), closed(6, 7), closed(7, 8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    Resource r = Resource::random(8 * MiB, 11);
    r.etag = "\"e8\"";
    // Slow enough that every worker takes its half before any byte is on disk: a chunk of
    // 128 KiB may be written as it comes, which this drip gives after 400 ms at the soonest.
    r.drip_bytes = 8 * 1024;
    r.drip_every = 25ms;
    const std::string path = "/eight" + std::to_string(c.connections) + ".bin";
    server.add(path, r);
    const auto file = completed_path(fetch(server.url(path), connections(c.connections)));
    EXPECT_EQ(testing::read_whole_file(file), r.body);
    EXPECT_EQ(server.request_count(path), c.ranges.size());
    EXPECT_EQ(ranges(path), c.ranges);
    for (const auto& req : server.requests(path)) {
      if (req.header("Range") == "bytes=0-") continue;
      EXPECT_EQ(req.header("If-Range"), "\"e8\"");  // a change mid-way cannot mix files
    }
  }
}

TEST_F(Engine, SegmentRequestsCarryTheStrongestValidator) {
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  struct Case {
    std::string etag, last_modified;
    std::optional<std::string> if_range;
  };
  const Case cases[] = {
      {"\"s1\"", date, "\"s1\""},  // a strong tag first
      {"W/\"w1\"", date, date},     // a weak tag cannot vouch for bytes: the date
      {"", date, date},
      {"W/\"w2\"", "", std::nullopt},  // nothing to send
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag + " | " + c.last_modified);
    Resource r = Resource::random(2 * MiB, 40 + n);
    r.etag = c.etag;
    r.last_modified = c.last_modified;
    r.drip_bytes = 16 * 1024;  // the second worker starts before the first is done, also on a busy machine
    r.drip_every = 25ms;
    const std::string path = "/validator" + std::to_string(n++) + ".bin";
    server.add(path, r);
    const auto file = completed_path(fetch(server.url(path), connections(2)));
    EXPECT_EQ(testing::read_whole_file(file), r.body);
    const auto log = server.requests(path);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].header("If-Range"), c.if_range);
  }
}

// A segment answered in another encoding would write encoded bytes into the file: that
// answer is refused, and the download either ends in BadRange or completes from the
// other connection, never with the encoded bytes.
TEST_F(Engine, SegmentInAnotherEncodingNeverReachesTheFile) {
  Resource plain = Resource::random(2 * MiB, 50);
  plain.etag = "\"enc\"";
  plain.drip_bytes = 16 * 1024;  // slow enough that the second worker asks before the first is done
  plain.drip_every = 25ms;
  Resource encoded = plain;
  encoded.body = testing::random_bytes(2 * MiB, 51);
  encoded.headers = {{"Content-Encoding", "gzip"}};
  plain.changes_to = std::make_shared<Resource>(encoded);
  plain.change_after = 1;
  server.add("/encoded.bin", plain);
  const auto result = fetch(server.url("/encoded.bin"), connections(2));
  EXPECT_GE(server.request_count("/encoded.bin"), 2u);
  if (result.ok()) {
    EXPECT_EQ(testing::read_whole_file(completed_path(result)), plain.body);
  } else {
    EXPECT_EQ(result.error().kind(), Error::Kind::BadRange);
    EXPECT_FALSE(box.exists("encoded.bin"));
  }
}

TEST_F(Engine, WorkersWithoutWorkReturnAtOnce) {
  struct Case {
    std::uint64_t connections;
    std::uint64_t size;
    std::size_t requests;
  };
  // 0 connections still runs one worker; 1.5 MiB cannot be split under a 1 MiB minimum,
  // so seven of eight workers find nothing to do.
  const Case cases[] = {{0, 3 * MiB, 1}, {8, 3 * MiB / 2, 1}, {2, 2 * MiB, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    const std::string path = "/w" + std::to_string(c.connections) + ".bin";
    Resource r = Resource::random(c.size, 23);
    // Slow enough that the split comes before the first write (a 128 KiB chunk, 200 ms).
    r.drip_bytes = 16 * 1024;
    r.drip_every = 25ms;
    server.add(path, r);
    const auto file = completed_path(fetch(server.url(path), connections(c.connections)));
    EXPECT_EQ(testing::read_whole_file(file), r.body);
    EXPECT_EQ(server.request_count(path), c.requests);
  }
}

TEST_F(Engine, SegmentedProgressDescribesThePlan) {
  Resource r = Resource::random(4 * MiB, 24);
  r.drip_bytes = 32 * 1024;
  r.drip_every = 20ms;
  server.add("/p.bin", r);
  auto running = start(server.url("/p.bin"), connections(2));
  ASSERT_TRUE(testing::wait_until([&] {
    const Progress p = running.progress.get();
    return p.segments.size() == 2 && p.downloaded > 0 && p.connections == 2;
  }));
  const Progress p = running.progress.get();
  EXPECT_EQ(p.total, 4 * MiB);
  EXPECT_EQ(p.file_name, "p.bin");
  EXPECT_TRUE(p.resumable);
  EXPECT_EQ(p.parts, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(p.segments[0].start, 0u);
  EXPECT_EQ(p.segments[0].end, p.segments[1].start);
  EXPECT_EQ(p.segments[1].end, 4 * MiB);
  EXPECT_EQ(p.downloaded, (p.segments[0].pos - p.segments[0].start) + (p.segments[1].pos - p.segments[1].start));
  EXPECT_FALSE(completed_path(running.get()).empty());
}

TEST_F(Engine, DroppedConnectionResumesFromTheLastFlush) {
  Resource good = Resource::random(2 * MiB, 12);
  good.etag = "\"d\"";
  Resource dropping = good;
  dropping.drop_after = 700'000;
  dropping.changes_to = std::make_shared<Resource>(good);
  dropping.change_after = 1;
  server.add("/drop.bin", dropping);
  const auto file = completed_path(fetch(server.url("/drop.bin"), connections(1)));
  EXPECT_EQ(testing::read_whole_file(file), good.body);
  const auto log = server.range_log("/drop.bin");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "bytes=0-");
  ASSERT_TRUE(log[1].starts_with("bytes="));
  const auto resumed = std::stoull(log[1].substr(6));
  // Only written bytes count: the resume starts at or before the cut, never past it.
  EXPECT_GE(resumed, 262'144u);
  EXPECT_LE(resumed, 700'000u);
}

// The probe's answer breaks off, so the next request meets the new version.
TEST_F(Engine, ChangedTotalEndsWithChanged) {
  Resource before = Resource::random(4 * MiB, 13);
  before.drop_after = 600'000;
  Resource after = Resource::random(5 * MiB, 14);
  before.changes_to = std::make_shared<Resource>(after);
  before.change_after = 1;
  server.add("/changing.bin", before);
  auto result = fetch(server.url("/changing.bin"), connections(1));
  EXPECT_EQ(error_kind(result), Error::Kind::Changed);
  // The state is kept for inspection, but the file was never completed.
  EXPECT_FALSE(box.exists("changing.bin"));
  EXPECT_TRUE(box.exists("changing.bin.ondrix.json"));
}

TEST_F(Engine, ChangedEntityTagEndsWithChanged) {
  Resource before = Resource::random(4 * MiB, 15);
  before.etag = "\"one\"";
  Resource after = before;  // same size, new content
  after.body = testing::random_bytes(4 * MiB, 16);
  after.etag = "\"two\"";
  before.drop_after = 600'000;
  before.changes_to = std::make_shared<Resource>(after);
  before.change_after = 1;
  server.add("/etag.bin", before);
  EXPECT_EQ(error_kind(fetch(server.url("/etag.bin"), connections(1))), Error::Kind::Changed);
  // The later requests carried the first version's tag, so the server answered in full;
  // one such answer could be another node's copy, kChangedAfter in a row are a change.
  const auto log = server.requests("/etag.bin");
  ASSERT_EQ(log.size(), 1u + kChangedAfter);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].header("If-Range"), "\"one\"");
  EXPECT_FALSE(box.exists("etag.bin"));
}

// After a short answer the worker lets go of its segment once. Should another worker
// take the segment up in that moment, a second release would hand it out twice, and
// the two owners would write their streams at each other's positions.
// Credentials given with an address go only to hosts of its site (the registrable
// domain); the other headers go everywhere. After a redirect the segment requests, the
// retries included, go to the final address.
TEST_F(Engine, CredentialsStayOnTheSiteOfTheirAddress) {
  struct Case {
    const char* name;
    const char* final_host;
    std::uint64_t connections;
    bool credentials;  // expected at the final host's segment requests
  };
  const Case cases[] = {
      {"another site, one connection", "b.localhost", 1, false},
      {"another site, four connections", "b.localhost", 4, false},
      {"the same site, four connections", "cdn.a.localhost", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resource file = Resource::random(4 * MiB, 31);
    file.etag = "\"c\"";
    // The first answer is cut: with one connection the rest comes from a retry.
    file.drop_after = 512 * 1024;
    file.faulty_requests = 1;
    const std::string path = std::string("/final/") + c.final_host + ".bin";
    server.add(path, file);
    Resource moved;
    moved.redirect_status = 302;
    moved.location = server.url_for_host(c.final_host, path);
    server.add("/start", moved);
    server.clear_log();

    Options options = connections(c.connections);
    options.headers = {{"Cookie", "session=secret"},
                       {"Authorization", "Bearer secret"},
                       {"Proxy-Authorization", "Basic c2VjcmV0"},
                       {"Referer", "http://a.localhost/page"},
                       {"X-Everywhere", "1"}};
    const auto done = completed_path(fetch(server.url_for_host("a.localhost", "/start"), options));
    EXPECT_TRUE(testing::read_whole_file(done) == file.body);
    std::filesystem::remove(done);

    const auto first = server.requests("/start");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("Cookie"), "session=secret");
    const auto requests = server.requests(path);
    std::size_t segment_requests = 0;
    for (const auto& r : requests) {
      SCOPED_TRACE(r.header("Range").value_or("no range"));
      EXPECT_TRUE(r.header("Host").value_or("").starts_with(c.final_host));
      EXPECT_EQ(r.header("Referer"), "http://a.localhost/page");
      EXPECT_EQ(r.header("X-Everywhere"), "1");
      // The redirect itself is the client's: it drops them on any change of origin.
      if (r.header("Range") == "bytes=0-") continue;
      ++segment_requests;
      for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"})
        EXPECT_EQ(r.header(name).has_value(), c.credentials) << name;
    }
    EXPECT_GE(segment_requests, 1u);
  }
}

// An https address that moves to plain http on the same host: the site is the same, but
// what came over TLS never goes out in clear, on no segment request or retry.
TEST_F(Engine, CredentialsOfAnHttpsAddressNeverGoToHttp) {
  testing::TestServer tls{{.tls = true}};
  Resource file = Resource::random(4 * MiB, 32);
  file.etag = "\"p\"";
  file.drop_after = 300 * 1024;  // a retry too
  file.faulty_requests = 2;
  server.add("/plain.bin", file);
  Resource moved;
  moved.redirect_status = 302;
  moved.location = server.url("/plain.bin");
  tls.add("/secure", moved);

  Options options = connections(4);
  options.headers = {{"Cookie", "session=secret"},
                     {"Authorization", "Bearer secret"},
                     {"Proxy-Authorization", "Basic c2VjcmV0"},
                     {"X-Everywhere", "1"}};
  const auto done = completed_path(fetch(tls.url("/secure"), options));
  EXPECT_TRUE(testing::read_whole_file(done) == file.body);

  ASSERT_EQ(tls.requests("/secure").size(), 1u);
  EXPECT_EQ(tls.requests("/secure")[0].header("Cookie"), "session=secret");
  const auto requests = server.requests("/plain.bin");
  EXPECT_GE(requests.size(), 4u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.header("Range").value_or("no range"));
    EXPECT_EQ(r.header("X-Everywhere"), "1");
    for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"}) EXPECT_FALSE(r.header(name)) << name;
  }
}

// Names from the server: no hidden file in the folder, no text turned around on screen.
TEST_F(Engine, ServerNamesMakeNoHiddenFilesNorTurnedText) {
  const struct {
    const char* path;
    const char* disposition;
    const char* expected;
  } cases[] = {
      {"/.bash_profile", "", "_bash_profile"},
      {"/named", "attachment; filename=\".xsessionrc\"", "_xsessionrc"},
      {"/turned", "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe", "invoice_fdp.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Resource r = Resource::random(1000, 3);
    r.content_disposition = c.disposition;
    server.add(c.path, r);
    const auto done = completed_path(fetch(server.url(c.path)));
    EXPECT_EQ(done.filename(), c.expected);
    EXPECT_EQ(done.parent_path(), box.path());
  }
  for (const auto& e : std::filesystem::directory_iterator(box.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with('.')) << e.path();
}

TEST_F(Engine, AShortAnswerLetsGoOfItsSegmentOnlyOnce) {
  Resource cut = Resource::random(MiB, 31);
  cut.length = testing::BodyLength::close_delimited;  // the cut reads as a clean end
  cut.drop_after = 100'000;
  server.add("/cut.bin", cut);
  box.write_file("cut.bin.part", std::string(MiB, '\0'));
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    server.clear_log();
    auto shared = std::make_shared<Shared>();
    shared->url = server.url("/cut.bin");
    shared->part_path = box / "cut.bin.part";
    shared->client = client;
    shared->plan = segments::plan({{0, MiB, 0}}, MiB);  // too small to split
    shared->size = MiB;
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto worker = asio::co_spawn(rt.executor(), segment_worker(shared, std::move(crx), std::nullopt), asio::use_future);
    const auto active = [&] {
      std::lock_guard lock(shared->plan_mutex);
      return static_cast<bool>(shared->plan.active[0]);
    };
    ASSERT_TRUE(testing::wait_until(active));
    // Hold the plan lock, letting go only for a moment at a time, so that the worker
    // moves one locked step at a time and the segment is taken up right after the
    // worker's release, before it returns.
    bool taken = false;
    // A slow machine may let the worker take the segment up again after its back-off
    // and cut it once more before the test gets the lock; what counts is that no
    // request follows the take.
    std::size_t requests_at_take = 0;
    {
      std::unique_lock lock(shared->plan_mutex);
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           !taken && std::chrono::steady_clock::now() < deadline;) {
        if (!shared->plan.active[0]) {
          taken = segments::next_work(shared->plan) == 0u;
          requests_at_take = server.request_count("/cut.bin");
          break;
        }
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    ASSERT_TRUE(taken);
    ASSERT_GE(requests_at_take, 1u);
    // The worker backs off for a second, then finds nothing it may take and returns.
    ASSERT_TRUE(testing::wait_until([&] {
      return worker.wait_for(0s) == std::future_status::ready || server.request_count("/cut.bin") > requests_at_take;
    }));
    EXPECT_TRUE(active()) << "the worker released a segment it no longer held";
    EXPECT_EQ(server.request_count("/cut.bin"), requests_at_take);
    ctx.send(true);
    EXPECT_EQ(worker.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(worker.get().ok());
  }
}

// A server that ignores If-Range serves the new version's bytes for a range of the old
// one; its entity tag is the only sign of the change.
TEST_F(Engine, ARangeOfAnotherVersionEndsWithChanged) {
  constexpr std::size_t size = MiB;
  const std::string before = testing::random_bytes(size, 32);
  const std::string after = testing::random_bytes(size, 33);
  auto answered = std::make_shared<std::atomic<int>>(0);
  Resource r;
  r.handler = [=](const testing::Request& req) {
    const bool first = answered->fetch_add(1) == 0;
    const std::string range = req.header("Range").value_or("");
    const std::size_t from = range.starts_with("bytes=") ? std::stoull(range.substr(6)) : 0;
    const std::string& body = first ? before : after;
    std::string head = "HTTP/1.1 206 Partial Content\r\nETag: " + std::string(first ? "\"a\"" : "\"b\"") +
                       "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                       std::to_string(size) + "\r\nContent-Length: " + std::to_string(size - from) +
                       "\r\nConnection: close\r\n\r\n";
    // The first answer breaks off after one full buffer, so a second request follows.
    return testing::RawReply{head + body.substr(from, first ? 300'000 : size - from)};
  };
  server.add("/versions.bin", r);
  auto result = fetch(server.url("/versions.bin"), connections(1));
  EXPECT_EQ(error_kind(result), Error::Kind::Changed);
  EXPECT_FALSE(box.exists("versions.bin"));
  const auto log = server.requests("/versions.bin");
  ASSERT_EQ(log.size(), 1u + kChangedAfter);  // the new tag held over answers in a row
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].header("If-Range"), "\"a\"");
}

TEST_F(Engine, EmptyResourceCompletesAsAnEmptyFile) {
  Resource empty;
  empty.body = "";
  server.add("/empty.bin", empty);
  const auto file = completed_path(fetch(server.url("/empty.bin"), connections(4)));
  EXPECT_EQ(file, box / "empty.bin");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_FALSE(box.exists("empty.bin.part"));
}

// ---- resume -----------------------------------------------------------------------

class Resume : public Engine {
 protected:
  void SetUp() override {
    resource = Resource::random(4 * MiB, 17);
    resource.etag = "\"r\"";
    server.add("/r.bin", resource);
  }
  void write_state(std::vector<Segment> segments, std::string etag = "\"r\"", std::uint64_t size = 4 * MiB,
                   std::string_view path = "/r.bin") {
    state::SavedState s{server.url(path), state::Validator{size, etag, std::nullopt, {}}, std::move(segments)};
    box.write_file("r.bin.ondrix.json", state::serialize(s));
  }
  // ".part" holding the real bytes of [0, filled) and zeros after.
  void write_part(std::uint64_t filled, std::uint64_t length = 4 * MiB) {
    std::string part(length, '\0');
    std::copy_n(resource.body.begin(), std::min(filled, length), part.begin());
    box.write_file("r.bin.part", part);
  }
  Resource resource;
};

TEST_F(Resume, ContinuesFromTheSavedPositions) {
  write_state({{0, 2 * MiB, 2 * MiB}, {2 * MiB, 4 * MiB, 3 * MiB}});
  write_part(3 * MiB);
  const auto file = completed_path(fetch(server.url("/r.bin"), connections(1)));
  EXPECT_EQ(file, box / "r.bin");  // the saved name is reused although ".part" exists
  EXPECT_EQ(testing::read_whole_file(file), resource.body);
  EXPECT_EQ(server.range_log("/r.bin"), (std::vector<std::string>{"bytes=0-", mib(3)}));
  EXPECT_FALSE(box.exists("r.bin.ondrix.json"));
  EXPECT_FALSE(box.exists("r.bin.part"));
}

TEST_F(Resume, UnsoundOrForeignStatesStartOver) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::uint64_t part_length;
    std::string etag = "\"r\"";
  };
  const Case cases[] = {
      {"pos past end", {{0, 2 * MiB, 3 * MiB}, {2 * MiB, 4 * MiB, 3 * MiB}}, 4 * MiB},
      {"gap", {{0, 1 * MiB, 1 * MiB}, {2 * MiB, 4 * MiB, 3 * MiB}}, 4 * MiB},
      {"short part", {{0, 2 * MiB, 2 * MiB}, {2 * MiB, 4 * MiB, 3 * MiB}}, 1 * MiB},
      {"long part", {{0, 2 * MiB, 2 * MiB}, {2 * MiB, 4 * MiB, 3 * MiB}}, 5 * MiB},
      {"another version", {{0, 2 * MiB, 2 * MiB}, {2 * MiB, 4 * MiB, 3 * MiB}}, 4 * MiB, "\"old\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    write_state(c.segments, c.etag);
    // Wrong bytes where the state claims data: a resume would keep them.
    box.write_file("r.bin.part", std::string(c.part_length, 'X'));
    const auto file = completed_path(fetch(server.url("/r.bin"), connections(1)));
    // The name is kept: no numbered file beside an old full-size ".part".
    EXPECT_EQ(file, box / "r.bin");
    EXPECT_EQ(testing::read_whole_file(file), resource.body);
    EXPECT_EQ(server.range_log("/r.bin"), std::vector<std::string>{"bytes=0-"});
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(box.path()))
      left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"r.bin"});
    std::filesystem::remove(file);
  }
}

// A run that starts over must not leave the old claims beside the new, zero-filled
// ".part": a crash before its first save would resume those zeros as downloaded.
TEST_F(Resume, StartingOverDropsTheOldClaimsAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> part_length;  // nullopt: no ".part"
  };
  const Case cases[] = {{"part missing", std::nullopt}, {"part short", 1 * MiB}};
  Resource slow = resource;
  slow.drip_bytes = 16 * 1024;
  slow.drip_every = 20ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.add("/slow/r.bin", slow);
    write_state({{0, 4 * MiB, 4 * MiB}}, "\"r\"", 4 * MiB, "/slow/r.bin");
    std::filesystem::remove(box / "r.bin.part");
    if (c.part_length) write_part(*c.part_length, *c.part_length);
    auto running = start(server.url("/slow/r.bin"), connections(1));
    ASSERT_TRUE(testing::wait_until([&] {
      std::error_code ec;
      return std::filesystem::file_size(box / "r.bin.part", ec) == 4 * MiB && !ec;
    }));
    // What a crash right now would leave on disk.
    const auto crashed = box.make_dir(std::string("crash-") + (c.part_length ? "short" : "missing"));
    std::filesystem::copy_file(box / "r.bin.part", crashed / "r.bin.part");
    if (box.exists("r.bin.ondrix.json")) std::filesystem::copy_file(box / "r.bin.ondrix.json", crashed / "r.bin.ondrix.json");
    running.stop();
    ASSERT_TRUE(running.get().ok());
    server.add("/slow/r.bin", resource);  // the same download, now at full speed
    const auto file = completed_path(start(server.url("/slow/r.bin"), connections(1), crashed).get());
    EXPECT_TRUE(testing::read_whole_file(file) == resource.body) << "zeros resumed as downloaded";
  }
}

// A kill at any instant after ".part" exists must leave a state beside it: without one
// the next run counts ".part" as taken and downloads again under a numbered name,
// leaving the old ".part" behind.
TEST_F(Resume, AKillRightAfterPreparationLeavesAPairTheNextRunResumes) {
  Resource stalled = resource;
  stalled.drip_bytes = 1;
  stalled.drip_every = 1s;  // the first flush is far away: nothing but the preparation
  server.add("/stalled/r.bin", stalled);
  auto running = start(server.url("/stalled/r.bin"), connections(1));
  ASSERT_TRUE(testing::wait_until([&] {
    std::error_code ec;
    return std::filesystem::file_size(box / "r.bin.part", ec) == 4 * MiB && !ec;
  }));
  // What a kill right now would leave: the state first, so it claims no more than the
  // copied ".part" holds.
  const auto crashed = box.make_dir("crash");
  ASSERT_TRUE(box.exists("r.bin.ondrix.json")) << "a prepared .part without a resume state";
  std::filesystem::copy_file(box / "r.bin.ondrix.json", crashed / "r.bin.ondrix.json");
  std::filesystem::copy_file(box / "r.bin.part", crashed / "r.bin.part");
  const auto saved = state::parse(testing::read_whole_file(crashed / "r.bin.ondrix.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->segments, (std::vector<Segment>{{0, 4 * MiB, 0}}));
  running.stop();
  ASSERT_TRUE(running.get().ok());

  server.add("/stalled/r.bin", resource);  // the same download, now at full speed
  const auto file = completed_path(start(server.url("/stalled/r.bin"), connections(2), crashed).get());
  EXPECT_EQ(file, crashed / "r.bin");
  EXPECT_TRUE(testing::read_whole_file(file) == resource.body);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(crashed)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"r.bin"});
}

// What a kill between the final rename and the state's removal leaves: the finished
// file and a state claiming every byte of a ".part" that is gone. The next download of
// that name, whatever its answer, trusts nothing of it, keeps the finished file and
// leaves no state behind.
TEST_F(Resume, AStateLeftBesideTheFinishedFileIsDroppedByTheNextRun) {
  struct Case {
    const char* name;
    const char* path;  // the address of the next run
    const char* etag;  // the stale state's
  };
  Resource whole = resource;
  whole.ranges = false;
  server.add("/whole/r.bin", whole);
  const Case cases[] = {
      {"the same version", "/r.bin", "\"r\""},
      {"another version", "/r.bin", "\"old\""},
      {"an answer without ranges", "/whole/r.bin", "\"r\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string killed = std::string("killed-") + c.name;
    const auto folder = box.make_dir(killed);
    box.write_file(killed + "/r.bin", resource.body);
    state::SavedState stale{server.url("/r.bin"), state::Validator{4 * MiB, c.etag, std::nullopt, {}},
                            {{0, 2 * MiB, 2 * MiB}, {2 * MiB, 4 * MiB, 4 * MiB}}};
    box.write_file(killed + "/r.bin.ondrix.json", state::serialize(stale));
    const auto file = completed_path(start(server.url(c.path), connections(2), folder).get());
    EXPECT_EQ(file, folder / "r (1).bin");
    EXPECT_TRUE(testing::read_whole_file(file) == resource.body);
    EXPECT_TRUE(testing::read_whole_file(folder / "r.bin") == resource.body) << "the finished file changed";
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"r.bin", "r (1).bin"}));
  }
}

TEST_F(Resume, AStateOfAnotherVersionNeverClaimsTheUsersFile) {
  box.write_file("r.bin", "the user's own file");
  write_state({{0, 4 * MiB, 4 * MiB}}, "\"old\"");
  const auto file = completed_path(fetch(server.url("/r.bin"), connections(2)));
  EXPECT_EQ(file, box / "r (1).bin");
  EXPECT_EQ(box.read_file("r.bin"), "the user's own file");
  EXPECT_EQ(testing::read_whole_file(file), resource.body);
}

// ---- a full disk --------------------------------------------------------------------

// A disk too small for the file: an error naming the cause, never a success, nothing
// left behind, and the download once there is room.
TEST_F(Engine, AFullDiskEndsInADiskErrorAndResumesOnceThereIsRoom) {
  testing::SmallDisk disk(box.make_dir("small"), 3 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.why_not();
  Resource resource = Resource::random(8 * MiB, 43);
  resource.etag = "\"d\"";
  server.add("/d.bin", resource);
  Options full = connections(4);
  full.retries = 0;  // the disk stays full: no retry could succeed
  const auto failed = start(server.url("/d.bin"), full, disk.path()).get();
  ASSERT_FALSE(failed.ok()) << "a download into a full disk reported success";
  i18n::set_language("en");
  EXPECT_EQ(failed.error().kind(), Error::Kind::Io);
  const std::string shown = failed.error().text();
  EXPECT_TRUE(shown.starts_with("disk: ")) << shown;
  EXPECT_NE(shown.find(std::strerror(ENOSPC)), std::string::npos) << shown;
  // The file never fitted: its claim gives back what it took, the disk is as it was.
  std::vector<std::string> after_failure;
  for (const auto& e : std::filesystem::directory_iterator(disk.path()))
    after_failure.push_back(e.path().filename().string());
  EXPECT_EQ(after_failure, std::vector<std::string>{});

  ASSERT_TRUE(disk.resize(32 * MiB));
  const auto file = completed_path(start(server.url("/d.bin"), connections(4), disk.path()).get());
  EXPECT_EQ(file, disk.path() / "d.bin");
  EXPECT_TRUE(testing::read_whole_file(file) == resource.body);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(disk.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"d.bin"});
}

// A file system that states no size (tmpfs mounted with size=0, like ramfs and many FUSE
// ones) states no free space either, yet writes work there: every connection count
// completes.
TEST_F(Engine, AFileSystemThatStatesNoSizeTakesRangedDownloads) {
  testing::SmallDisk sizeless(box.make_dir("sizeless"), 0);
  if (!sizeless.mounted()) GTEST_SKIP() << "no tmpfs to mount with size=0: " << sizeless.why_not();
  ASSERT_EQ(testing::total_bytes(sizeless.path()), 0u) << "this tmpfs states a size";
  Resource resource = Resource::random(4 * MiB, 47);
  resource.etag = "\"z\"";
  server.add("/z.bin", resource);
  for (const std::uint64_t n : {1, 4, 16}) {
    SCOPED_TRACE(n);
    const auto file =
        completed_path(start(server.url("/z.bin"), connections(n), sizeless.path()).get());
    EXPECT_TRUE(testing::read_whole_file(file) == resource.body);
    std::filesystem::remove(file);
  }
}

// A process that may write into the blocks ext4 keeps back (root here) is refused only
// what a single stream's writes would be refused: a file that fits with those blocks.
TEST_F(Engine, TheReservedBlocksCountForAProcessThatMayUseThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the reserved blocks are not ours to use";
  testing::SmallExt4 disk(box.make_dir("reserved"), box / "reserved.img", 48 * MiB, 25);
  if (!disk.mounted()) GTEST_SKIP() << "no ext4 to mount: " << disk.why_not();
  const std::uint64_t unreserved = testing::free_bytes(disk.path());
  const std::uint64_t size = unreserved + 4 * MiB;  // past what others may use, within the rest
  Resource resource = Resource::random(size, 48);
  resource.etag = "\"r\"";
  server.add("/r.bin", resource);
  const auto file = completed_path(start(server.url("/r.bin"), connections(4), disk.path()).get());
  EXPECT_TRUE(testing::read_whole_file(file) == resource.body);
}

// A claim whose file does not fit gives back all it took, on ext4 (which keeps what a
// failed reservation got) as on tmpfs: the free space is what it was, nothing is left,
// and a file that fits then completes; a resume whose rest does not fit reserves nothing.
TEST_F(Engine, AClaimThatDoesNotFitGivesTheSpaceBack) {
  struct Case {
    const char* name;
    std::uint64_t too_big;
  };
  const Case cases[] = {{"tmpfs", 8 * MiB}, {"ext4", 64 * MiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = box.make_dir(std::string("disk_") + c.name);
    std::optional<testing::SmallDisk> tmpfs;
    std::optional<testing::SmallExt4> ext4;
    bool mounted = false;
    std::string why;
    if (c.name == std::string("tmpfs")) {
      tmpfs.emplace(folder, 3 * MiB);
      mounted = tmpfs->mounted();
      why = tmpfs->why_not();
    } else {
      ext4.emplace(folder, box / "ext4.img", 32 * MiB);
      mounted = ext4->mounted();
      why = ext4->why_not();
    }
    if (!mounted) {
      std::printf("skipped on %s: %s\n", c.name, why.c_str());
      continue;
    }
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename() != "lost+found") names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::string big_path = std::string("/big_") + c.name + ".bin";
    Resource big = Resource::random(c.too_big, 45);
    big.etag = "\"b\"";
    server.add(big_path, big);
    const std::uint64_t before = testing::free_bytes(folder);
    const auto failed = start(server.url(big_path), connections(4), folder).get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), Error::Kind::Io);
    EXPECT_NE(failed.error().detail().find(std::strerror(ENOSPC)), std::string::npos) << failed.error().detail();
    EXPECT_EQ(testing::free_bytes(folder), before) << "the failed claim kept disk space";
    EXPECT_EQ(listing(), std::vector<std::string>{});

    // A resume of a ".part" of the whole length (sparse) whose rest does not fit.
    const std::filesystem::path part = folder / ("resumed_" + std::string(c.name) + ".bin.part");
    {
      std::ofstream out(part, std::ios::binary);
    }
    std::filesystem::resize_file(part, c.too_big);
    const std::string resumed_path = "/resumed_" + std::string(c.name) + ".bin";
    server.add(resumed_path, big);
    ASSERT_TRUE(state::save_now(folder / ("resumed_" + std::string(c.name) + ".bin"),
                                state::SavedState{server.url(resumed_path), state::Validator{c.too_big, "\"b\"", {}, {}},
                                                  {{0, c.too_big, 4096}}})
                    .ok());
    const std::uint64_t before_resume = testing::free_bytes(folder);
    const auto refused = start(server.url(resumed_path), connections(4), folder).get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Io);
    EXPECT_EQ(testing::free_bytes(folder), before_resume) << "the refused resume reserved disk space";
    std::filesystem::remove(part);
    state::remove_now(folder / ("resumed_" + std::string(c.name) + ".bin"));

    const std::string small_path = std::string("/small_") + c.name + ".bin";
    Resource small = Resource::random(MiB, 46);
    small.etag = "\"s\"";
    server.add(small_path, small);
    const auto file = completed_path(start(server.url(small_path), connections(4), folder).get());
    EXPECT_TRUE(testing::read_whole_file(file) == small.body);
    EXPECT_EQ(listing(), std::vector<std::string>{file.filename().string()});
  }
}

// A common network failure reads in the user's language, once, naming the host and port;
// the client's own English text is not repeated inside it. A failure at the proxy names
// the proxy; a handshake's common faults say what went wrong. Real peers: tinyproxy,
// microsocks, nginx spoken to over TLS at its plain port, OpenSSL's own test server.
TEST_F(Engine, CommonNetworkFailuresReadInTheUsersLanguage) {
  // An OpenSSL server on the shared certificate with its own protocol choice.
  struct TlsPeer {
    explicit TlsPeer(std::vector<std::string> protocol) {
      const auto& certificate = testing::shared_certificate();
      std::vector<std::string> argv = {"/usr/bin/openssl",
                                       "s_server",
                                       "-quiet",
                                       "-accept",
                                       "127.0.0.1:" + std::to_string(port),
                                       "-cert",
                                       certificate.cert_file().string(),
                                       "-key",
                                       certificate.key_file().string()};
      argv.insert(argv.end(), protocol.begin(), protocol.end());
      process = std::make_unique<testing::ChildProcess>(argv);
      EXPECT_TRUE(testing::wait_until([&] { return testing::accepts_connections(port); }))
          << "openssl s_server";
    }
    std::string peer() const { return "127.0.0.1:" + std::to_string(port); }
    std::uint16_t port = testing::free_loopback_port();
    std::unique_ptr<testing::ChildProcess> process;
  };
  // Asks for a client certificate in TLS 1.2, so that the handshake ends in an alert.
  const TlsPeer asks_certificate({"-tls1_2", "-Verify", "1", "-verify_return_error"});
  // Speaks TLS 1.1 alone, as an old server does.
  const TlsPeer old_tls({"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  const testing::Tinyproxy http_proxy;
  const testing::Microsocks socks_proxy;
  testing::NginxOptions plain_only;
  plain_only.https = false;
  const testing::Nginx web(plain_only);
  server.add("/f.bin", Resource::random(1000, 47));

  struct Case {
    const char* name;
    std::string url;
    std::string proxy;  // "" direct
    Error::Cause cause;
    std::string german, arabic;  // "" not checked
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const std::string plain = "127.0.0.1:" + std::to_string(server.port());
  const std::string web_at = "127.0.0.1:" + std::to_string(web.http_port());
  const std::string http_at = "127.0.0.1:" + std::to_string(http_proxy.port());
  const std::string socks_at = "127.0.0.1:" + std::to_string(socks_proxy.port());
  const std::string secure_de =
      "Netzwerk: die sichere Verbindung konnte nicht hergestellt werden: ";
  const Case cases[] = {
      {"refused", "http://" + closed + "/f.bin", "", Error::Cause::Refused,
       "Netzwerk: der Server hat die Verbindung abgelehnt (" + closed + ")", ""},
      {"a proxy that refuses", "http://" + plain + "/f.bin", "http://" + closed,
       Error::Cause::ProxyRefused,
       "Netzwerk: der Proxy " + closed + " hat die Verbindung abgelehnt",
       "الشبكة: رفض الوكيل " + closed + " الاتصال"},
      {"a plain server at an https address", "https://" + web_at + "/f.bin", "", Error::Cause::Tls,
       secure_de + "der Server verwendet unter dieser Adresse keine sichere Verbindung (" + web_at +
           ")",
       "الشبكة: تعذّر إنشاء الاتصال الآمن: لا يستخدم الخادم اتصالًا آمنًا على هذا العنوان (" + web_at +
           ")"},
      {"a handshake refused", "https://" + asks_certificate.peer() + "/f.bin", "",
       Error::Cause::Tls,
       secure_de + "der Server hat die sichere Verbindung abgelehnt (" + asks_certificate.peer() +
           ")",
       ""},
      {"no protocol version in common", "https://" + old_tls.peer() + "/f.bin", "",
       Error::Cause::Tls,
       secure_de +
           "Server und Programm haben keine gemeinsame Version des Sicherheitsprotokolls (" +
           old_tls.peer() + ")",
       ""},
      {"a proxy that opens no tunnel", "https://" + closed + "/f.bin", http_proxy.url(),
       Error::Cause::ProxyTunnel, "", ""},
      {"a SOCKS proxy that cannot reach the server", "http://" + closed + "/f.bin",
       "socks5h://" + socks_at, Error::Cause::ProxyTarget,
       "Netzwerk: der Proxy " + socks_at + " konnte den Server nicht erreichen", ""},
  };
  Options once;
  once.retries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::Options o = client_options();
    if (!c.proxy.empty()) o.proxy_for = [proxy = c.proxy](std::string_view) { return proxy; };
    client = std::make_shared<httpclient::Client>(rt.executor(), o);
    i18n::set_language("de");
    const auto result = fetch(c.url, once);
    ASSERT_FALSE(result.ok());
    const Error& error = result.error();
    EXPECT_EQ(error.kind(), Error::Kind::Http);
    EXPECT_EQ(error.cause(), c.cause) << error.detail();
    const std::string german = error.text();
    if (!c.german.empty()) {
      EXPECT_EQ(german, c.german);
    }
    if (c.cause == Error::Cause::ProxyTunnel) {
      // tinyproxy's refusal of a port it does not tunnel to, or of a target it cannot reach.
      EXPECT_GE(error.code(), 400) << error.detail();
      EXPECT_EQ(german, "Netzwerk: der Proxy " + http_at +
                            " hat keine Verbindung zum Server hergestellt (Antwort " +
                            std::to_string(error.code()) + ")");
    }
    // Nothing of the client's or the TLS library's own text is shown.
    for (const char* english : {"Failed", "connect", "SSL", "OpenSSL", "error:", "CONNECT"}) {
      EXPECT_EQ(german.find(english), std::string::npos) << english << " in " << german;
    }
    i18n::set_language("ar");
    if (!c.arabic.empty()) {
      EXPECT_EQ(error.text(), c.arabic);
    }
  }
  i18n::set_language("fr");
}

// The client's account of a failure becomes the engine's cause: at the proxy whenever the
// proxy is known (or its setting failed), a handshake's fault beside the TLS cause.
TEST(NetworkError, TheClientsFailureBecomesTheEnginesCause) {
  using Kind = httpclient::Error::Kind;
  using Fault = httpclient::Error::ProxyFault;
  struct Case {
    const char* name;
    httpclient::Error error;
    Error::Cause cause;
    std::string proxy;
    std::uint16_t code = 0;
    Error::Handshake handshake = Error::Handshake::Unknown;
  };
  const auto failed = [](Kind kind, Fault fault = Fault::Unknown,
                         std::string proxy = "127.0.0.1:3128", int status = 0, int os_error = 0) {
    httpclient::Error e{kind, "client text", os_error, "example.org", 443};
    e.proxy = std::move(proxy);
    e.proxy_fault = fault;
    e.proxy_status = status;
    return e;
  };
  const auto tls = [](httpclient::Error::Handshake h) {
    httpclient::Error e{Kind::Tls, "SSL connect error", 0, "example.org", 443};
    e.handshake = h;
    return e;
  };
  const Case cases[] = {
      {"proxy not found", failed(Kind::Proxy, Fault::NotFound), Error::Cause::ProxyNotFound,
       "127.0.0.1:3128"},
      {"proxy refused", failed(Kind::Proxy, Fault::Refused), Error::Cause::ProxyRefused,
       "127.0.0.1:3128"},
      {"proxy out of reach", failed(Kind::Proxy, Fault::Unreachable),
       Error::Cause::ProxyUnreachable, "127.0.0.1:3128"},
      {"tunnel refused", failed(Kind::Proxy, Fault::Tunnel, "127.0.0.1:3128", 502),
       Error::Cause::ProxyTunnel, "127.0.0.1:3128", 502},
      {"an answer out of range", failed(Kind::Proxy, Fault::Tunnel, "127.0.0.1:3128", 70000),
       Error::Cause::ProxyTunnel, "127.0.0.1:3128", 999},
      {"credentials", failed(Kind::Proxy, Fault::Auth), Error::Cause::ProxyAuth, "127.0.0.1:3128"},
      {"target out of the proxy's reach", failed(Kind::Proxy, Fault::Target),
       Error::Cause::ProxyTarget, "127.0.0.1:3128"},
      {"another fault of the proxy", failed(Kind::Proxy), Error::Cause::ProxyFailed,
       "127.0.0.1:3128"},
      // A reset while the proxy is spoken to is the proxy's failure, not the server's.
      {"a proxy that resets", failed(Kind::Proxy, Fault::Unknown, "[::1]:1080", 0, ECONNRESET),
       Error::Cause::ProxyFailed, "[::1]:1080"},
      {"a setting", failed(Kind::Proxy, Fault::Setting, ""), Error::Cause::ProxySetting, ""},
      // Through a proxy, the server's own failures stay the server's.
      {"a timeout through a proxy", failed(Kind::Timeout), Error::Cause::Timeout, ""},
      {"a proxy error of no known proxy", failed(Kind::Proxy, Fault::Unknown, ""),
       Error::Cause::Unknown, ""},
      {"not TLS", tls(httpclient::Error::Handshake::NotTls), Error::Cause::Tls, "", 0,
       Error::Handshake::NotTls},
      {"handshake refused", tls(httpclient::Error::Handshake::Refused), Error::Cause::Tls, "", 0,
       Error::Handshake::Refused},
      {"no common version", tls(httpclient::Error::Handshake::Version), Error::Cause::Tls, "", 0,
       Error::Handshake::Version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = detail::network_error(c.error);
    EXPECT_EQ(e.kind(), Error::Kind::Http);
    EXPECT_EQ(e.cause(), c.cause);
    EXPECT_EQ(e.proxy(), c.proxy);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.handshake(), c.handshake);
    EXPECT_EQ(e.detail(), c.error.message);
    EXPECT_EQ(e.peer(), "example.org:443");
  }
}

// ---- stops ------------------------------------------------------------------------

TEST_F(Engine, StopEndsAStalledProbeAndAStalledSegmentHead) {
  Resource stalled;
  stalled.stall_head = true;
  server.add("/stall", stalled);
  auto probe = start(server.url("/stall"), Options{});
  ASSERT_TRUE(testing::wait_until([&] { return server.request_count("/stall") == 1; }));
  probe.stop();
  auto r = probe.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Stopped>(*r));

  // The probe is answered slowly; every later request hangs before its head.
  Resource slow = Resource::random(4 * MiB, 18);
  slow.drip_bytes = 16 * 1024;
  slow.drip_every = 20ms;
  Resource hang = slow;
  hang.stall_head = true;
  slow.changes_to = std::make_shared<Resource>(hang);
  slow.change_after = 1;
  server.add("/heads", slow);
  auto segmented_run = start(server.url("/heads"), connections(3));
  ASSERT_TRUE(testing::wait_until([&] { return server.request_count("/heads") == 3; }));
  segmented_run.stop();
  auto s = segmented_run.get();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(std::get<Stopped>(*s).path, box / "heads");
  EXPECT_TRUE(box.exists("heads.part"));
  EXPECT_TRUE(box.exists("heads.ondrix.json"));
}

TEST_F(Engine, StopUnderATinyLimitReturnsPromptly) {
  server.add("/limited.bin", Resource::random(2 * MiB, 19));
  Options o = connections(2);
  o.limiter = std::make_shared<limiter::Limiter>(1024);
  auto running = start(server.url("/limited.bin"), o);
  ASSERT_TRUE(testing::wait_until([&] { return running.progress.get().connections > 0; }));
  const auto asked = std::chrono::steady_clock::now();
  running.stop();
  ASSERT_EQ(running.result.wait_for(500ms), std::future_status::ready);
  auto r = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Stopped>(*r));
  // Chunks still waiting for the limiter were dropped, not written: what the state
  // claims stays within the one-second bucket and the little time that passed.
  const auto saved = state::parse(box.read_file("limited.bin.ondrix.json"));
  ASSERT_TRUE(saved);
  std::uint64_t claimed = 0;
  for (const auto& seg : saved->segments) claimed += seg.pos - seg.start;
  EXPECT_LE(claimed, 4096u);
}

// ---- straight writes and paid chunks -------------------------------------------

// A worker's open-ended answer runs past the end of its segment (here inside a received
// piece): what lies beyond is the next segment's, and is never written, whether the body
// goes straight to the file (one writer, no limit), through chunks, or through paid
// chunks (a limit).
TEST_F(Engine, ABodyRunningPastItsSegmentsEndIsCutThere) {
  constexpr std::uint64_t size = 2 * MiB;
  constexpr std::uint64_t end = MiB + 5'000;
  const Resource resource = Resource::random(size, 44);
  server.add("/cross.bin", resource);
  struct Case {
    const char* name;
    bool straight;
    bool limited;
  };
  for (const Case c : {Case{"straight writes", true, false}, Case{"chunks", false, false},
                       Case{"paid chunks", true, true}}) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    box.write_file("cross.bin.part", std::string(size, 'X'));
    auto shared = std::make_shared<Shared>();
    shared->url = server.url("/cross.bin");
    shared->part_path = box / "cross.bin.part";
    shared->client = client;
    shared->plan = segments::plan({{0, end, 0}, {end, size, size}}, MiB);
    shared->size = size;
    shared->straight_writes = c.straight;
    if (c.limited) shared->limiter = std::make_shared<limiter::Limiter>(std::uint64_t{1} << 40);  // never waits
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto worker = asio::co_spawn(rt.executor(), segment_worker(shared, std::move(crx), std::nullopt), asio::use_future);
    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(worker.get().ok());
    const std::string part = box.read_file("cross.bin.part");
    ASSERT_EQ(part.size(), size);
    EXPECT_TRUE(part.compare(0, end, resource.body, 0, end) == 0);
    EXPECT_TRUE(part.compare(end, size - end, std::string(size - end, 'X')) == 0) << "written past the segment's end";
    {
      std::lock_guard lock(shared->plan_mutex);
      EXPECT_EQ(shared->plan.segments[0].pos, end);
    }
    if (c.straight) {
      EXPECT_EQ(ranges("/cross.bin"), std::set<std::string>{"bytes=0-"});
    } else {
      // Several writers ask for closed ranges, each inside the segment.
      for (const auto& range : ranges("/cross.bin")) EXPECT_LT(std::stoull(range.substr(6)), end) << range;
    }
  }
}

// ---- the engine's clock ---------------------------------------------------------------

using testing::ManualClock;

// Whatever was posted to the blocking pool before has run: all its threads (8) are in
// the markers at once.
void drain_blocking_pool() {
  constexpr std::ptrdiff_t kThreads = 8;
  std::latch all(kThreads);
  std::vector<std::future<void>> markers;
  for (std::ptrdiff_t i = 0; i < kThreads; ++i)
    markers.push_back(
        asio::post(blocking_pool(), asio::use_future([&all] { all.arrive_and_wait(); })));
  for (auto& m : markers) m.wait();
}

// The saves come on the 8th tick (the first tick at once, so 1.75 s after the start), then
// on every 8th: 3.75 s, 5.75 s.
TEST_F(Engine, ResumeSavesComeOnEveryEighthTickFromTheStart) {
  Resource stalled = Resource::random(4 * MiB, 51);
  stalled.etag = "\"t\"";
  stalled.stall_after = 64 * 1024;  // then silent: nothing ends the download meanwhile
  server.add("/t.bin", stalled);
  auto clock = std::make_shared<ManualClock>();
  Options options = connections(1);
  options.clock = clock;
  auto running = start(server.url("/t.bin"), options);
  const auto state_inode = [&] {
    struct stat st {};
    return ::stat((box / "t.bin.ondrix.json").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() == 1; }))
      << "the driver does not tick on the clock";
  ino_t inode = state_inode();
  ASSERT_NE(inode, ino_t{0}) << "no state written at the start";
  std::vector<Clock::Duration> saved_at;
  Clock::Duration elapsed{};
  for (int tick = 1; tick <= 24; ++tick) {
    const auto moved = clock->advance();
    ASSERT_EQ(moved, std::chrono::milliseconds(250));
    elapsed += moved;
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() == 1; }));
    drain_blocking_pool();
    if (const ino_t now = state_inode(); now != inode) {
      saved_at.push_back(elapsed);
      inode = now;
    }
  }
  EXPECT_EQ(saved_at, (std::vector<Clock::Duration>{1750ms, 3750ms, 5750ms}));
  running.stop();
  auto r = running.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Stopped>(*r));
}

// Five retries: waits of 1, 2, 4, 8 and 16 s after the first five failures, and the
// sixth is the download's error.
TEST_F(Engine, BackOffWaitsDoubleUpToSixteenSecondsAndTheSixthFailureEndsIt) {
  const std::string body = testing::random_bytes(4 * MiB, 52);
  std::atomic<int> answered{0};
  // The probe's body is cut (the first failure); every later request gets 503.
  server.add("/f.bin", Resource{.handler = [&](const testing::Request&) {
               if (answered++ > 0)
                 return testing::RawReply{
                     "HTTP/1.1 503 Service Unavailable\r\n"
                     "Content-Length: 0\r\n\r\n"};
               return testing::RawReply{
                   "HTTP/1.1 206 Partial Content\r\nETag: \"f\"\r\n"
                   "Content-Range: bytes 0-4194303/4194304\r\nContent-Length: 4194304\r\n\r\n" +
                   body.substr(0, 100'000)};
             }});
  auto clock = std::make_shared<ManualClock>();
  Options options = connections(1);
  options.clock = clock;
  auto running = start(server.url("/f.bin"), options);
  for (int step = 0; step < 100'000 && running.result.wait_for(0s) != std::future_status::ready;
       ++step) {
    testing::wait_until([&] {
      return clock->sleepers() > 0 || running.result.wait_for(0s) == std::future_status::ready;
    });
    clock->advance();
  }
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::status(503))
      << engine::kind_name(r.error().kind()) << " " << r.error().detail();
  EXPECT_EQ(answered.load(), 6);
  std::vector<Clock::Duration> backoff;
  for (const auto d : clock->asked())
    if (d >= 1s) backoff.push_back(d);
  EXPECT_EQ(backoff, (std::vector<Clock::Duration>{1s, 2s, 4s, 8s, 16s}));
}

// A server that cuts every connection after 1 MiB: each cut request still moved its
// segment, so it starts a new run of failures (a 1 s wait) and the download completes.
TEST_F(Engine, ConnectionsCutAfterProgressNeverUseUpTheRetries) {
  for (const std::uint64_t n : {1u, 8u}) {
    SCOPED_TRACE(n);
    Resource cut = Resource::random(20 * MiB, 53);
    cut.etag = "\"cut\"";
    cut.drop_after = MiB;
    const std::string path = "/cut" + std::to_string(n) + ".bin";
    server.add(path, cut);
    auto clock = std::make_shared<ManualClock>();
    Options options = connections(n);
    options.clock = clock;
    auto running = start(server.url(path), options);
    for (int step = 0; step < 100'000 && running.result.wait_for(0s) != std::future_status::ready; ++step) {
      testing::wait_until([&] {
        return clock->sleepers() > 0 || running.result.wait_for(0s) == std::future_status::ready;
      });
      clock->advance();
    }
    const auto file = completed_path(running.get());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(testing::read_whole_file(file) == cut.body);
    EXPECT_GE(server.request_count(path), 20u);
    // A back-off is asked for from its due instant, which ticks may have come closer.
    for (const auto d : clock->asked()) EXPECT_LE(d, 1s) << "a cut after progress waits as a first failure";
  }
}

// Over https with 16 connections, a segment's next request goes on the connection of its
// last one: the handshakes are about one per connection, not one per request.
TEST_F(Engine, SegmentRequestsOverHttpsKeepTheirConnections) {
  testing::ServerOptions tls;
  tls.tls = true;
  testing::TestServer secure(tls);
  Resource file = Resource::random(32 * MiB, 61);
  file.etag = "\"tls\"";
  secure.add("/many.bin", file);
  Options o = connections(16);
  o.min_split = 256 * 1024;
  const auto path = completed_path(fetch(secure.url("/many.bin"), o));
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(testing::read_whole_file(path) == file.body);
  const std::size_t requests = secure.request_count("/many.bin");
  EXPECT_GE(requests, 32u) << "many segments, several requests each";
  // The probe's own, one per worker and a few cut by late splits.
  EXPECT_LE(secure.connection_count(), 26u) << requests << " requests";
}

// A file that cannot fit fails at once with the disk's error, before the disk is filled:
// its length is reserved first, no segment request follows the probe and nothing waits
// for a retry. The error names the download's file, not a side file.
TEST_F(Engine, ADiskTooSmallFailsAtOnceNamingTheDownload) {
  struct Case {
    const char* name;
    bool fill;  // the disk is full before the download starts
  };
  const Case cases[] = {{"too small for the file", false}, {"full", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SmallDisk disk(box.make_dir(c.fill ? "full" : "small"), 3 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.why_not();
    if (c.fill) {
      std::ofstream filler(disk.path() / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        filler.flush();
        if (!filler) break;
      }
    }
    Resource resource = Resource::random(8 * MiB, 44);
    resource.etag = "\"s\"";
    const std::string path = std::string("/") + (c.fill ? "full" : "small") + ".bin";
    server.add(path, resource);
    auto clock = std::make_shared<ManualClock>();
    Options options = connections(4);
    options.clock = clock;
    auto running = start(server.url(path), options, disk.path());
    for (int step = 0; step < 100'000 && running.result.wait_for(0s) != std::future_status::ready; ++step) {
      testing::wait_until([&] {
        return clock->sleepers() > 0 || running.result.wait_for(0s) == std::future_status::ready;
      });
      clock->advance();
    }
    const auto r = running.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    const std::string& detail = r.error().detail();
    EXPECT_NE(detail.find(std::strerror(ENOSPC)), std::string::npos) << detail;
    EXPECT_NE(detail.find((disk.path() / path.substr(1)).string()), std::string::npos) << detail;
    EXPECT_EQ(detail.find(".tmp"), std::string::npos) << detail;
    EXPECT_EQ(server.request_count(path), 1u) << "the download went on after the disk said no";
    for (const auto d : clock->asked()) EXPECT_LT(d, 1s) << "a disk error waited for a retry";
    struct stat st {};
    if (::stat((disk.path() / (path.substr(1) + ".part")).c_str(), &st) == 0) {
      EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, MiB) << "the disk was filled first";
    }
  }
}

// Bodies go straight into the file whenever one writer is all the plan can ever have.
TEST(Plan, OneWriterOnlyWhenNothingCanBeSplitOff) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    bool one_writer;
  };
  const Case cases[] = {
      {"a fresh file shorter than two splits", {{0, 2 * MiB - 1, 0}}, true},
      {"a fresh file of two splits", {{0, 2 * MiB, 0}}, false},
      {"a resumed file with little left", {{0, 8 * MiB, 7 * MiB}}, true},
      {"a resumed file with much left", {{0, 8 * MiB, MiB}}, false},
      {"two unfinished segments", {{0, MiB, 0}, {MiB, 2 * MiB - 1, MiB}}, false},
      {"one unfinished beside finished ones", {{0, MiB, MiB}, {MiB, 3 * MiB, 2 * MiB}}, true},
      {"all finished", {{0, MiB, MiB}}, true},
  };
  for (const auto& c : cases) {
    const auto plan = segments::plan(c.segments, MiB);
    EXPECT_EQ(one_writer_only(plan), c.one_writer) << c.name;
  }
}

// A stop while the body goes straight to the file ends the run at once; the state
// claims only bytes that are on disk, and the next run completes the file from them.
// One writer: one connection, or several for a file too short to split.
TEST_F(Engine, StopDuringStraightWritesKeepsOnlyWrittenClaims) {
  for (const auto& [size, connected] : {std::pair{4 * MiB, std::uint64_t{1}}, std::pair{MiB + MiB / 2, std::uint64_t{8}}}) {
    SCOPED_TRACE(connected);
    stop_during_straight_writes(size, connected);
  }
}

void Engine::stop_during_straight_writes(std::uint64_t size, std::uint64_t connected) {
  const std::string name = "s" + std::to_string(connected) + ".bin";
  Resource slow = Resource::random(size, 45);
  slow.drip_bytes = 16 * 1024;
  slow.drip_every = 10ms;
  slow.etag = "\"s\"";
  server.add("/" + name, slow);
  auto running = start(server.url("/" + name), connections(connected));
  ASSERT_TRUE(testing::wait_until([&] { return running.progress.get().downloaded >= 64 * 1024; }));
  running.stop();
  ASSERT_EQ(running.result.wait_for(10s), std::future_status::ready) << "the stop did not end the run";
  auto r = running.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Stopped>(*r));
  const auto saved = state::parse(box.read_file(name + ".ondrix.json"));
  ASSERT_TRUE(saved);
  const std::string part = box.read_file(name + ".part");
  std::uint64_t claimed = 0;
  for (const auto& seg : saved->segments) {
    claimed += seg.pos - seg.start;
    EXPECT_EQ(part.compare(seg.start, seg.pos - seg.start, slow.body, seg.start, seg.pos - seg.start), 0)
        << "the state claims bytes that are not on disk: " << seg.start << ".." << seg.pos;
  }
  EXPECT_GE(claimed, 64u * 1024);
  EXPECT_LT(claimed, size);

  Resource fast = slow;
  fast.drip_bytes = 0;
  server.add("/" + name, fast);
  const auto file = completed_path(fetch(server.url("/" + name), connections(2)));
  EXPECT_EQ(file, box / name);
  EXPECT_TRUE(testing::read_whole_file(file) == slow.body);
}

// The file arrives at a steady pace until the end is near, when the server holds the
// rest: the save put off while the end seemed near follows once the pace drops, and
// claims only bytes that are on disk.
TEST_F(Engine, AStallNearTheEndStillGetsItsSave) {
  Resource held = Resource::random(16 * MiB, 47);
  held.etag = "\"h\"";
  held.drip_bytes = 64 * 1024;
  held.drip_every = 10ms;
  held.stall_after = 14 * MiB;
  server.add("/h.bin", held);
  auto running = start(server.url("/h.bin"), connections(1));
  std::optional<state::SavedState> saved;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        saved = state::parse(box.exists("h.bin.ondrix.json") ? box.read_file("h.bin.ondrix.json") : "");
        return saved && saved->segments.size() == 1 && saved->segments[0].pos == *held.stall_after;
      },
      20s))
      << "no save claimed the held download's bytes";
  running.stop();
  ASSERT_TRUE(running.get().ok());
  ASSERT_TRUE(saved);
  const std::string part = box.read_file("h.bin.part");
  EXPECT_EQ(part.compare(0, *held.stall_after, held.body, 0, *held.stall_after), 0);
}

// One connection's body is written in reads larger than curl's pieces: the bytes that
// came before the server fell silent are on disk and shown at once, not held back for
// pieces that are not coming, and a stop then keeps every one of them.
TEST_F(Engine, BytesBeforeASilenceAreWrittenAtOnce) {
  Resource held = Resource::random(4 * MiB, 53);
  held.etag = "\"q\"";
  held.stall_after = 3 * MiB + 12'345;
  server.add("/q.bin", held);
  // The silence outlasts the wait: an idle timeout's retry would write the bytes too.
  auto o = client_options();
  o.idle_read_timeout = 120s;
  client = std::make_shared<httpclient::Client>(rt.executor(), o);
  auto running = start(server.url("/q.bin"), connections(1));
  EXPECT_TRUE(testing::wait_until([&] { return running.progress.get().downloaded == *held.stall_after; }, 30s))
      << "shown: " << running.progress.get().downloaded;
  running.stop();
  ASSERT_TRUE(running.get().ok());
  const auto saved = state::parse(box.read_file("q.bin.ondrix.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->segments.size(), 1u);
  EXPECT_EQ(saved->segments[0].pos, *held.stall_after);
  const std::string part = box.read_file("q.bin.part");
  EXPECT_EQ(part.compare(0, *held.stall_after, held.body, 0, *held.stall_after), 0);
}

// The saves of one download may overlap on the blocking pool: whatever order they end
// in, the state on disk is the newest one taken, and none lands beside the finished file.
TEST(SaveGate, OlderSavesAndSavesAfterThePublicationWriteNothing) {
  testing::Sandbox box{"ondrix-gate"};
  const auto destination = box / "f.bin";
  const auto part = box / "f.bin.part";
  box.write_file("f.bin.part", std::string(4096, 'x'));
  const auto saved_at = [](std::uint64_t pos) {
    return state::SavedState{"http://h/f.bin", state::Validator{4096, "\"e\"", std::nullopt, {}}, {{0, 4096, pos}}};
  };
  const auto on_disk = [&]() -> std::optional<std::uint64_t> {
    if (!box.exists("f.bin.ondrix.json")) return std::nullopt;
    auto s = state::parse(box.read_file("f.bin.ondrix.json"));
    if (!s || s->segments.empty()) return std::nullopt;
    return s->segments[0].pos;
  };

  SaveGate gate;
  EXPECT_FALSE(save_state(gate, 2, part, destination, saved_at(2048)));
  EXPECT_EQ(on_disk(), 2048u);
  EXPECT_FALSE(save_state(gate, 1, part, destination, saved_at(1024))) << "an older save is no failure";
  EXPECT_EQ(on_disk(), 2048u) << "an older save replaced a newer one";
  EXPECT_FALSE(save_state(gate, 3, part, destination, saved_at(3072)));
  EXPECT_EQ(on_disk(), 3072u);

  std::filesystem::path given = destination;
  ASSERT_FALSE(publish_saved(gate, part, given));
  EXPECT_EQ(given, destination);
  EXPECT_FALSE(box.exists("f.bin.ondrix.json"));
  box.write_file("f.bin.part", "a later download's");  // the name is free again
  EXPECT_FALSE(save_state(gate, 4, part, destination, saved_at(4096)));
  EXPECT_FALSE(box.exists("f.bin.ondrix.json")) << "a save that ended after the publication wrote a state";

  // A flush that fails is reported and writes nothing.
  SaveGate other;
  const auto missing = box / "gone.bin";
  const auto failed = save_state(other, 1, box / "gone.bin.part", missing, saved_at(1024));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), Error::Kind::Io);
  EXPECT_NE(failed->detail().find("cannot flush"), std::string::npos) << failed->detail();
  EXPECT_FALSE(box.exists("gone.bin.ondrix.json"));
}

// A limit switched on mid-download: from the next received piece on, every byte is paid
// for before it is written (the limiter's clock is read for each payment), and the
// piece at the switch is neither lost nor written twice.
TEST_F(Engine, ALimitSetMidDownloadTakesOverWithoutLosingBytes) {
  Resource slow = Resource::random(2 * MiB, 46);
  slow.drip_bytes = 16 * 1024;
  slow.drip_every = 10ms;
  server.add("/l.bin", slow);
  auto reads = std::make_shared<std::atomic<int>>(0);
  Options o = connections(1);
  o.limiter = std::make_shared<limiter::Limiter>(0, [reads] {
    reads->fetch_add(1);
    return std::chrono::steady_clock::now();
  });
  auto running = start(server.url("/l.bin"), o);
  ASSERT_TRUE(testing::wait_until([&] { return running.progress.get().downloaded > 0; }));
  ASSERT_LT(running.progress.get().downloaded, 2 * MiB) << "too fast to switch mid-download";
  o.limiter->set_rate(std::uint64_t{1} << 40);  // limited, yet never waits
  const int at_switch = reads->load();
  const auto file = completed_path(running.get());
  EXPECT_TRUE(testing::read_whole_file(file) == slow.body);
  EXPECT_GT(reads->load(), at_switch) << "bytes after the switch went unpaid";
}

TEST_F(Engine, TwoDownloadsShareOneLimit) {
  server.add("/a.bin", Resource::random(384 * 1024, 20));
  server.add("/b.bin", Resource::random(384 * 1024, 21));
  Options o = connections(1);
  const std::uint64_t rate = 256 * 1024;
  o.limiter = std::make_shared<limiter::Limiter>(rate);
  const auto began = std::chrono::steady_clock::now();
  auto a = start(server.url("/a.bin"), o);
  auto b = start(server.url("/b.bin"), o);
  EXPECT_FALSE(completed_path(a.get()).empty());
  EXPECT_FALSE(completed_path(b.get()).empty());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // 768 KiB against 256 KiB/s with a full one-second bucket: at least 2 s for both
  // together, where either alone would have needed only 0.5 s.
  EXPECT_GE(elapsed, 1.8);
  EXPECT_EQ(box.read_file("a.bin"), testing::random_bytes(384 * 1024, 20));
  EXPECT_EQ(box.read_file("b.bin"), testing::random_bytes(384 * 1024, 21));
}

// ---- against nginx ----------------------------------------------------------------

TEST_F(Engine, SegmentedOverHttpsFromNginx) {
  testing::Nginx nginx;
  const std::string body = testing::random_bytes(6 * MiB, 22);
  {
    std::ofstream out(nginx.root() / "big.bin", std::ios::binary);
    out << body;
  }
  for (const auto& url : {nginx.http_url("/big.bin"), nginx.https_url("/big.bin")}) {
    SCOPED_TRACE(url);
    const auto file = completed_path(fetch(url, connections(4)));
    EXPECT_EQ(testing::read_whole_file(file), body);
    std::filesystem::remove(file);
  }
  EXPECT_EQ(error_kind(fetch(nginx.http_url("/absent.bin"))), Error::Kind::Status);
}

// Archives are often labelled with their own compression. The engine asked for identity
// and never decodes, so the ranges count over the bytes served and the file is exactly
// the one on the server.
TEST_F(Engine, ArchiveLabelledGzipIsSavedAsServed) {
  testing::Nginx nginx({.https = false,
                        .extra_server_config = "location ~ \\.tar\\.gz$ { add_header Content-Encoding gzip; }\n"});
  const std::string archive = testing::gzip_compress(testing::random_bytes(6 * MiB, 23));
  {
    std::ofstream out(nginx.root() / "src.tar.gz", std::ios::binary);
    out << archive;
  }
  for (const std::uint64_t n : {1u, 4u}) {
    SCOPED_TRACE(n);
    const auto file = completed_path(fetch(nginx.http_url("/src.tar.gz"), connections(n)));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.filename(), "src.tar.gz");
    EXPECT_TRUE(testing::read_whole_file(file) == archive);
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace ondrix::download
