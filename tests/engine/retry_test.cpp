// The retry policy against servers that behave as real ones do: two nodes behind one
// name, a file that really changes, answers whose form no retry mends, long waits the
// server asks for, ranges refused only from the start, connections closed after each
// answer. Waits run on a manual clock (no real time) unless the test is about time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/download.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/engine/download_helpers.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::download {
namespace {

using namespace std::chrono_literals;
using engine::Error;
using testing::RawReply;
using testing::Request;
using testing::Resource;

constexpr std::size_t kSize = 4 * 1024 * 1024;

const std::string& body() {
  static const std::string b = testing::random_bytes(kSize, 53);
  return b;
}

// "bytes=a-b" / "bytes=a-": {a, b} (b = last byte of the body when open).
std::pair<std::uint64_t, std::uint64_t> asked_range(const Request& req, std::uint64_t size) {
  const std::string range = req.header("Range").value_or("bytes=0-");
  const auto dash = range.find('-');
  const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
  const std::string rest = range.substr(dash + 1);
  const std::uint64_t last =
      rest.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(rest), size - 1);
  return {first, last};
}

// One copy of the file as a node serves it.
struct Copy {
  std::string etag;
  std::string last_modified;
  const std::string* bytes;
};

struct Answer {
  bool honour_if_range = true;
  std::optional<std::size_t> cut_after;  // body bytes, then a clean close
  bool closes = false;                   // "Connection: close" on every answer
};

// The answer of `copy` to `req`: 206 for a range (when If-Range, if sent, matches), else
// 200 with the whole body; "Accept-Ranges: bytes" either way.
RawReply serve(const Copy& copy, const Request& req, const Answer& how) {
  const std::string& data = *copy.bytes;
  const auto if_range = req.header("If-Range");
  const bool whole =
      !req.header("Range") || (how.honour_if_range && if_range && *if_range != copy.etag &&
                               *if_range != copy.last_modified);
  std::string head;
  std::string payload;
  if (whole) {
    head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n";
    payload = data;
  } else {
    const auto [first, last] = asked_range(req, data.size());
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(data.size()) +
           "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n";
    payload = data.substr(first, last - first + 1);
  }
  head += "ETag: " + copy.etag + "\r\nLast-Modified: " + copy.last_modified +
          "\r\nAccept-Ranges: bytes\r\n";
  if (how.closes) head += "Connection: close\r\n";
  head += "\r\n";
  bool close = how.closes;
  if (how.cut_after && payload.size() > *how.cut_after) {
    payload.resize(*how.cut_after);
    close = true;
  }
  return RawReply{head + payload, close};
}

// download::run on `rt`, its result as a future.
std::future<std::optional<Result<Outcome, Error>>> spawn_run(runtime::Runtime& rt,
                                                             std::shared_ptr<httpclient::Client> client,
                                                             std::string url, std::filesystem::path dir,
                                                             Options options, Control control,
                                                             ProgressSender progress) {
  return asio::co_spawn(
      rt.executor(),
      [](std::shared_ptr<httpclient::Client> c, std::string u, std::filesystem::path d, Options o,
         Control k, ProgressSender p) -> asio::awaitable<std::optional<Result<Outcome, Error>>> {
        co_return co_await run(std::move(c), std::move(u), std::move(d), o, std::move(k), std::move(p));
      }(std::move(client), std::move(url), std::move(dir), std::move(options), std::move(control),
        std::move(progress)),
      asio::use_future);
}

struct Ended {
  Result<Outcome, Error> result;
  std::vector<Progress> progress;        // every record the download sent
  Clock::Duration elapsed{};             // on the manual clock
  std::vector<Clock::Duration> waits{};  // what each sleep asked for
};

class Retries : public ::testing::Test {
 protected:
  static httpclient::Options client_options() {
    httpclient::Options o;
    o.connect_timeout = 5s;
    o.idle_read_timeout = 10s;
    o.first_byte_timeout = 10s;
    return o;
  }

