// Servers that lie or attack: every answer below must end in a clear error or in a file
// whose bytes are exactly the resource's, never in a corrupted file. When an error leaves
// ".part" and its resume state, an honest server afterwards must complete the same file.
#include "engine/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/files.hpp"
#include "engine/state.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::download {
namespace {

using namespace std::chrono_literals;
using engine::Error;
using testing::RawReply;
using testing::Request;
using testing::Resource;

constexpr std::size_t kSize = 1024 * 1024;
constexpr std::size_t kCut = 300 * 1024;  // past one write buffer, so some bytes are saved
const std::string kEtag = "\"v1\"";

const std::string& body() {
  static const std::string b = testing::random_bytes(kSize, 23);
  return b;
}

std::string garbage(std::size_t n) { return std::string(n, '\xEE'); }

// The start of a "bytes=N-" request; 0 without a Range.
std::uint64_t range_start(const Request& req) {
  const std::string range = req.header("Range").value_or("bytes=0-");
  return std::stoull(range.substr(6, range.find('-') - 6));
}

std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// A 206 head saying bytes first-last of the whole, with `length` body bytes announced.
std::string partial_head(std::uint64_t first, std::uint64_t last, std::uint64_t length) {
  return head(206, {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                           std::to_string(kSize)},
                    {"Content-Length", std::to_string(length)},
                    {"ETag", kEtag},
                    {"Accept-Ranges", "bytes"}});
}

// The honest answer to a ranged request.
RawReply honest(const Request& req) {
  const std::uint64_t start = range_start(req);
  return {partial_head(start, kSize - 1, kSize - start) + body().substr(start), false};
}

// Honest, but the body ends cleanly after kCut bytes (the head announces all of it).
RawReply cut(const Request& req) {
  const std::uint64_t start = range_start(req);
  return {partial_head(start, kSize - 1, kSize - start) + body().substr(start, kCut), true};
}

// A script: the n-th request (1-based) to the path gets answer(request, n).
using Script = std::function<RawReply(const Request&, int)>;

