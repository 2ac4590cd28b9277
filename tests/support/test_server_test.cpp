/*
 * Runs scripted servers on loopback, sends them real requests through curl or a plain socket, and
 * compares the answers and the request log with what the registered resources ask for. Apart from
 * the helper checks at the end, a test starts its own server or servers, so ports, counters and
 * logs do not mix between tests. The usual path is to register a resource, fetch it, check the
 * transfer code, then check status, headers and body. Where a second thread is the client, the
 * test waits until its request is in the log before going on, because only then is the connection
 * known to be in the state under test.
 */
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <thread>

#include "tests/support/certs.hpp"
#include "tests/support/curl_fetch.hpp"
#include "tests/support/wait.hpp"

#include "runtime/asio.hpp"

namespace ondrix::testing {
namespace {

using selftest::fetch;
using selftest::fetch_with;
using selftest::FetchOptions;

// 1000 bytes, so valid offsets run from 0 to 999; the range tables below depend on that size.
// Random content makes a slice taken from the wrong offset show up in the comparison.
const std::string kBody = random_bytes(1000, 42);
constexpr const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

TEST(TestServerRanges, SingleRangeForms) {
  TestServer srv;
  srv.add("/f.bin", Resource{.body = kBody});
  // One request and the answer it must get. The expected body is kBody.substr(first, count), so
  // the 416 rows, with count 0, require an empty body.
  struct Case {
    const char* range;
    long status;
    const char* content_range;  // "" = header absent
    std::size_t first;
    std::size_t count;
  };
  // A suffix or an end beyond the body is clamped and still counts as a range: "bytes=-5000" gives
  // 0-999, and "bytes=990-2000" gives 990-999, which is 10 bytes. A start at or past 1000 cannot
  // be satisfied and gives 416, as does the empty suffix "bytes=-0". A reversed range such as
  // "bytes=9-2" is bad syntax, not an unsatisfiable range, so it gets 200.
  const Case cases[] = {
      {"", 200, "", 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      // Several ranges or bad syntax: the Range header is ignored.
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"bytes=9-2", 200, "", 0, 1000},
      {"bytes=a-b", 200, "", 0, 1000},
      {"items=0-9", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FetchOptions o;
    // The first row sends no Range header at all, rather than an empty one; the log check after
    // the loop relies on that.
    if (*c.range != '\0') o.headers.push_back(std::string("Range: ") + c.range);
    auto r = fetch(srv.url("/f.bin"), o);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, kBody.substr(c.first, c.count));
    // Expected on the 200 and 416 answers too, not just on 206.
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  }
  // Each row sends exactly one request, so log entries line up with the rows by index. A request
  // without a Range header still takes a slot, as "", which keeps row 1 at index 1.
  EXPECT_EQ(srv.range_log("/f.bin").size(), std::size(cases));
  EXPECT_EQ(srv.range_log("/f.bin")[1], "bytes=0-99");
  EXPECT_EQ(srv.range_log("/f.bin")[0], "");
}

TEST(TestServerRanges, KnobsForUnknownTotalIgnoredRangesAndNoAcceptRanges) {
  TestServer srv;
  srv.add("/unknown", Resource{.body = kBody, .unknown_total = true});
  // The two knobs are separate: ranges turns off range handling, accept_ranges drops the header
  // that advertises it. Both are off here, so the same Range header that gave 206 above gives 200
  // with all 1000 bytes.
  srv.add("/ignored", Resource{.body = kBody, .ranges = false, .accept_ranges = false});
  FetchOptions o;
  o.headers = {"Range: bytes=10-19"};

  auto unknown = fetch(srv.url("/unknown"), o);
  ASSERT_EQ(unknown.code, CURLE_OK) << unknown.error;
  EXPECT_EQ(unknown.status, 206);
  EXPECT_EQ(unknown.header("Content-Range"), "bytes 10-19/*");
  EXPECT_EQ(unknown.body, kBody.substr(10, 10));

  auto ignored = fetch(srv.url("/ignored"), o);
  ASSERT_EQ(ignored.code, CURLE_OK) << ignored.error;
  EXPECT_EQ(ignored.status, 200);
  EXPECT_FALSE(ignored.has_header("Content-Range"));
  EXPECT_FALSE(ignored.has_header("Accept-Ranges"));
  EXPECT_EQ(ignored.body, kBody);
}

TEST(TestServerRanges, IfRangeComparesValidators) {
  TestServer srv;
  // This resource has both validators, so either one can satisfy If-Range: the matching ETag and
  // the matching date each give 206 in the table, and a differing one of either kind gives 200.
  srv.add("/strong", Resource{.body = kBody, .etag = "\"v1\"", .last_modified = kDate});
  srv.add("/weak", Resource{.body = kBody, .etag = "W/\"v1\""});
  struct Case {
    const char* path;
    const char* if_range;
    long status;
  };
  const Case cases[] = {
      {"/strong", "\"v1\"", 206},
      {"/strong", "\"v2\"", 200},
      {"/strong", kDate, 206},
      {"/strong", "Wed, 16 Dec 2026 10:00:00 GMT", 200},
      // A weak validator never matches If-Range.
      {"/weak", "W/\"v1\"", 200},
      {"/weak", "\"v1\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.if_range);
    FetchOptions o;
    o.headers = {"Range: bytes=100-", std::string("If-Range: ") + c.if_range};
    auto r = fetch(srv.url(c.path), o);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status);
    // A matching validator gives the tail from offset 100, 900 bytes. Otherwise the range is
    // dropped and the whole body comes, so a client never joins parts of two different versions.
    EXPECT_EQ(r.body, c.status == 206 ? kBody.substr(100) : kBody);
  }
  auto r = fetch(srv.url("/strong"));
  EXPECT_EQ(r.header("ETag"), "\"v1\"");
  EXPECT_EQ(r.header("Last-Modified"), kDate);
}

TEST(TestServerHeaders, DispositionTypeExtrasHeadAndNotFound) {
  TestServer srv;
  // Raw UTF-8 in a header value goes out byte for byte.
  srv.add("/doc", Resource{.body = "hello",
                           .content_type = "text/plain; charset=utf-8",
                           .content_disposition = "attachment; filename=\"na\xC3\xAFve.txt\"",
                           .headers = {{"X-One", "1"}, {"Set-Cookie", "a=b"}}});
  auto r = fetch(srv.url("/doc"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The hex escape in this literal ends at the "v" because that is not a hex digit. If the letter
  // after \xAF were a digit or a to f, it would be taken into the escape and change the byte.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"na\xC3\xAFve.txt\"");
  EXPECT_EQ(r.header("X-One"), "1");
  EXPECT_EQ(r.header("Set-Cookie"), "a=b");

  FetchOptions head;
  head.method = "HEAD";
  auto h = fetch(srv.url("/doc"), head);
  ASSERT_EQ(h.code, CURLE_OK) << h.error;
  // HEAD announces the length a GET would send, 5 for "hello", while the body stays empty.
  EXPECT_EQ(h.header("Content-Length"), "5");
  EXPECT_TRUE(h.body.empty());

  auto missing = fetch(srv.url("/nothing"));
  ASSERT_EQ(missing.code, CURLE_OK);
  EXPECT_EQ(missing.status, 404);
}

TEST(TestServerBodies, ChunkedCloseDelimitedAndGzip) {
  TestServer srv;
  // Each framing marks the end of the body in its own way: a last chunk for "/chunked", the end of
  // the connection for "/close". Getting all 100000 bytes with CURLE_OK shows that curl saw a
  // proper end.
  const std::string big = random_bytes(100000, 7);
  srv.add("/chunked", Resource{.body = big, .length = BodyLength::chunked});
  srv.add("/close", Resource{.body = big, .length = BodyLength::close_delimited});
  const std::string text(5000, 'z');
  srv.add("/gz-accepted", Resource{.body = text, .gzip = Gzip::when_accepted});
  srv.add("/gz-always", Resource{.body = text, .gzip = Gzip::always});

  auto chunked = fetch(srv.url("/chunked"));
  ASSERT_EQ(chunked.code, CURLE_OK) << chunked.error;
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(chunked.has_header("Content-Length"));
  EXPECT_EQ(chunked.body, big);

  auto closed = fetch(srv.url("/close"));
  ASSERT_EQ(closed.code, CURLE_OK) << closed.error;
  EXPECT_FALSE(closed.has_header("Content-Length"));
  EXPECT_FALSE(closed.has_header("Transfer-Encoding"));
  EXPECT_EQ(closed.body, big);

  FetchOptions gz;
  // Makes curl send Accept-Encoding: gzip and also decode the answer. Without it curl hands over
  // the bytes as they came, which is what the "/gz-always" check uses.
  gz.accept_encoding = "gzip";
  auto accepted = fetch(srv.url("/gz-accepted"), gz);
  ASSERT_EQ(accepted.code, CURLE_OK) << accepted.error;
  EXPECT_EQ(accepted.header("Content-Encoding"), "gzip");
  // Content-Length counts the encoded bytes on the wire, not the 5000 of the text. The comparison
  // needs gzip_compress to give the same output for the same input.
  EXPECT_EQ(accepted.header("Content-Length"), std::to_string(gzip_compress(text).size()));
  EXPECT_EQ(accepted.body, text);  // curl decoded it

  auto plain = fetch(srv.url("/gz-accepted"));
  ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
  EXPECT_FALSE(plain.has_header("Content-Encoding"));
  EXPECT_EQ(plain.body, text);

  auto always = fetch(srv.url("/gz-always"));  // not decoded: curl did not ask
  ASSERT_EQ(always.code, CURLE_OK) << always.error;
  EXPECT_EQ(always.header("Content-Encoding"), "gzip");
  EXPECT_EQ(always.body, gzip_compress(text));
}

TEST(TestServerRedirects, EveryStatusToPathAndToAnotherServer) {
  TestServer a;
  TestServer b;
  b.add("/target", Resource{.body = "at b"});
  a.add("/local", Resource{.body = "at a"});
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Adding to a path that is already registered replaces the resource, so both redirects change
    // status on each pass while "/local" and "/target" stay.
    a.add("/to-path", Resource{.redirect_status = status, .location = "/local"});
    a.add("/to-b", Resource{.redirect_status = status, .location = b.url("/target")});
    FetchOptions o;
    o.follow = true;
    auto local = fetch(a.url("/to-path"), o);
    ASSERT_EQ(local.code, CURLE_OK) << local.error;
    EXPECT_EQ(local.body, "at a");
    EXPECT_EQ(local.effective_url, a.url("/local"));

    auto remote = fetch(a.url("/to-b"), o);
    ASSERT_EQ(remote.code, CURLE_OK) << remote.error;
    EXPECT_EQ(remote.body, "at b");
    EXPECT_EQ(remote.effective_url, b.url("/target"));

    // Without follow the client stops at the redirect itself, so its status and Location can be
    // seen. This request never reaches b.
    auto unfollowed = fetch(a.url("/to-b"));
    EXPECT_EQ(unfollowed.status, status);
    EXPECT_EQ(unfollowed.header("Location"), b.url("/target"));
  }
  // One followed redirect for each of the five statuses reaches b; the unfollowed fetches add
  // nothing.
  EXPECT_EQ(b.request_count("/target"), 5u);
}

TEST(TestServerFaults, DropMidBodyThenWholeOnRetry) {
  const std::string body = random_bytes(50000, 3);
  // The cut must read as a short body, not as an answer that ended well, over every framing.
  struct Case {
    bool tls;
    BodyLength length;
  };
  const Case cases[] = {{false, BodyLength::content_length},
                        {true, BodyLength::content_length},
                        {false, BodyLength::chunked},
                        {true, BodyLength::chunked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "tls " : "plain ") +
                 (c.length == BodyLength::chunked ? "chunked" : "length"));
    // A new server for each row, so the request counter behind faulty_requests starts again and
    // the first fetch is the one that gets cut.
    TestServer srv({.tls = c.tls});
    // drop_after counts body bytes, not framing: with chunked encoding too, the client must end up
    // with exactly 3000 decoded bytes.
    srv.add("/drop", Resource{.body = body, .length = c.length, .drop_after = 3000, .faulty_requests = 1});
    FetchOptions o;
    if (c.tls) o.ca_file = shared_certificate().cert_file().string();
    auto first = fetch(srv.url("/drop"), o);
    EXPECT_NE(first.code, CURLE_OK);
    // The exact curl code is required only without TLS; over TLS any failure will do.
    if (!c.tls) {
      EXPECT_EQ(first.code, CURLE_PARTIAL_FILE) << first.error;
    }
    EXPECT_EQ(first.body, body.substr(0, 3000));
    // The second request to the path is past faulty_requests = 1, so it gets all 50000 bytes.
    auto second = fetch(srv.url("/drop"), o);
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    EXPECT_EQ(second.body, body);
  }

  // A drop inside a range answer counts the bytes of that answer.
  TestServer srv;
  // faulty_requests is left at 0, so the cut applies to every request. The range from 1000
  // announces 49000 bytes, 10 are sent, and the client holds bytes 1000 to 1009 of the body.
  srv.add("/drop-range", Resource{.body = body, .drop_after = 10});
  FetchOptions o;
  o.headers = {"Range: bytes=1000-"};
  auto ranged = fetch(srv.url("/drop-range"), o);
  EXPECT_EQ(ranged.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, body.substr(1000, 10));
}

TEST(TestServerTls, CloseDelimitedBodyEndsCleanly) {
  TestServer srv({.tls = true});
  // With no length announced, the end of the connection is the end of the body, and over TLS a
  // close_notify is what tells that from a truncated stream. 70000 bytes also need several TLS
  // records, which hold at most 16384 bytes each.
  const std::string body = random_bytes(70000, 4);
  srv.add("/close", Resource{.body = body, .length = BodyLength::close_delimited});
  FetchOptions o;
  o.ca_file = shared_certificate().cert_file().string();
  auto r = fetch(srv.url("/close"), o);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, body);
}

TEST(TestServerFaults, FailFirstThenServe) {
  TestServer srv;
  srv.add("/flaky", Resource{.body = "ok", .fail_first = 2, .fail_status = 503});
  std::vector<long> statuses;
  // The failures are counted per path on the server: requests 1 and 2 get 503, and request 3 is
  // the first to reach the body.
  for (int i = 0; i < 3; ++i) statuses.push_back(fetch(srv.url("/flaky")).status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  srv.add("/fixed", Resource{.body = "gone", .status = 410});
  auto fixed = fetch(srv.url("/fixed"));
  EXPECT_EQ(fixed.status, 410);
  EXPECT_EQ(fixed.body, "gone");
}

TEST(TestServerFaults, StalledHeadAndStalledBodyTimeOutAtTheClient) {
  TestServer srv;
  srv.add("/stall", Resource{.body = "never", .stall_head = true});
  srv.add("/stall-body", Resource{.body = kBody, .stall_after = 100});
  FetchOptions o;
  // Both stalls last until the client gives up, so this limit sets how long each of the two
  // fetches takes.
  o.timeout_ms = 300;
  auto head = fetch(srv.url("/stall"), o);
  EXPECT_EQ(head.code, CURLE_OPERATION_TIMEDOUT);
  // Status 0 means no status line came. The log entry checked next shows that the request was
  // nevertheless read, so the silence is the stall and not a failed connection.
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(srv.request_count("/stall"), 1u);

  auto body = fetch(srv.url("/stall-body"), o);
  EXPECT_EQ(body.code, CURLE_OPERATION_TIMEDOUT);
  // Here the head and the first 100 bytes do arrive before the silence, unlike the stalled head
  // above.
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.body, kBody.substr(0, 100));
}

TEST(TestServerFaults, StopEndsStalledConnections) {
  auto srv = std::make_unique<TestServer>();
  srv->add("/stall", Resource{.stall_head = true});
  selftest::Fetched result;
  std::thread client([&] { result = fetch(srv->url("/stall")); });
  // Needed before the reset: once the request is logged, the client thread is done with srv->url()
  // and no longer touches srv, and the connection is truly stalled.
  ASSERT_TRUE(wait_until([&] { return srv->request_count("/stall") == 1; }));
  srv.reset();  // must not wait for the client's 10 s limit
  // Joining first makes it sound to read result, which the client thread writes.
  client.join();
  EXPECT_NE(result.code, CURLE_OK);
  // A timeout would mean that the client's own limit ended the transfer and not the server's
  // shutdown.
  EXPECT_NE(result.code, CURLE_OPERATION_TIMEDOUT);
}

TEST(TestServerFaults, DripSendsPiecesWithPauses) {
  TestServer srv;
  const std::string body = random_bytes(64, 9);
  // A long pause shows the piece size: only the first piece arrives before the client gives up.
  srv.add("/slow", Resource{.body = body, .drip_bytes = 16, .drip_every = std::chrono::minutes(1)});
  // 64 bytes at 16 a piece make four pieces, so with short pauses the body completes quickly, and
  // the pieces must join up without loss.
  srv.add("/fast", Resource{.body = body, .drip_bytes = 16, .drip_every = std::chrono::milliseconds(5)});
  FetchOptions o;
  o.timeout_ms = 300;
  auto slow = fetch(srv.url("/slow"), o);
  EXPECT_EQ(slow.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(slow.body, body.substr(0, 16));

  auto fast = fetch(srv.url("/fast"));
  ASSERT_EQ(fast.code, CURLE_OK) << fast.error;
  EXPECT_EQ(fast.body, body);
}

TEST(TestServerChanges, AfterNRequestsAndByCall) {
  TestServer srv;
  // A named Resource is built first and passed on because make_shared cannot take designated
  // initializers directly.
  auto next = std::make_shared<Resource>(Resource{.body = "second", .etag = "\"v2\""});
  srv.add("/c", Resource{.body = "first", .etag = "\"v1\"", .changes_to = next, .change_after = 2});
  std::vector<std::string> bodies;
  std::vector<std::string> etags;
  // With change_after = 2, requests 1 and 2 are answered by the first resource and request 3 by
  // its successor, with body and ETag changing together.
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(srv.url("/c"));
    bodies.push_back(r.body);
    etags.push_back(r.header("ETag"));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "first", "second"}));
  EXPECT_EQ(etags, (std::vector<std::string>{"\"v1\"", "\"v1\"", "\"v2\""}));

  // An If-Range with the old validator now gets the whole new body.
  FetchOptions o;
  o.headers = {"Range: bytes=2-", "If-Range: \"v1\""};
  auto stale = fetch(srv.url("/c"), o);
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "second");

  // replace takes effect on the next request, and after remove the path is unknown again and gives
  // 404.
  srv.replace("/c", Resource{.body = "third"});
  EXPECT_EQ(fetch(srv.url("/c")).body, "third");
  srv.remove("/c");
  EXPECT_EQ(fetch(srv.url("/c")).status, 404);
}