  // The download on a manual clock moved on whenever it waits; every progress record is kept.
  Ended fetch(const std::string& url, const std::filesystem::path& dir, std::uint64_t connections,
              std::uint32_t retries, std::uint64_t min_split = 256 * 1024) {
    auto client = std::make_shared<httpclient::Client>(rt.executor(), client_options());
    auto clock = std::make_shared<testing::ManualClock>();
    Options options;
    options.connections = connections;
    options.min_split = min_split;
    options.retries = retries;
    options.clock = clock;
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto [ptx, prx] = runtime::watch_channel<Progress>(Progress{});
    auto records = std::make_shared<std::vector<Progress>>();
    auto records_mutex = std::make_shared<std::mutex>();
    auto fut = spawn_run(rt, client, url, dir, options, std::move(crx), std::move(ptx));
    // Every record the reader gets to see (the channel keeps the latest).
    auto reading = asio::co_spawn(
        rt.executor(),
        [](runtime::WatchReceiver<Progress> rx, std::shared_ptr<std::vector<Progress>> out,
           std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
          while (co_await rx.changed()) {
            std::lock_guard lock(*m);
            out->push_back(rx.get());
          }
        }(std::move(prx), records, records_mutex),
        asio::use_future);
    const auto began = clock->now();
    if (!drive_clock(*clock, fut, 30min, 240s, 5ms)) {
      ctx.send(true);
      ADD_FAILURE() << "the download still runs after 30 minutes of waits (or 120 s)";
    }
    Ended out{std::move(*fut.get()), {}, clock->now() - began, clock->asked()};
    reading.wait();
    std::lock_guard lock(*records_mutex);
    out.progress = *records;
    return out;
  }

  runtime::Runtime rt{4, 2};
  testing::Sandbox box{"ondrix-retries"};
};

void expect_file(const Ended& ended, const std::filesystem::path& dir) {
  ASSERT_TRUE(ended.result.ok()) << engine::kind_name(ended.result.error().kind()) << ": "
                                 << ended.result.error().detail();
  ASSERT_TRUE(std::holds_alternative<Completed>(*ended.result));
  const auto path = std::get<Completed>(*ended.result).path;
  EXPECT_TRUE(testing::read_whole_file(path) == body()) << "the file's bytes differ from the resource";
  EXPECT_EQ(finished_files(dir), std::vector<std::string>{path.filename().string()});
}

// Two nodes behind one name hold the same bytes under other validators and answer in
// turn; each honours If-Range, so the other node's answer to a range is the whole body.
// Every answer is cut after 512 KiB, so that many requests go to both nodes.
TEST_F(Retries, TwoNodesBehindOneNameCompleteAtEveryConnectionCount) {
  const Copy a{"\"node-a\"", "Wed, 01 Jan 2025 00:00:00 GMT", &body()};
  const Copy b{"\"node-b\"", "Thu, 02 Jan 2025 00:00:00 GMT", &body()};
  for (const std::uint64_t connections : {1u, 4u, 16u}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    const auto dir = box.path() / ("nodes" + std::to_string(connections));
    std::filesystem::create_directory(dir);
    testing::TestServer server;
    auto count = std::make_shared<std::atomic<int>>(0);
    Resource r;
    r.handler = [a, b, count](const Request& req) {
      return serve(++*count % 2 == 1 ? a : b, req, Answer{true, 512 * 1024});
    };
    server.add("/f.bin", r);
    const Ended ended = fetch(server.url("/f.bin"), dir, connections, 5, 128 * 1024);
    expect_file(ended, dir);
    // The other node was asked, and answered with the whole body, more than once.
    EXPECT_GT(server.request_count("/f.bin"), 4u);
  }
}