struct Row {
  std::string name;
  Script script;           // empty: `resource` serves
  Resource resource{};
  std::optional<Error::Kind> error;  // nullopt: completed with the resource's bytes
  bool keeps_part = false;           // the error leaves ".part" and a state to resume
  std::string expected_name = "f.bin";
  std::uint32_t retries = 0;
  bool short_idle = false;  // the client's idle-read limit is 300 ms
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"206 start differs from the request",
                 [](const Request&, int) {
                   return RawReply{partial_head(1, kSize - 1, kSize - 1) + body().substr(1)};
                 },
                 {}, Error::Kind::BadRange});
  out.push_back({"206 start differs on a resumed request",
                 [](const Request& req, int n) {
                   if (n == 1) return cut(req);
                   const std::uint64_t start = range_start(req) + 100;
                   return RawReply{partial_head(start, kSize - 1, kSize - start) + body().substr(start)};
                 },
                 {}, Error::Kind::BadRange, true, "f.bin", 1});
  out.push_back({"body longer than its range (range ends early)",
                 [](const Request& req, int n) {
                   if (n > 1) return honest(req);
                   constexpr std::size_t kRange = 256 * 1024;
                   return RawReply{partial_head(0, kRange - 1, kSize) + body().substr(0, kRange) +
                                   garbage(kSize - kRange)};
                 },
                 {}, std::nullopt, false, "f.bin", 1});
  out.push_back({"body longer than the whole",
                 [](const Request&, int) {
                   return RawReply{partial_head(0, kSize - 1, kSize + 4096) + body() + garbage(4096)};
                 },
                 {}, std::nullopt});
  out.push_back({"200 to a range request mid-download",
                 [](const Request& req, int n) {
                   if (n == 1) return cut(req);
                   return RawReply{head(200, {{"Content-Length", std::to_string(kSize)}, {"ETag", kEtag}}) +
                                   garbage(kSize)};
                 },
                 {}, Error::Kind::Changed, true, "f.bin", 1});
  out.push_back({"Content-Length larger than the body, clean close",
                 [](const Request&, int) {
                   return RawReply{head(200, {{"Content-Length", std::to_string(kSize + 1000)}}) + body()};
                 },
                 {},
                 Error::Kind::ShortRead});
  out.push_back({"206 body cut by a clean close", [](const Request& req, int) { return cut(req); }, {},
                 Error::Kind::Http, true});
  out.push_back({"reset after the head",
                 [](const Request& req, int) {
                   const std::uint64_t start = range_start(req);
                   RawReply r{partial_head(start, kSize - 1, kSize - start)};
                   r.reset = true;
                   return r;
                 },
                 {}, Error::Kind::Http, true});
  {
    Resource drip = Resource::random(kSize, 23);
    drip.etag = kEtag;
    drip.drip_bytes = 1;
    drip.drip_every = 1s;
    Row row{"one byte per second", {}, drip, Error::Kind::Http, true};
    row.short_idle = true;
    out.push_back(std::move(row));
  }
  {
    Resource loop;
    loop.redirect_status = 302;
    loop.location = "/f.bin";
    out.push_back({"redirect loop", {}, loop, Error::Kind::Http});
  }
  // The client's head cap counts bytes: 10,000 headers of 22 bytes pass it, memory staying
  // bounded by it; 10,000 of 62 bytes do not.
  const auto many_headers = [](std::size_t value_bytes) {
    return [value_bytes](const Request&, int) {
      std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n";
      for (int i = 0; i < 10'000; ++i) h += "X-Filler-" + std::to_string(10'000 + i) + ": " + std::string(value_bytes, 'x') + "\r\n";
      return RawReply{h + "\r\n" + body()};
    };
  };
  out.push_back({"10,000 response headers, 220 KB", many_headers(4), {}, std::nullopt});
  out.push_back({"10,000 response headers, 620 KB", many_headers(44), {}, Error::Kind::Http});
  out.push_back({"1 MiB header line",
                 [](const Request&, int) {
                   return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                                   "\r\nX-Long: " + std::string(1024 * 1024, 'a') + "\r\n\r\n" + body()};
                 },
                 {}, Error::Kind::Http});
  const auto named = [](std::string name, std::string disposition, std::string expected) {
    Resource r = Resource::random(kSize, 23);
    r.etag = kEtag;
    r.content_disposition = std::move(disposition);
    return Row{std::move(name), {}, std::move(r), std::nullopt, false, std::move(expected)};
  };
  out.push_back(named("name climbing out with ../", "attachment; filename=\"../../evil.bin\"", "evil.bin"));
  out.push_back(named("name climbing out, encoded", "attachment; filename*=UTF-8''..%2F..%2Fevil.bin", "evil.bin"));
  out.push_back(named("name of dots only", "attachment; filename=\"..\"", "_"));
  out.push_back(named("name with NUL", "attachment; filename*=UTF-8''a%00b.bin", "a_b.bin"));
  {
    // The client refuses a head with a NUL byte in it.
    Row row = named("name with a raw NUL", std::string("attachment; filename=\"a\0b.bin\"", 30), "a_b.bin");
    row.error = Error::Kind::Http;
    out.push_back(std::move(row));
  }
  out.push_back(named("name with raw control characters", "attachment; filename=\"a\x01\x1b[2Jb.bin\"",
                      "a__[2Jb.bin"));
  out.push_back(named("name with control characters", "attachment; filename*=UTF-8''a%01%1F%7Fb%0A.bin",
                      "a___b_.bin"));
  out.push_back(named("name of 4 KiB", "attachment; filename=\"" + std::string(4096, 'n') + ".bin\"",
                      std::string(files::kMaxNameBytes - 4, 'n') + ".bin"));
  return out;
}

class HostileServer : public ::testing::Test {
 protected:
  static httpclient::Options client_options(bool short_idle) {
    httpclient::Options o;
    o.connect_timeout = 5s;
    o.idle_read_timeout = short_idle ? 300ms : 10s;
    return o;
  }