TEST(TestServerLog, HeadersInOrderBodiesAndKeepAlive) {
  TestServer srv;
  srv.add("/a", Resource{.body = "A"});
  srv.add("/post", Resource{.body = "P"});
  // One handle for both requests: curl keeps its open connections with the handle, so the second
  // request can reuse the first one's connection, as checked below.
  selftest::EasyPtr easy(curl_easy_init());
  FetchOptions o;
  o.headers = {"Cookie: k=v", "X-First: 1", "X-Second: 2", "Range: bytes=0-"};
  // The query is not part of the lookup: "/a?q=1" finds the resource at "/a", and the log keeps
  // both forms.
  ASSERT_EQ(fetch_with(easy.get(), srv.url("/a?q=1"), o).code, CURLE_OK);
  FetchOptions post;
  post.method = "POST";
  post.post_body = "name=value";
  ASSERT_EQ(fetch_with(easy.get(), srv.url("/post"), post).code, CURLE_OK);

  auto log = srv.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/a?q=1");
  EXPECT_EQ(log[0].path, "/a");
  // Sent as "Cookie" and found as "cookie": the lookup ignores case, while the names in the list
  // stay as sent.
  EXPECT_EQ(log[0].header("cookie"), "k=v");
  EXPECT_EQ(log[0].header("Range"), "bytes=0-");
  // Our headers keep the order we gave them.
  std::vector<std::string> names;
  // curl adds headers of its own, such as Host, so only the chosen names are collected. Range is
  // left out by the filter and was checked above.
  for (const auto& [n, v] : log[0].headers) {
    if (n.rfind("X-", 0) == 0 || n == "Cookie") names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Cookie", "X-First", "X-Second"}));
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "name=value");
  // The same curl handle reused the connection.
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(srv.connection_count(), 1u);
  EXPECT_EQ(srv.requests("/post").size(), 1u);
  srv.clear_log();
  EXPECT_TRUE(srv.requests().empty());
}