// A file that really changes on the server: every answer after the third is of the new
// version. With If-Range honoured and ignored (a range of the new bytes under the new
// validators), at one and at four connections: an error, never a file of mixed bytes.
TEST_F(Retries, AFileThatReallyChangedIsAnErrorNeverMixedBytes) {
  static const std::string changed = testing::random_bytes(kSize, 54);
  const Copy before{"\"v1\"", "Wed, 01 Jan 2025 00:00:00 GMT", &body()};
  const Copy after{"\"v2\"", "Fri, 03 Jan 2025 00:00:00 GMT", &changed};
  int index = 0;
  for (const bool honoured : {true, false}) {
    for (const std::uint64_t connections : {1u, 4u}) {
      SCOPED_TRACE(std::string(honoured ? "If-Range honoured, " : "If-Range ignored, ") +
                   std::to_string(connections) + " connections");
      const auto dir = box.path() / ("changed" + std::to_string(index++));
      std::filesystem::create_directory(dir);
      testing::TestServer server;
      auto count = std::make_shared<std::atomic<int>>(0);
      Resource r;
      r.handler = [before, after, count, honoured](const Request& req) {
        return serve(++*count <= 3 ? before : after, req, Answer{honoured, 512 * 1024});
      };
      server.add("/f.bin", r);
      const Ended ended = fetch(server.url("/f.bin"), dir, connections, 5, 256 * 1024);
      ASSERT_FALSE(ended.result.ok()) << "completed with bytes of two versions";
      EXPECT_EQ(engine::kind_name(ended.result.error().kind()),
                engine::kind_name(Error::Kind::Changed))
          << ended.result.error().detail();
      EXPECT_TRUE(finished_files(dir).empty());
    }
  }
}

// Answers whose form no retry mends fail after at most one retry, however many retries
// are allowed.
TEST_F(Retries, AnswersOfABrokenFormAreRetriedAtMostOnce) {
  struct Row {
    std::string name;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"two Content-Length headers that disagree",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Length: 990\r\n\r\n" +
           std::string(990, 'x')},
      {"a header line of 120,000 bytes",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Long: " + std::string(120'000, 'a') +
           "\r\n\r\n" + std::string(1000, 'x')},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dir = box.path() / ("form" + std::to_string(index++));
    std::filesystem::create_directory(dir);
    testing::TestServer server;
    Resource r;
    r.handler = [answer = row.answer](const Request&) { return RawReply{answer}; };
    server.add("/f.bin", r);
    const Ended ended = fetch(server.url("/f.bin"), dir, 4, 5);
    ASSERT_FALSE(ended.result.ok());
    EXPECT_EQ(engine::kind_name(ended.result.error().kind()), engine::kind_name(Error::Kind::Http));
    EXPECT_LE(server.request_count("/f.bin"), 2u);
    EXPECT_LE(ended.elapsed, 2s);
  }
}

// "Retry-After: 60" on every answer with many retries allowed: each wait is said in the
// progress (the seconds left), and the download's waits end within their total bound.
// At the first request and at a segment request.
TEST_F(Retries, LongWaitsTheServerAsksForAreReportedAndBounded) {
  for (const bool at_first : {true, false}) {
    SCOPED_TRACE(at_first ? "the first request" : "segment requests");
    const auto dir = box.path() / (at_first ? "wait-first" : "wait-segment");
    std::filesystem::create_directory(dir);
    testing::TestServer server;
    auto count = std::make_shared<std::atomic<int>>(0);
    const Copy copy{"\"v1\"", "Wed, 01 Jan 2025 00:00:00 GMT", &body()};
    Resource r;
    r.handler = [count, copy, at_first](const Request& req) {
      if (++*count > 1 || at_first)
        return RawReply{
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n",
            false};
      return serve(copy, req, Answer{true, 512 * 1024});
    };
    server.add("/f.bin", r);
    const Ended ended = fetch(server.url("/f.bin"), dir, 4, 100);
    ASSERT_FALSE(ended.result.ok());
    EXPECT_EQ(ended.result.error().kind(), Error::Kind::Status) << ended.result.error().detail();
    EXPECT_LE(ended.elapsed, retry::kTotalWait + 60s);
    EXPECT_GE(ended.elapsed, retry::kTotalWait - 60s);
    std::uint64_t said = 0;
    for (const Progress& p : ended.progress) said = std::max(said, p.wait_seconds);
    EXPECT_GT(said, 50u);
    EXPECT_LE(said, 60u);
    // The last record of a download that no longer waits says no wait.
    ASSERT_FALSE(ended.progress.empty());
    EXPECT_EQ(ended.progress.back().wait_seconds, 0u);
  }
}