  Result<Outcome, Error> fetch(std::shared_ptr<httpclient::Client> client, std::string url,
                               const std::filesystem::path& dir, std::uint32_t retries) {
    Options options;
    options.connections = 1;
    options.retries = retries;
    auto [ctx, crx] = runtime::watch_channel<bool>(false);
    auto [ptx, prx] = runtime::watch_channel<Progress>(Progress{});
    auto fut = asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<httpclient::Client> c, std::string u, std::filesystem::path d, Options o,
           Control control, ProgressSender progress) -> asio::awaitable<std::optional<Result<Outcome, Error>>> {
          co_return co_await run(std::move(c), std::move(u), std::move(d), o, std::move(control),
                                 std::move(progress));
        }(std::move(client), std::move(url), dir, options, std::move(crx), std::move(ptx)),
        asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ctx.send(true);
      ADD_FAILURE() << "the download hangs";
    }
    return std::move(*fut.get());
  }

  runtime::Runtime rt{4, 2};
  testing::Sandbox box{"ondrix-hostile"};
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `dir` other than download side files.
std::vector<std::string> finished_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(files::kPartSuffix) || name.ends_with(files::kStateSuffix)) continue;
    out.push_back(name);
  }
  return out;
}

TEST_F(HostileServer, EveryAnswerEndsInAClearErrorOrTheExactFile) {
  int index = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path dir = box.path() / std::to_string(index++);
    std::filesystem::create_directory(dir);
    testing::TestServer server;
    Resource resource = row.resource;
    if (row.script) {
      auto count = std::make_shared<std::atomic<int>>(0);
      resource.handler = [script = row.script, count](const Request& req) { return script(req, ++*count); };
    }
    server.add("/f.bin", resource);

    auto client = std::make_shared<httpclient::Client>(rt.executor(), client_options(row.short_idle));
    const auto result = fetch(client, server.url("/f.bin"), dir, row.retries);
    const std::filesystem::path planned = dir / row.expected_name;

    if (!row.error) {
      if (!result.ok()) {
        ADD_FAILURE() << "error " << engine::kind_name(result.error().kind()) << ": " << result.error().detail();
        continue;
      }
      if (!std::holds_alternative<Completed>(*result)) {
        ADD_FAILURE() << "not completed";
        continue;
      }
      EXPECT_EQ(std::get<Completed>(*result).path, planned);
      EXPECT_TRUE(read_all(planned) == body()) << "the file's bytes differ from the resource";
      EXPECT_EQ(finished_files(dir), std::vector<std::string>{row.expected_name});
      EXPECT_FALSE(std::filesystem::exists(files::with_suffix(planned, files::kPartSuffix)));
      continue;
    }

    if (result.ok()) {
      ADD_FAILURE() << "reported success";
      continue;
    }
    EXPECT_EQ(engine::kind_name(result.error().kind()), engine::kind_name(*row.error)) << result.error().detail();
    EXPECT_TRUE(finished_files(dir).empty()) << "a file was published from a failed download";
    if (!row.keeps_part) continue;

    // The kept data resumes from an honest server into the planned name.
    EXPECT_TRUE(std::filesystem::exists(state::state_path(planned)));
    server.clear_log();
    Resource honest_resource = Resource::random(kSize, 23);
    honest_resource.etag = kEtag;
    server.replace("/f.bin", honest_resource);
    auto resumed = fetch(std::make_shared<httpclient::Client>(rt.executor(), client_options(false)),
                         server.url("/f.bin"), dir, 0);
    if (!resumed.ok()) {
      ADD_FAILURE() << "resume: " << resumed.error().detail();
      continue;
    }
    EXPECT_EQ(std::get<Completed>(resumed.value()).path, planned);
    EXPECT_TRUE(read_all(planned) == body()) << "the resumed file's bytes differ from the resource";
  }
}

}  // namespace
}  // namespace ondrix::download