TEST(TestServerLog, ChunkedAndLargeUploadsAreRead) {
  TestServer srv;
  srv.add("/up", Resource{.body = "ok"});
  FetchOptions chunked;
  chunked.method = "POST";
  chunked.post_body = "part one, part two";
  chunked.headers = {"Transfer-Encoding: chunked"};
  ASSERT_EQ(fetch(srv.url("/up"), chunked).body, "ok");
  // Large enough that curl asks for a go-ahead first (Expect: 100-continue).
  FetchOptions large;
  large.method = "POST";
  // 3 << 20 is 3145728 bytes, far more than a single socket read brings, so the server has to put
  // the body together from many reads.
  large.post_body = random_bytes(3 << 20, 8);
  large.headers = {"Expect: 100-continue"};
  ASSERT_EQ(fetch(srv.url("/up"), large).body, "ok");
  auto log = srv.requests("/up");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Transfer-Encoding"), "chunked");
  // The logged body is the decoded content, without chunk sizes or the last chunk.
  EXPECT_EQ(log[0].body, "part one, part two");
  EXPECT_EQ(log[1].body, large.post_body);
}

// Plain socket client: pipelined requests and malformed input, which curl never sends.
std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
  // Sends the bytes as they are and returns everything received until the stream ends. The
  // io_context is never run, since all calls on the socket are blocking ones.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(sock, asio::buffer(bytes));
  // Closes only the sending side: the server sees the end of the input while its answers can still
  // be read.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string out;
  std::error_code ec;
  std::array<char, 4096> chunk{};
  for (;;) {
    // With an error_code the end of the stream is reported through ec instead of thrown. n is
    // valid even then (0 when nothing was read), so appending before the check loses no bytes. Any
    // other error ends the loop the same way and returns what came so far.
    const std::size_t n = sock.read_some(asio::buffer(chunk), ec);
    out.append(chunk.data(), n);
    if (ec) break;
  }
  return out;
}

