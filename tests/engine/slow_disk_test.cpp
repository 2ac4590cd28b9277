// The engine against a slow or failing disk, with fsync (held_fsync.hpp) and pwrite
// interposed in this binary: a sync that takes its time must not hold up the runtime's
// threads, and a write error of ".part" ends the download at once instead of being
// retried.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "engine/detail/download_internal.hpp"
#include "engine/download.hpp"
#include "engine/state.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/held_fsync.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace {

// What the interposed pwrite does; off unless a test arms it.
struct Interposed {
  std::atomic<bool> fail_part_writes{false};  // pwrite on a ".part" fails with EIO
  std::atomic<int> failed_writes{0};
};

Interposed& interposed() {
  static Interposed i;
  return i;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
  Interposed& i = interposed();
  if (i.fail_part_writes && ondrix::testing::held_fsync::path_of(fd).ends_with(".part")) {
    ++i.failed_writes;
    errno = EIO;
    return -1;
  }
  return real(fd, data, size, offset);
}

namespace ondrix::download {
namespace {

using namespace std::chrono_literals;
using engine::Error;
using testing::Resource;

constexpr std::uint64_t MiB = 1024 * 1024;

using testing::ManualClock;

// One runtime thread: whatever blocks it stops every timer and task of the runtime.
class SlowDisk : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<Options> options;
    runtime::WatchSender<bool> control;
    std::future<std::optional<Result<Outcome, Error>>> result;
    bool ready() { return result.wait_for(0s) == std::future_status::ready; }
  };

  ~SlowDisk() override { release(); }

  // An fsync of the file whose path ends with `suffix` waits for release().
  static void slow_fsync(std::string suffix) {
    testing::held_fsync::watch(std::move(suffix));
    testing::held_fsync::hold();
  }
  static int waiting_fsyncs() { return testing::held_fsync::waiting(); }
  static void release() {
    testing::held_fsync::release();
    testing::held_fsync::watch("");
    interposed().fail_part_writes = false;
  }

  Running start(std::string url, const Options& given) {
    auto options = std::make_unique<Options>(given);
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto [ptx, prx] = runtime::watch_channel<Progress>(Progress{});
    auto fut = asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<httpclient::Client> c, std::string u, std::filesystem::path d, const Options& o,
           Control control, ProgressSender progress) -> asio::awaitable<std::optional<Result<Outcome, Error>>> {
          co_return co_await run(std::move(c), std::move(u), std::move(d), o, std::move(control),
                                 std::move(progress));
        }(client, std::move(url), box.path(), *options, std::move(crx), std::move(ptx)),
        asio::use_future);
    return Running{std::move(options), std::move(ctx), std::move(fut)};
  }

  // /slow.bin served anew (body from `seed`) over a ".part" whose state names another
  // address: its claim writes a synced state afresh. Its body.
  std::string serve_slow_over_a_stale_state(std::uint32_t seed) {
    Resource slow = Resource::random(2 * MiB, seed);
    slow.etag = "\"new\"";
    server.add("/slow.bin", slow);
    box.write_file("slow.bin.part", std::string(2 * MiB, 'X'));
    box.write_file("slow.bin.ondrix.json",
                   state::serialize(state::SavedState{"http://elsewhere/slow.bin",
                                                      state::Validator{2 * MiB, "\"old\"", std::nullopt, {}},
                                                      {{0, 2 * MiB, MiB}}}));
    return slow.body;
  }
  static Options private_options() {
    Options options;
    options.min_split = MiB;
    options.private_folder = true;
    return options;
  }
  // Every one of `runs` ends, and ends well.
  static void end_well(std::initializer_list<Running*> runs) {
    for (auto* r : runs) {
      ASSERT_EQ(r->result.wait_for(60s), std::future_status::ready);
      auto got = std::move(*r->result.get());
      EXPECT_TRUE(got.ok()) << got.error().detail();
    }
  }

  // The runtime's one thread still runs what is posted to it.
  bool runtime_answers() {
    auto ran = asio::post(rt.io(), asio::use_future([] {}));
    return ran.wait_for(10s) == std::future_status::ready;
  }

  runtime::Runtime rt{1, 2};
  testing::TestServer server;
  testing::Sandbox box{"ondrix-slow-disk"};
  std::shared_ptr<httpclient::Client> client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
};

