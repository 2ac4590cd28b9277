// Servers that lie or attack: every answer below must end in a clear error or in a file
// whose bytes are exactly the resource's, never in a corrupted file. When an error leaves
// ".part" and its resume state, an honest server afterwards must complete the same file.
#include "engine/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "engine/state.hpp"
#include "runtime/runtime.hpp"
#include "tests/engine/download_helpers.hpp"
#include "tests/support/certs.hpp"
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
  std::uint64_t connections = 1;  // more than 1: segments of kSize / 8 at least
  std::optional<Error::Cause> cause{};  // of an Http error, when it matters
  Clock::Duration longest_wait{};       // the longest wait between attempts, when it matters
};

// Answers that fail some requests and then the others: the engine retries them with
// back-off as any peer does, and completes. Each with 1 and with 4 connections.
void add_retried(std::vector<Row>& out, std::string name, Script script, bool short_idle = false,
                 Clock::Duration longest_wait = {}) {
  for (const std::uint64_t n : {1u, 4u}) {
    Row row{name + " (" + std::to_string(n) + " connections)", script, {}, std::nullopt, false, "f.bin", 5};
    row.short_idle = short_idle;
    row.connections = n;
    row.longest_wait = longest_wait;
    out.push_back(std::move(row));
  }
}

std::string status_head(const std::string& status_line, const std::string& extra = {}) {
  return "HTTP/1.1 " + status_line + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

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
  out.push_back(named("quoted name holding a ';'", "attachment; filename=\"a;b.pdf\"", "a;b.pdf"));
  out.push_back(named("quoted name holding '; ' before another parameter",
                      "attachment; filename=\"x; y.txt\"; size=3", "x; y.txt"));
  out.push_back(named("quoted name with an escaped quote", "attachment; filename=\"q\\\"uote.txt\"", "q_uote.txt"));
  out.push_back({"two Content-Length headers that disagree",
                 [](const Request&, int) {
                   return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                                   "\r\nContent-Length: " + std::to_string(kSize - 10) + "\r\n\r\n" +
                                   body().substr(0, kSize - 10)};
                 },
                 {}, Error::Kind::Http});

  // Every answer is cut after 64 KiB: each request moves its segment on by what it got.
  for (const std::uint64_t n : {1u, 4u}) {
    Row row{"every answer cut at 64 KiB (" + std::to_string(n) + " connections)",
            [](const Request& req, int) {
              const std::uint64_t start = range_start(req);
              return RawReply{partial_head(start, kSize - 1, kSize - start) + body().substr(start, 64 * 1024)};
            },
            {}, std::nullopt, false, "f.bin", 5};
    row.connections = n;
    out.push_back(std::move(row));
  }
  // Every answer is cut after 12,000 bytes, less than the progress floor: the new bytes of
  // two requests pass it, so the download goes on to its end. And every answer is a range
  // of 12,000 bytes, whole: a request that finishes its range is a success.
  for (const std::uint64_t n : {1u, 4u}) {
    Row row{"every answer cut at 12,000 bytes (" + std::to_string(n) + " connections)",
            [](const Request& req, int) {
              const std::uint64_t start = range_start(req);
              return RawReply{partial_head(start, kSize - 1, kSize - start) +
                              body().substr(start, 12'000)};
            },
            {},
            std::nullopt,
            false,
            "f.bin",
            5};
    row.connections = n;
    out.push_back(std::move(row));
    Row ranges{"every answer a range of 12,000 bytes (" + std::to_string(n) + " connections)",
               [](const Request& req, int) {
                 const std::uint64_t start = range_start(req);
                 const std::uint64_t last = std::min<std::uint64_t>(start + 12'000, kSize) - 1;
                 return RawReply{partial_head(start, last, last - start + 1) +
                                     body().substr(start, last - start + 1),
                                 false};
               },
               {},
               std::nullopt,
               false,
               "f.bin",
               5};
    ranges.connections = n;
    out.push_back(std::move(ranges));
  }
  // 64 bytes and a reset on every connection: too little to count as progress, so the
  // failures add up and the download ends with the reset, after the back-off of 5 retries.
  for (const std::uint64_t n : {1u, 4u}) {
    Row row{"64 bytes then a reset on every connection (" + std::to_string(n) + " connections)",
            [](const Request& req, int) {
              const std::uint64_t start = range_start(req);
              RawReply r{partial_head(start, kSize - 1, kSize - start) + body().substr(start, 64)};
              r.reset = true;
              return r;
            },
            {}, Error::Kind::Http, true, "f.bin", 5};
    row.connections = n;
    row.cause = Error::Cause::Reset;
    row.longest_wait = 16s;
    out.push_back(std::move(row));
  }
  add_retried(out, "503 to the first request", [](const Request& req, int n) {
    return n == 1 ? RawReply{status_head("503 Service Unavailable")} : honest(req);
  });
  add_retried(
      out, "429 with Retry-After to the first request",
      [](const Request& req, int n) {
        return n == 1 ? RawReply{status_head("429 Too Many Requests", "Retry-After: 7\r\n")} : honest(req);
      },
      false, 7s);
  add_retried(
      out, "429 asking for ten minutes",
      [](const Request& req, int n) {
        return n == 1 ? RawReply{status_head("429 Too Many Requests", "Retry-After: 600\r\n")} : honest(req);
      },
      false, 60s);
  add_retried(
      out, "503 with Retry-After to a segment request",
      [](const Request& req, int n) {
        if (n == 1) return cut(req);
        if (n == 2) return RawReply{status_head("503 Service Unavailable", "Retry-After: 5\r\n")};
        return honest(req);
      },
      false, 5s);
  add_retried(out, "reset before the first answer", [](const Request& req, int n) {
    if (n > 1) return honest(req);
    RawReply r;
    r.reset = true;
    return r;
  });
  add_retried(
      out, "first answer's head late",
      [](const Request& req, int n) {
        if (n > 1) return honest(req);
        RawReply r;
        r.close = false;
        r.hold_open = true;
        return r;
      },
      true);
  add_retried(out, "answer without ranges cut", [](const Request&, int n) {
    const std::string full = head(200, {{"Content-Length", std::to_string(kSize)}});
    return RawReply{full + (n == 1 ? body().substr(0, kCut) : body())};
  });
  return out;
}

class HostileServer : public ::testing::Test {
 protected:
  static httpclient::Options client_options(bool short_idle) {
    httpclient::Options o;
    o.connect_timeout = 5s;
    o.idle_read_timeout = short_idle ? 300ms : 10s;
    o.first_byte_timeout = o.idle_read_timeout;
    return o;
  }

  // Runs the download on `clock`, moved on by the test whenever the download waits for
  // it: retries take no real time. A download still retrying after 10 minutes of the
  // clock is stopped, as one that retries without bound.
  Result<Outcome, Error> fetch(std::shared_ptr<httpclient::Client> client, std::string url,
                               const std::filesystem::path& dir, std::uint32_t retries,
                               std::uint64_t connections = 1, std::shared_ptr<testing::ManualClock> clock = {},
                               HeaderMap headers = {}) {
    if (!clock) clock = std::make_shared<testing::ManualClock>();
    Options options;
    options.headers = std::move(headers);
    options.connections = connections;
    if (connections > 1) options.min_split = kSize / 8;
    options.retries = retries;
    options.clock = clock;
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
    if (!drive_clock(*clock, fut, 10min, 60s)) {
      ctx.send(true);
      ADD_FAILURE() << "the download still runs after 10 minutes of retries (or 60 s)";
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
    auto clock = std::make_shared<testing::ManualClock>();
    const auto result = fetch(client, server.url("/f.bin"), dir, row.retries, row.connections, clock);
    const std::filesystem::path planned = dir / row.expected_name;
    if (row.longest_wait != Clock::Duration{}) {
      const auto asked = clock->asked();
      // A wait is asked for from its due instant, which the clock may have come closer to.
      const auto longest = asked.empty() ? Clock::Duration{} : *std::max_element(asked.begin(), asked.end());
      EXPECT_LE(longest, row.longest_wait);
      EXPECT_GT(longest, row.longest_wait - 1s);
    }
    // Typed by address: no browser gave a User-Agent, the engine's own goes.
    for (const Request& req : server.requests("/f.bin")) {
      EXPECT_EQ(req.header("User-Agent"), "Ondrix/" ONDRIX_VERSION) << req.target;
    }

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
    if (row.cause) {
      EXPECT_EQ(result.error().cause(), *row.cause) << result.error().detail();
    }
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

// A browser's User-Agent goes as given, once; none of the engine's own beside it.
TEST_F(HostileServer, ACallersUserAgentReplacesTheEnginesOwn) {
  testing::TestServer server;
  server.add("/f.bin", Resource::random(kSize, 23));
  auto client = std::make_shared<httpclient::Client>(rt.executor(), client_options(false));
  const auto result = fetch(client, server.url("/f.bin"), box.path(), 0, 1, {}, {{"user-agent", "Browser/1.0"}});
  ASSERT_TRUE(result.ok()) << result.error().detail();
  const auto requests = server.requests("/f.bin");
  ASSERT_FALSE(requests.empty());
  for (const Request& req : requests) EXPECT_EQ(req.headers_named("User-Agent"), std::vector<std::string>{"Browser/1.0"});
}

// A connection that cannot be secured says why, after the translated sentence, and with
// whom: the certificate's fault when it is a common one, and the host and port.
TEST_F(HostileServer, TlsFailuresNameTheCertificatesFaultAndThePeer) {
  testing::CertOptions expired;
  expired.expired = true;
  testing::CertOptions other_name;
  other_name.common_name = "elsewhere.example";
  other_name.dns_names = {"elsewhere.example"};
  other_name.ip_addresses = {"192.0.2.7"};
  struct Case {
    std::string name;
    testing::CertOptions certificate;
    bool trusted;  // the client trusts the server's certificate as its CA
    Error::Certificate fault;
    std::string english;
  };
  const Case cases[] = {
      {"self-signed", {}, false, Error::Certificate::Untrusted, "the certificate is not trusted"},
      {"expired", expired, true, Error::Certificate::Expired, "the certificate has expired"},
      {"for another name", other_name, true, Error::Certificate::WrongName, "the certificate is for another name"},
  };
  i18n::set_language("en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestCertificate certificate(c.certificate);
    testing::ServerOptions tls;
    tls.tls = true;
    tls.certificate = &certificate;
    testing::TestServer server(tls);
    server.add("/f.bin", Resource::random(1000, 23));
    httpclient::Options o = client_options(false);
    if (c.trusted) o.ca_file = certificate.cert_file().string();
    const auto result = fetch(std::make_shared<httpclient::Client>(rt.executor(), o), server.url("/f.bin"),
                              box.path(), 5);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().cause(), Error::Cause::Tls) << result.error().detail();
    EXPECT_EQ(result.error().certificate(), c.fault) << result.error().detail();
    const std::string peer = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(result.error().peer(), peer);
    EXPECT_EQ(result.error().text(),
              "network: the secure connection could not be established: " + c.english + " (" + peer + ")");
    EXPECT_EQ(server.request_count("/f.bin"), 0u);
  }
  i18n::set_language("fr");
}

}  // namespace
}  // namespace ondrix::download