TEST(TestServerLog, PipelinedRequestsAndMalformedInput) {
  TestServer srv;
  // An empty content_type omits that header, which keeps the full answer text short enough to
  // compare exactly.
  srv.add("/one", Resource{.body = "1111", .content_type = ""});
  srv.add("/two", Resource{.body = "22", .content_type = ""});
  const std::string answers = exchange_raw(
      srv.port(), "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n");
  // Both answers must come in request order with nothing between them. Only the second carries
  // Connection: close, because only the second request asked for it.
  EXPECT_EQ(answers,
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nAccept-Ranges: bytes\r\n\r\n1111"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccept-Ranges: bytes\r\n"
            "Connection: close\r\n\r\n22");
  // Checked before the malformed inputs, since each of those opens a connection of its own.
  EXPECT_EQ(srv.connection_count(), 1u);

  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"no version", "GET /one\r\n\r\n"},
      {"header without colon", "GET /one HTTP/1.1\r\nHost x\r\n\r\n"},
      {"bad length", "POST /one HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
      {"head too long", "GET /one HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 can match only at the start, so a result of 0 means that the answer
    // begins with this status line.
    EXPECT_EQ(exchange_raw(srv.port(), c.bytes).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  }
  EXPECT_EQ(srv.requests().size(), 2u);  // malformed requests are not logged
}

TEST(TestServerLog, ConcurrentClientsAreServedTogether) {
  TestServer srv;
  // One stalled connection must not hold up the others.
  srv.add("/stall", Resource{.stall_head = true});
  srv.add("/f", Resource{.body = kBody});
  // The staller waits far longer than the other clients' limit: a server that served one
  // connection at a time would leave them without answers.
  FetchOptions stall;
  stall.timeout_ms = 60000;
  std::thread staller([&] { (void)fetch(srv.url("/stall"), stall); });
  ASSERT_TRUE(wait_until([&] { return srv.request_count("/stall") == 1; }));
  std::vector<std::thread> clients;
  // Sized before the threads start and not resized afterwards: each client writes only its own
  // element, so no lock is needed.
  std::vector<std::string> bodies(8);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // i is captured by value because the loop changes it while earlier threads are still running;
    // by reference they could write to the wrong element.
    clients.emplace_back([&, i] { bodies[i] = fetch(srv.url("/f")).body; });
  }
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, kBody);
  // Has to come before the join: the staller gets no answer, so joining first would wait for its
  // 60 s limit.
  srv.stop();  // ends the staller too
  staller.join();
}