// A periodic save is stuck in its sync: the driver's next tick still comes and goes.
TEST_F(SlowDisk, ASaveInItsSyncHoldsUpNoTick) {
  Resource stalled = Resource::random(4 * MiB, 70);
  stalled.etag = "\"t\"";
  stalled.stall_after = 64 * 1024;
  server.add("/t.bin", stalled);
  auto clock = std::make_shared<ManualClock>();
  Options options;
  options.min_split = MiB;
  options.clock = clock;
  slow_fsync("t.bin.ondrix.json.tmp");
  auto running = start(server.url("/t.bin"), options);
  // The first save comes on the 8th tick, the 7th after the one at the start.
  for (int tick = 1; tick <= 7; ++tick) {
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() == 1; })) << "the driver does not tick";
    clock->advance();
  }
  ASSERT_TRUE(testing::wait_until([&] { return waiting_fsyncs() > 0; })) << "no save reached its sync";
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() == 1; })) << "a tick waits for the sync";
    const std::size_t asked = clock->asked().size();
    clock->advance();
    // The tick ran and asked for the next one.
    ASSERT_TRUE(testing::wait_until([&] { return clock->asked().size() > asked; })) << "a tick waits for the sync";
  }
  EXPECT_TRUE(runtime_answers());
  EXPECT_EQ(waiting_fsyncs(), 1) << "the sync was not held throughout";
  release();
  running.control.send(true);
  ASSERT_EQ(running.result.wait_for(60s), std::future_status::ready);
  auto r = std::move(*running.result.get());
  ASSERT_TRUE(r.ok()) << r.error().detail();
  EXPECT_TRUE(std::holds_alternative<Stopped>(*r));
}

// A claim writes a synced state (here an old state that no longer fits), and its sync is
// slow; another download ends meanwhile and lets go of its name
// on the runtime's one thread without waiting for that claim.
TEST_F(SlowDisk, ASlowClaimHoldsUpNoDownloadsEnd) {
  Resource stalled = Resource::random(4 * MiB, 71);
  stalled.etag = "\"a\"";
  stalled.stall_after = 64 * 1024;
  server.add("/a.bin", stalled);
  const std::string slow = serve_slow_over_a_stale_state(72);
  const Options options = private_options();
  auto first = start(server.url("/a.bin"), options);
  ASSERT_TRUE(testing::wait_until([&] { return box.exists("a.bin.ondrix.json"); })) << "the first never started";
  slow_fsync("slow.bin.ondrix.json.tmp");
  auto second = start(server.url("/slow.bin"), options);
  ASSERT_TRUE(testing::wait_until([&] { return waiting_fsyncs() > 0; })) << "the claim never reached its sync";
  first.control.send(true);
  EXPECT_TRUE(testing::wait_until([&] { return first.ready(); })) << "the first download's end waits for the claim";
  EXPECT_TRUE(runtime_answers());
  EXPECT_EQ(waiting_fsyncs(), 1) << "the sync was not held throughout";
  release();
  ASSERT_NO_FATAL_FAILURE(end_well({&first, &second}));
  EXPECT_EQ(box.read_file("slow.bin"), slow);
}

// One claim's disk work (a synced state, here slow) does not hold up the claim of another
// name: a queue that starts many downloads claims them side by side.
TEST_F(SlowDisk, ASlowClaimHoldsUpNoOtherClaim) {
  const std::string slow = serve_slow_over_a_stale_state(74);
  Resource quick = Resource::random(256 * 1024, 75);
  quick.etag = "\"q\"";
  server.add("/quick.bin", quick);
  const Options options = private_options();
  slow_fsync("slow.bin.ondrix.json.tmp");
  auto held = start(server.url("/slow.bin"), options);
  ASSERT_TRUE(testing::wait_until([&] { return waiting_fsyncs() > 0; })) << "the claim never reached its sync";
  auto other = start(server.url("/quick.bin"), options);
  EXPECT_TRUE(testing::wait_until([&] { return other.ready(); }, 20s)) << "the other claim waits for the slow one";
  EXPECT_EQ(waiting_fsyncs(), 1) << "the sync was not held throughout";
  release();
  ASSERT_NO_FATAL_FAILURE(end_well({&held, &other}));
  EXPECT_EQ(box.read_file("slow.bin"), slow);
  EXPECT_EQ(box.read_file("quick.bin"), quick.body);
}

// ".part" cannot be written: the disk's error at once, no request retried, no back-off.
TEST_F(SlowDisk, AWriteErrorOfThePartIsNotRetried) {
  Resource r = Resource::random(4 * MiB, 73);
  r.etag = "\"w\"";
  server.add("/w.bin", r);
  auto clock = std::make_shared<ManualClock>();
  Options options;
  options.connections = 2;
  options.min_split = MiB;
  options.clock = clock;
  interposed().fail_part_writes = true;
  auto running = start(server.url("/w.bin"), options);
  for (int step = 0; step < 100'000 && !running.ready(); ++step) {
    testing::wait_until([&] { return clock->sleepers() > 0 || running.ready(); });
    clock->advance();
  }
  ASSERT_EQ(running.result.wait_for(60s), std::future_status::ready);
  auto got = std::move(*running.result.get());
  interposed().fail_part_writes = false;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::Io);
  EXPECT_NE(got.error().detail().find((box / "w.bin.part").string()), std::string::npos) << got.error().detail();
  EXPECT_GT(interposed().failed_writes.load(), 0);
  for (const auto d : clock->asked()) EXPECT_LT(d, 1s) << "a write error waited for a retry";
  EXPECT_LE(server.request_count("/w.bin"), 2u) << "a request was retried";
}

}  // namespace
}  // namespace ondrix::download