// A server that answers "bytes=0-" with the whole body (200) but serves other ranges:
// one ranged request past the start finds that out, and the download uses its
// connections.
TEST_F(Retries, ARangeFromTheStartAnswered200StillGetsSegments) {
  const auto dir = box.path() / "from-start";
  std::filesystem::create_directory(dir);
  testing::TestServer server;
  const Copy copy{"\"v1\"", "Wed, 01 Jan 2025 00:00:00 GMT", &body()};
  Resource r;
  r.handler = [copy](const Request& req) {
    if (req.header("Range") == "bytes=0-") {
      Request plain = req;
      plain.headers.clear();
      return serve(copy, plain, Answer{});
    }
    return serve(copy, req, Answer{});
  };
  server.add("/f.bin", r);
  const Ended ended = fetch(server.url("/f.bin"), dir, 4, 5);
  expect_file(ended, dir);
  std::size_t ranged = 0;
  for (const std::string& range : server.range_log("/f.bin"))
    ranged += !range.empty() && range != "bytes=0-";
  // The check and the other segments' requests.
  EXPECT_GE(ranged, 3u);
  std::uint64_t most = 0;
  for (const Progress& p : ended.progress) most = std::max(most, p.connections);
  EXPECT_GT(most, 1u);
}

// A server that closes its connection after every answer: the segment requests ask for
// the rest of their segment, open-ended, so each connection carries as much as it can.
TEST_F(Retries, ConnectionsClosedAfterEachAnswerGetOpenEndedRanges) {
  const auto dir = box.path() / "closes";
  std::filesystem::create_directory(dir);
  testing::TestServer server;
  const Copy copy{"\"v1\"", "Wed, 01 Jan 2025 00:00:00 GMT", &body()};
  Resource r;
  r.handler = [copy](const Request& req) {
    return serve(copy, req, Answer{true, std::nullopt, true});
  };
  server.add("/f.bin", r);
  const Ended ended = fetch(server.url("/f.bin"), dir, 4, 5);
  expect_file(ended, dir);
  const auto log = server.range_log("/f.bin");
  ASSERT_GT(log.size(), 1u);
  for (const std::string& range : log) EXPECT_TRUE(range.ends_with("-")) << range;
}

// A server that thinks for 65 s before its head: the request waits for it (as peers do),
// once, and the download completes. Real time: the one slow test here.
TEST_F(Retries, AHeadAfterSixtyFiveSecondsIsWaitedFor) {
  const auto dir = box.path() / "late";
  std::filesystem::create_directory(dir);
  testing::TestServer server;
  Resource r = Resource::random(64 * 1024, 5);
  r.delay = 65s;
  server.add("/f.bin", r);
  auto client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  Options options;
  options.connections = 1;
  auto [ctx, crx] = runtime::watch_channel<bool>(false);
  auto [ptx, prx] = runtime::watch_channel<Progress>(Progress{});
  auto fut = spawn_run(rt, client, server.url("/f.bin"), dir, options, std::move(crx), std::move(ptx));
  ASSERT_EQ(fut.wait_for(200s), std::future_status::ready);
  auto result = std::move(*fut.get());
  ASSERT_TRUE(result.ok()) << result.error().detail();
  EXPECT_TRUE(testing::read_whole_file(std::get<Completed>(*result).path) == testing::random_bytes(64 * 1024, 5));
  EXPECT_EQ(server.request_count("/f.bin"), 1u);
}

}  // namespace
}  // namespace ondrix::download