TEST(TestServerLog, DelayedAnswersHoldNoOtherConnectionAndArrivalsAreLogged) {
  TestServer srv;
  srv.add("/slow", Resource{.body = "late", .delay = std::chrono::milliseconds(400)});
  srv.add("/flaky", Resource{.body = "ok", .fail_first = 1, .delay = std::chrono::milliseconds(200)});
  srv.add("/f", Resource{.body = kBody});
  // Taken before any request is sent, so it is a lower bound for all the arrival times and for the
  // start of the delay.
  const auto start = std::chrono::steady_clock::now();
  selftest::Fetched slow;
  std::thread waiting([&] { slow = fetch(srv.url("/slow")); });
  // A request is logged when it arrives, not when it is answered. Waiting for that makes "/slow"
  // the first log entry and ensures that its delay is running when "/f" is fetched.
  ASSERT_TRUE(wait_until([&] { return srv.request_count("/slow") == 1; }));
  // Served while the delayed answer is still pending.
  auto quick = fetch(srv.url("/f"));
  EXPECT_EQ(quick.body, kBody);
  const auto quick_done = std::chrono::steady_clock::now();
  waiting.join();
  const auto slow_done = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.body, "late");
  EXPECT_LT(quick_done, slow_done);
  // The wait begins after start, so at least the full 400 ms must lie between the two times. Only
  // a lower bound is checked, so a slow machine does not fail it.
  EXPECT_GE(slow_done - start, std::chrono::milliseconds(400));
  // The delay applies to the scripted failures too.
  EXPECT_EQ(fetch(srv.url("/flaky")).status, 503);
  EXPECT_EQ(fetch(srv.url("/flaky")).status, 200);

  const auto log = srv.requests();
  // In arrival order: "/slow", "/f", then "/flaky" twice. The last check relies on entries 2 and 3
  // being the "/flaky" pair.
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_GE(log[i].arrived, start);
    if (i > 0) {
      EXPECT_GE(log[i].arrived, log[i - 1].arrived);
    }
  }
  // The second /flaky request was sent only after the first delayed answer came.
  EXPECT_GE(log[3].arrived - log[2].arrived, std::chrono::milliseconds(200));
}

TEST(TestServerHandler, RawReplyIsSentVerbatim) {
  TestServer srv;
  // The server does not check or correct handler bytes: the Content-Range claims 95 bytes while
  // the body "method=GET" has 10. Content-Length must still be right, as curl needs it to find the
  // end of the answer and reuse the connection.
  srv.add("/raw", Resource{.handler = [](const Request& req) {
                             std::string body = "method=" + req.method;
                             return RawReply{.bytes = "HTTP/1.1 206 Partial Content\r\n"
                                                      "Content-Range: bytes 5-99/1000\r\n"
                                                      "Content-Length: " +
                                                      std::to_string(body.size()) + "\r\n\r\n" +
                                                      body,
                                             .close = false};
                           }});
  selftest::EasyPtr easy(curl_easy_init());
  auto r = fetch_with(easy.get(), srv.url("/raw"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 5-99/1000");
  EXPECT_EQ(r.body, "method=GET");
  ASSERT_EQ(fetch_with(easy.get(), srv.url("/raw")).code, CURLE_OK);
  EXPECT_EQ(srv.connection_count(), 1u);  // close = false kept it alive
}

TEST(TestServerHandler, RawReplyCanEndWithAReset) {
  TestServer srv;
  srv.add("/rst", Resource{.handler = [](const Request&) {
                             return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", .reset = true};
                           }});
  // A plain socket is used because recv and errno show directly how the connection ended.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Limits each recv to 10 s, so a connection that never ends fails the test instead of hanging
  // it. recv then also returns -1, but with an errno other than ECONNRESET.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(srv.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string request = "GET /rst HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The head may arrive before the reset or be discarded with it; the end is a reset, not
  // an orderly end of stream.
  char buf[256];
  ssize_t n = 0;
  // Discards whatever arrives. The loop ends with 0 on an orderly close and with -1 on an error,
  // and the reset must give the latter.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
}

TEST(TestServerTls, VerifiedWithTheGeneratedCertificate) {
  TestServer srv({.tls = true});
  srv.add("/s", Resource{.body = kBody});
  FetchOptions o;
  o.ca_file = shared_certificate().cert_file().string();
  for (const std::string& url : {srv.url("/s"), srv.url_for_host("localhost", "/s")}) {
    SCOPED_TRACE(url);
    auto r = fetch(url, o);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, kBody);
  }
  EXPECT_TRUE(srv.requests()[0].tls);

  // Another certificate as CA does not verify this server.
  TestCertificate other;
  FetchOptions wrong;
  wrong.ca_file = other.cert_file().string();
  EXPECT_EQ(fetch(srv.url("/s"), wrong).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(TestServerTls, NameMismatchAndExpiryFailVerification) {
  // Both certificates are declared outside the loop because the server options hold only a pointer
  // to one; this way they outlive each server that uses them.
  TestCertificate expired({.expired = true});
  TestCertificate other_name({.common_name = "example.test",
                              .dns_names = {"example.test"},
                              .ip_addresses = {}});
  for (const TestCertificate* cert : {&expired, &other_name}) {
    TestServer srv({.tls = true, .certificate = cert});
    srv.add("/s", Resource{.body = "x"});
    FetchOptions o;
    // Each certificate is given as its own CA, so trust is not what fails: the first is rejected
    // for its dates, the second because it names only example.test while the URL uses 127.0.0.1.
    o.ca_file = cert->cert_file().string();
    EXPECT_EQ(fetch(srv.url("/s"), o).code, CURLE_PEER_FAILED_VERIFICATION);
  }
}

TEST(TestServerIpv6, ServesOnLoopbackSix) {
  TestServer srv({.ipv6 = true});
  // ipv6 was asked for, so port 0 here means that the server has no IPv6 listener, and the test is
  // skipped, not failed.
  if (srv.port_v6() == 0) GTEST_SKIP() << "no ::1";
  srv.add("/six", Resource{.body = "six"});
  auto r = fetch(srv.url_v6("/six"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "six");
  EXPECT_TRUE(srv.requests()[0].ipv6);
  // The resource was added once and is served on the IPv4 address as well: both listeners share
  // the same paths.
  EXPECT_EQ(fetch(srv.url("/six")).body, "six");
}

TEST(TestServerHelpers, RandomBytesAreDeterministic) {
  EXPECT_EQ(random_bytes(333, 5), random_bytes(333, 5));
  // Different seeds must differ, or tests that use several bodies could not tell them apart.
  EXPECT_NE(random_bytes(333, 5), random_bytes(333, 6));
  EXPECT_EQ(random_bytes(333, 5).size(), 333u);
  // Resource::random must draw on the same generator, so a test can rebuild the expected body from
  // size and seed alone.
  EXPECT_EQ(Resource::random(100, 5).body, random_bytes(100, 5));
}

}  // namespace
}  // namespace ondrix::testing
