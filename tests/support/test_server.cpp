// The scripted loopback HTTP server behind the engine's and the client's fault tests. One
// file past the usual length: the request reader, the plan of each reply and its writer
// share one state and are changed together whenever a new fault is scripted.
#include "tests/support/test_server.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "runtime/asio.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/graceful_close.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

namespace ondrix::testing {

using asio::ip::tcp;
using namespace ondrix::runtime;  // awaitable operators

namespace {

// Completion token: errors come back as values; a closed peer is normal here.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Largest request head. The buffer in read_request may not grow past it, so a head without a blank
// line within 64 KiB ends the read with not_found, which is answered with 400.
constexpr std::size_t kMaxHead = 64 * 1024;
// Limit for one request's body, tested against the announced size before the bytes are read.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// Piece size when no drip is set, and then also the largest chunk of a chunked answer: 40000 bytes
// go out as 16384, 16384 and 7232.
constexpr std::size_t kWriteChunk = 16 * 1024;

// Takes digits only and needs the whole string: "12x", "+5", " 7" and "" give nullopt, and so does
// a number that does not fit 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Codes missing from the table get the neutral word "Status". The failure answers in decide() also
// use this text as their body.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Result of parsing a Range header against a representation of `total` bytes.
struct RangeChoice {
  // The default is `full`, so each `return {}` in choose_range means that the header is ignored
  // and the whole body is sent.
  enum Kind { full, partial, unsatisfiable } kind = full;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range "bytes=a-b" / "a-" / "-n". Bad syntax and several ranges are ignored
// (full answer), as a server may do.
RangeChoice choose_range(std::string_view header, std::uint64_t total) {
  header = text::trim(header);
  if (header.size() < 6 || !text::iequals_ascii(header.substr(0, 6), "bytes=")) return {};
  std::string_view spec = text::trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view a = text::trim(spec.substr(0, dash));
  const std::string_view b = text::trim(spec.substr(dash + 1));
  // Suffix form, the last n bytes. With total 200, "-50" gives 150-199 and "-500" is cut to the
  // whole body, 0-199. "-0" and an empty body have no byte to give and are unsatisfiable.
  if (a.empty()) {
    auto n = parse_decimal(b);
    if (!n) return {};
    if (*n == 0 || total == 0) return {RangeChoice::unsatisfiable};
    const std::uint64_t count = std::min(*n, total);
    return {RangeChoice::partial, total - count, total - 1};
  }
  auto first = parse_decimal(a);
  if (!first) return {};
  // The zero case keeps total - 1 from wrapping around. An empty body is then refused below,
  // because every first is >= 0.
  std::uint64_t last = total == 0 ? 0 : total - 1;
  if (!b.empty()) {
    auto end = parse_decimal(b);
    // The end is compared as the client wrote it, before it is clipped to the body. "150-100"
    // therefore counts as bad syntax and gets the full answer, while "150-999" of 200 bytes
    // becomes 150-199.
    if (!end || *end < *first) return {};
    last = std::min(*end, last);
  }
  // A start at or past the end is a refusal, not a syntax error: "200-" of 200 bytes leads to 416.
  // Past this line first <= last < total holds, and decide() relies on it when it cuts the body.
  if (*first >= total) return {RangeChoice::unsatisfiable};
  return {RangeChoice::partial, *first, last};
}

// Compares validators as text. A quoted value must equal a strong ETag, a weak one (W/) never
// matches, and anything else must equal the Last-Modified string exactly, as dates are not parsed.
// When it returns false, decide() ignores the Range header and sends the full body.
bool if_range_matches(std::string_view value, const Resource& r) {
  value = text::trim(value);
  if (!value.empty() && value.front() == '"') {
    return !r.etag.empty() && r.etag.rfind("W/", 0) != 0 && value == r.etag;
  }
  if (value.rfind("W/", 0) == 0) return false;
  return !r.last_modified.empty() && value == r.last_modified;
}

// Walks each Accept-Encoding header and each comma-separated item in it, and stops at the first
// item that admits gzip. No such header means false.
bool accepts_gzip(const Request& req) {
  for (const auto& v : req.headers_named("Accept-Encoding")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = text::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view coding = text::trim(item.substr(0, semi));
      if (!text::iequals_ascii(coding, "gzip") && coding != "*") continue;
      if (semi != std::string_view::npos) {
        std::string q = text::ascii_lower(text::trim(item.substr(semi + 1)));
        // Spaces inside the parameter are dropped so that "gzip; q = 0" compares equal to "q=0".
        // Only the four spellings of zero refuse the coding; another weight counts as accepted.
        q.erase(std::remove(q.begin(), q.end(), ' '), q.end());
        if (q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000") continue;
      }
      return true;
    }
  }
  return false;
}

// What the connection does with one request.
struct Plan {
  std::string head;     // status line and headers, with the blank line
  std::string payload;  // body bytes (before chunk framing)
  bool send_body = true;
  bool chunked = false;
  bool close = false;        // close after the answer
  bool stall = false;        // never answer
  bool hold_open = false;    // (raw reply) keep open, read and drop until the peer closes
  bool reset = false;        // (raw reply) end with a TCP reset
  // Count of payload bytes, without chunk framing, after which the connection is closed. It has no
  // effect unless it is smaller than the payload.
  std::optional<std::size_t> drop_after;
  // Count of payload bytes after which the server goes silent but keeps the connection open. If
  // both limits are set the smaller one acts, and on a tie drop_after does.
  std::optional<std::size_t> stall_after;
  // Bytes per piece when the body is paced; 0 turns pacing off, and drip_every is then not used.
  std::size_t drip_bytes = 0;
  std::chrono::milliseconds drip_every{0};
  bool raw = false;  // head holds the whole raw reply
  std::chrono::milliseconds delay{0};  // before anything is sent
};

}  // namespace

// Returns a copy of the first header with this name, in order of arrival and ignoring ASCII case.
// Use headers_named where a header may be repeated.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (text::iequals_ascii(n, name)) out.push_back(v);
  }
  return out;
}

// The standard fixes the output of mt19937_64, so the same seed gives the same bytes everywhere.
// Words are taken low byte first, which makes a shorter result a prefix of a longer one with the
// same seed: size 10 uses the first word and two bytes of the second.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  while (i < size) {
    std::uint64_t word = gen();
    for (int k = 0; k < 8 && i < size; ++k, ++i) {
      out[i] = static_cast<char>(word & 0xff);
      word >>= 8;
    }
  }
  return out;
}

Resource Resource::random(std::size_t size, std::uint32_t seed) {
  Resource r;
  r.body = random_bytes(size, seed);
  return r;
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // Room for the worst case, so that the single deflate call with Z_FINISH below can reach
  // Z_STREAM_END.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto produced = zs.total_out;
  deflateEnd(&zs);
  // Tested after deflateEnd, so the zlib state is released on the failing path too.
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  out.resize(produced);
  return out;
}

// Shared by the server thread and the threads of the test. The mutex guards `resources` and `log`,
// and the two counters are atomic. The options, ports and asio objects are set up before the
// server thread starts. Coroutines hold a plain pointer to this object, so stop() must have
// destroyed them before it goes away.
struct TestServer::State {
  struct Entry {
    Resource resource;
    int answered = 0;  // requests decided for this resource since it was set
  };

  Options options;
  mutable std::mutex mutex;
  std::map<std::string, Entry, std::less<>> resources;
  std::vector<Request> log;
  // Connections accepted so far. It also supplies the connection ids, which therefore start at 1.
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::size_t> open{0};

  std::optional<asio::io_context> io;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor4;
  std::optional<tcp::acceptor> acceptor6;
  std::uint16_t port4 = 0;
  std::uint16_t port6 = 0;
  std::thread thread;
  // Lets an explicit stop() be followed by the destructor: the second call does nothing, and a
  // concurrent one waits until the first has finished.
  std::once_flag stopped;

  Plan decide(const Request& req);
  void stop();
};

namespace {

// Counts open connections for the lifetime of one connection coroutine.
struct OpenGuard {
  std::atomic<std::size_t>& open;
  explicit OpenGuard(std::atomic<std::size_t>& o) : open(o) { ++open; }
  // Runs also when a suspended coroutine is destroyed together with the io_context, so the count
  // still comes down on stop().
  ~OpenGuard() { --open; }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
};


// Writes the headers in the order given and ends with the blank line. decide() counts on the last
// two bytes being that blank line when it inserts a header afterwards.
std::string make_head(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  head += "\r\n";
  return head;
}

// Parses the head (request line and headers, without the blank line).
bool parse_head(std::string_view text, Request& req) {
  auto line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  auto sp1 = line.find(' ');
  // The first and the last space bound the target, so spaces inside it are kept. With one space in
  // the line both searches find the same position and the request is rejected.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (req.method.empty() || req.target.empty() || req.version.rfind("HTTP/", 0) != 0) {
    return false;
  }
  std::string_view path = req.target;
  // An absolute-form target (sent to a proxy) still maps to its path.
  if (auto scheme = path.find("://"); scheme != std::string_view::npos && path.front() != '/') {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  // Resources are looked up without the query. The full text as received stays in req.target.
  req.path = std::string(path.substr(0, path.find('?')));
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (h.empty()) continue;
    auto colon = h.find(':');
    // A line without a colon, or with nothing in front of it, makes the whole request bad and
    // leads to 400.
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(text::trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Logs the request and turns the resource's script into a Plan; sending is left to serve(). The
// first case that applies wins: unknown path, handler, fail_first, redirect, stall_head, then the
// ordinary answer with its body faults. It works on a copy of the resource, so the lock covers
// only the lookup and the counters.
Plan TestServer::State::decide(const Request& req) {
  Plan plan;
  Resource r;
  int index = 0;
  {
    std::lock_guard lock(mutex);
    // Logged before any case is chosen, so requests that end in a 404, a failure or a stall are in
    // the log as well.
    log.push_back(req);
    auto it = resources.find(req.path);
    if (it == resources.end()) {
      const std::string body = "not found\n";
      plan.head = make_head(404, {{"Content-Type", "text/plain"},
                                  {"Content-Length", std::to_string(body.size())}});
      plan.payload = req.method == "HEAD" ? std::string() : body;
      return plan;
    }
    r = it->second.resource;
    plan.delay = r.delay;
    // `index` is the zero-based number of this request, while `answered` now includes it.
    index = it->second.answered++;
    // With change_after 2, the requests with index 0 and 1 still get the old resource, since `r`
    // was copied above. The second one makes the swap, and the third sees the new resource.
    if (r.changes_to && r.change_after > 0 && it->second.answered >= r.change_after) {
      it->second.resource = *r.changes_to;
      // Restarts the count, so fail_first and faulty_requests of the new resource begin with its
      // own first request.
      it->second.answered = 0;
    }
  }

  const bool head_only = req.method == "HEAD";
  const auto connection = req.header("Connection");
  // HTTP/1.0 is treated as closing whatever its Connection header says.
  const bool client_close = (connection && text::ascii_lower(*connection).find("close") != std::string::npos) ||
                            req.version == "HTTP/1.0";

  if (r.handler) {
    // Called without the mutex, so a handler may use TestServer methods that lock it. It runs on
    // the only server thread, and no other connection moves on until it returns. Only the reply's
    // own flags decide about closing; client_close is not consulted.
    RawReply reply = r.handler(req);
    plan.raw = true;
    plan.head = std::move(reply.bytes);
    plan.close = reply.close;
    plan.hold_open = reply.hold_open;
    plan.reset = reply.reset;
    return plan;
  }

  if (index < r.fail_first) {
    const std::string body = std::string(reason_phrase(r.fail_status)) + "\n";
    plan.head = make_head(r.fail_status, {{"Content-Type", "text/plain"},
                                          {"Content-Length", std::to_string(body.size())}});
    plan.payload = head_only ? std::string() : body;
    plan.close = client_close;
    // Goes in front of the final CRLF, so the blank line still ends the head.
    if (client_close) plan.head.insert(plan.head.size() - 2, "Connection: close\r\n");
    return plan;
  }
  // Faults hit the first faulty_requests requests after the failures, or all of them when it is 0.
  // With fail_first 2 and faulty_requests 1, index 2 is faulty (0 < 1) and index 3 is not (1 < 1).
  // The difference cannot be negative, because smaller indexes have returned above.
  const bool faulty = r.faulty_requests == 0 || index - r.fail_first < r.faulty_requests;

  HeaderList headers;
  int status = 200;
  std::string payload;

  // Comes before the fault settings, so a redirect is never stalled, dropped or dripped. The
  // payload stays empty, and send_body then writes nothing.
  if (r.redirect_status != 0) {
    status = r.redirect_status;
    headers.emplace_back("Location", r.location);
    headers.emplace_back("Content-Length", "0");
    for (const auto& h : r.headers) headers.push_back(h);
    if (client_close) headers.emplace_back("Connection", "close");
    plan.head = make_head(status, headers);
    plan.close = client_close;
    return plan;
  }

  if (r.stall_head && faulty) {
    // The head stays empty; serve() tests `stall` before it writes anything.
    plan.stall = true;
    return plan;
  }

  std::string representation = r.body;
  bool encoded = false;
  if (r.gzip == Gzip::always || (r.gzip == Gzip::when_accepted && accepts_gzip(req))) {
    // Done before the range is chosen, so ranges and totals count compressed bytes. The body is
    // compressed again for each request, and parts fetched separately fit together because equal
    // input gives equal output.
    representation = gzip_compress(representation);
    encoded = true;
  }
  const std::uint64_t total = representation.size();
  std::string content_range;

  // A fixed status other than 200 sends its body whole, and a Range header is not looked at.
  if (r.status != 200) {
    status = r.status;
    payload = std::move(representation);
  } else {
    RangeChoice choice;
    auto range = req.header("Range");
    if (range && r.ranges) {
      auto if_range = req.header("If-Range");
      // If the validator no longer matches, `choice` stays `full` and the client gets 200 with the
      // current body instead of a part of it.
      if (!if_range || if_range_matches(*if_range, r)) choice = choose_range(*range, total);
    }
    switch (choice.kind) {
      case RangeChoice::full:
        payload = std::move(representation);
        break;
      case RangeChoice::partial:
        status = 206;
        // `last` is inclusive, hence the + 1: 150-199 is 50 bytes. choose_range has already kept
        // both ends inside the body.
        payload = representation.substr(choice.first, choice.last - choice.first + 1);
        content_range = "bytes " + std::to_string(choice.first) + "-" +
                        std::to_string(choice.last) + "/" +
                        (r.unknown_total ? std::string("*") : std::to_string(total));
        break;
      case RangeChoice::unsatisfiable:
        status = 416;
        content_range = "bytes */" + std::to_string(total);
        break;
    }
  }

  if (!r.content_type.empty() && status != 416) headers.emplace_back("Content-Type", r.content_type);
  BodyLength length = r.length;
  // A refused range has no body. Content-Length: 0 marks its end, so the connection can serve the
  // next request whatever length mode the resource uses.
  if (status == 416) length = BodyLength::content_length;
  switch (length) {
    case BodyLength::content_length:
      headers.emplace_back("Content-Length", std::to_string(payload.size()));
      break;
    case BodyLength::chunked:
      headers.emplace_back("Transfer-Encoding", "chunked");
      plan.chunked = !head_only;
      break;
    case BodyLength::close_delimited:
      // Without a length or chunks the client can tell the end of the body only by the end of the
      // connection.
      plan.close = true;
      break;
  }
  if (!content_range.empty()) headers.emplace_back("Content-Range", content_range);
  if (r.accept_ranges) headers.emplace_back("Accept-Ranges", "bytes");
  if (!r.etag.empty()) headers.emplace_back("ETag", r.etag);
  if (!r.last_modified.empty()) headers.emplace_back("Last-Modified", r.last_modified);
  if (!r.content_disposition.empty() && status != 416) {
    headers.emplace_back("Content-Disposition", r.content_disposition);
  }
  if (encoded && status != 416) headers.emplace_back("Content-Encoding", "gzip");
  // The resource's own headers are added after the generated ones and do not replace one of the
  // same name.
  for (const auto& h : r.headers) headers.push_back(h);
  if (client_close) plan.close = true;
  if (plan.close) headers.emplace_back("Connection", "close");

  plan.head = make_head(status, headers);
  plan.send_body = !head_only;
  if (status == 416) payload.clear();
  // For HEAD the payload is dropped only here, after the headers were built, so Content-Length
  // still gives the size that a GET would receive.
  plan.payload = head_only ? std::string() : std::move(payload);
  // These faults act on the body, so a HEAD request never meets them.
  if (faulty && plan.send_body) {
    plan.drop_after = r.drop_after;
    plan.stall_after = r.stall_after;
    if (r.drip_bytes > 0 && r.drip_every.count() > 0) {
      plan.drip_bytes = r.drip_bytes;
      plan.drip_every = r.drip_every;
    }
  }
  return plan;
}

namespace {

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutines.
std::string bad_request_reply() {
  const std::string body = "bad request\n";
  return make_head(400, {{"Content-Length", std::to_string(body.size())}, {"Connection", "close"}}) +
         body;
}

// The size is in hex without the framing: "hello" becomes "5\r\nhello\r\n", and a piece of 16384
// bytes starts with "4000". An empty piece would read as the end of the body, which is why
// write_payload_piece filters it out.
std::string chunk_frame(std::string_view piece) {
  char size_line[32];
  const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  std::string framed(size_line, static_cast<std::size_t>(len));
  framed.append(piece);
  framed.append("\r\n");
  return framed;
}

// Reading is how the server notices that the peer has gone: the read then fails and the coroutine
// can end. If the peer never closes, the coroutine stays suspended until stop() destroys it.
template <class Stream>
asio::awaitable<void> drain_until_closed(Stream& stream) {
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                    kTuple);
    (void)n;
    if (ec) co_return;
  }
}

// Holds only a view of the data, so the caller must keep the bytes alive until the co_await is
// over.
template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                            kTuple);
  (void)n;
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> write_payload_piece(Stream& stream, std::string_view piece, bool chunked) {
  if (piece.empty()) co_return true;
  if (!chunked) co_return co_await write_all(stream, piece);
  // The framed temporary lives until the end of this co_await expression, which covers the whole
  // write.
  co_return co_await write_all(stream, chunk_frame(piece));
}

// Sends the body of `plan`; returns false when the connection must not be reused (a fault
// ended it or a write failed).
template <class Stream>
asio::awaitable<bool> send_body(Stream& stream, const Plan& plan) {
  auto ex = co_await asio::this_coro::executor;
  std::string_view payload = plan.payload;
  std::size_t limit = payload.size();
  bool cut = false;
  // A limit equal to the payload size or above it is no cut, and the answer ends normally.
  if (plan.drop_after && *plan.drop_after < limit) {
    limit = *plan.drop_after;
    cut = true;
  }
  bool stall = false;
  // Compared with the limit already lowered by drop_after. For 100 bytes with drop_after 60 and
  // stall_after 40, 40 bytes are sent and the stall replaces the cut; with both at 60 the cut
  // remains.
  if (plan.stall_after && *plan.stall_after < limit) {
    limit = *plan.stall_after;
    stall = true;
    cut = false;
  }
  // In a chunked answer each step is a chunk of its own, so dripping also sets the chunk size.
  const std::size_t step = plan.drip_bytes > 0 ? plan.drip_bytes : kWriteChunk;
  asio::steady_timer timer(ex);
  for (std::size_t sent = 0; sent < limit;) {
    // Waits between pieces but not before the first: 25 bytes with drip_bytes 10 go out as 10,
    // pause, 10, pause, 5.
    if (plan.drip_bytes > 0 && sent > 0) {
      timer.expires_after(plan.drip_every);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return false;
    }
    const std::size_t n = std::min(step, limit - sent);
    if (!co_await write_payload_piece(stream, payload.substr(sent, n), plan.chunked)) {
      co_return false;
    }
    sent += n;
  }
  if (stall) {
    co_await drain_until_closed(stream);
    co_return false;
  }
  if (cut) {
    // Ends before the announced length, or without the last chunk, which is how the client can
    // tell that the body is incomplete.
    co_await graceful_close(stream);
    co_return false;
  }
  // The last chunk is sent only after the whole payload, never after a cut or a stall.
  if (plan.chunked && !co_await write_all(stream, "0\r\n\r\n")) co_return false;
  co_return true;
}

// Reads one request from `stream`, using `buffer` for bytes already received.
template <class Stream>
asio::awaitable<std::optional<Request>> read_request(Stream& stream, std::string& buffer,
                                                     bool& bad) {
  // `n` counts up to and including the blank line. The read may bring in more than that, and the
  // surplus stays in `buffer` for the body or the next request.
  auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxHead),
                                                 "\r\n\r\n", kTuple);
  if (ec) {
    // Other errors leave `bad` false, such as a peer that closes between two requests; serve()
    // then ends without an answer.
    bad = ec == asio::error::not_found;  // head too long
    co_return std::nullopt;
  }
  Request req;
  if (!parse_head(std::string_view(buffer).substr(0, n - 4), req)) {
    bad = true;
    co_return std::nullopt;
  }
  // parse_head has copied what it needs into `req`, so the bytes it viewed can go now.
  buffer.erase(0, n);

  // Clients that wait for a go-ahead before a body get it at once.
  if (auto expect = req.header("Expect"); expect && text::iequals_ascii(text::trim(*expect), "100-continue")) {
    if (!co_await write_all(stream, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) {
      co_return std::nullopt;
    }
  }

  // Makes sure that at least `count` bytes are in `buffer` but does not remove them; the caller
  // does. With 30 bytes present and 100 wanted, it reads 70 more. The lambda must outlive its
  // coroutine, which holds here because each call is awaited on the spot.
  auto read_exact = [&](std::size_t count) -> asio::awaitable<bool> {
    if (buffer.size() < count) {
      auto [rec, got] = co_await asio::async_read(
          stream, asio::dynamic_buffer(buffer, kMaxBody + kMaxHead),
          asio::transfer_exactly(count - buffer.size()), kTuple);
      (void)got;
      if (rec) co_return false;
    }
    co_return true;
  };

  auto transfer = req.header("Transfer-Encoding");
  // Tested first, so chunked framing takes precedence over a Content-Length header.
  if (transfer && text::ascii_lower(*transfer).find("chunked") != std::string::npos) {
    for (;;) {
      auto [cec, line_len] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxBody + kMaxHead), "\r\n",
          kTuple);
      if (cec) co_return std::nullopt;
      // A view into `buffer`: the size has to be parsed before the line is erased below.
      std::string_view size_text = std::string_view(buffer).substr(0, line_len - 2);
      size_text = size_text.substr(0, size_text.find(';'));
      std::size_t size = 0;
      auto [end, perr] = std::from_chars(size_text.data(), size_text.data() + size_text.size(),
                                         size, 16);
      if (perr != std::errc() || req.body.size() + size > kMaxBody) {
        bad = true;
        co_return std::nullopt;
      }
      (void)end;
      buffer.erase(0, line_len);
      if (size == 0) {
        // Trailers, up to the blank line.
        for (;;) {
          auto [tec, tlen] = co_await asio::async_read_until(
              stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n",
              kTuple);
          if (tec) co_return std::nullopt;
          buffer.erase(0, tlen);
          // A length of 2 is the bare CRLF, the empty line that ends the trailers. Trailer fields
          // before it are discarded and do not reach req.headers.
          if (tlen == 2) break;
        }
        break;
      }
      // The two extra bytes are the CRLF behind the chunk data. They are removed with it but not
      // added to the body.
      if (!co_await read_exact(size + 2)) co_return std::nullopt;
      req.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
  } else if (auto length = req.header("Content-Length")) {
    auto count = parse_decimal(text::trim(*length));
    if (!count || *count > kMaxBody) {
      bad = true;
      co_return std::nullopt;
    }
    if (!co_await read_exact(static_cast<std::size_t>(*count))) co_return std::nullopt;
    req.body = buffer.substr(0, static_cast<std::size_t>(*count));
    // Bytes past the body stay in the buffer; they belong to the next request on this connection.
    buffer.erase(0, static_cast<std::size_t>(*count));
  }
  co_return req;
}

// Serves one connection, over TCP or TLS, one request after the other: the next one is parsed only
// when the previous answer is done. Returning ends the connection, as the stream is owned by the
// calling coroutine.
template <class Stream>
asio::awaitable<void> serve(TestServer::State* state, Stream& stream, std::uint64_t id, bool tls,
                            bool ipv6) {
  // Kept outside the loop because it can already hold the start of the next request.
  std::string buffer;
  for (;;) {
    bool bad = false;
    std::optional<Request> req = co_await read_request(stream, buffer, bad);
    if (!req) {
      if (bad) {
        co_await write_all(stream, bad_request_reply());
        co_await graceful_close(stream);
      }
      co_return;
    }
    // These fields have to be set before decide(), which stores a copy of the request in the log.
    req->connection = id;
    req->arrived = std::chrono::steady_clock::now();
    req->tls = tls;
    req->ipv6 = ipv6;
    Plan plan;
    try {
      plan = state->decide(*req);
    } catch (...) {
      // A throwing handler: the client sees the connection end without an answer.
      co_return;
    }
    // The request is already logged and counted during this wait, so a test can see it before the
    // answer arrives.
    if (plan.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, plan.delay);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
    }
    if (plan.stall) {
      co_await drain_until_closed(stream);
      co_return;
    }
    // For a raw reply `head` is the complete answer, so nothing but the ending is left to do
    // below.
    if (!co_await write_all(stream, plan.head)) co_return;
    if (plan.raw) {
      // If a handler sets several endings, the first one tested wins: reset, then hold_open, then
      // close.
      if (plan.reset) {
        // Linger 0: close() sends RST instead of FIN, dropping unread data.
        std::error_code ignored;
        // The lowest layer is the TCP socket itself, so with TLS the connection breaks off without
        // a closing TLS alert.
        auto& socket = stream.lowest_layer();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      if (plan.hold_open) {
        co_await drain_until_closed(stream);
        co_return;
      }
      if (plan.close) {
        co_await graceful_close(stream);
        co_return;
      }
      // The connection stays in use, so the raw bytes must mark their own end, or the client goes
      // on waiting for more.
      continue;
    }
    if (plan.send_body && !co_await send_body(stream, plan)) co_return;
    if (plan.close) {
      co_await graceful_close(stream);
      co_return;
    }
  }
}

asio::awaitable<void> connection(TestServer::State* state, tcp::socket socket, bool ipv6) {
  OpenGuard guard(state->open);
  const std::uint64_t id = ++state->connections;
  std::error_code ec;
  // Keeps the system from holding back small writes to join them, so dripped pieces leave one by
  // one. A failure to set it is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  if (state->ssl) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *state->ssl);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 kTuple);
    // A failed handshake has already been counted in `connections`, but it leaves no request in
    // the log.
    if (hec) co_return;
    co_await serve(state, stream, id, true, ipv6);
  } else {
    co_await serve(state, socket, id, false, ipv6);
  }
}

asio::awaitable<void> accept_loop(TestServer::State* state, tcp::acceptor& acceptor, bool ipv6) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;  // e.g. the peer reset before accept completed
    }
    // Each connection gets its own coroutine, so one that stalls or drips does not hold up the
    // others or the accepting of new ones.
    asio::co_spawn(acceptor.get_executor(), connection(state, std::move(socket), ipv6),
                   asio::detached);
  }
}

// Errors are thrown as std::system_error, which the constructor uses for its second attempt on
// IPv6. The options have to be set before bind to take effect.
void open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

}  // namespace

void TestServer::State::stop() {
  std::call_once(stopped, [this] {
    if (io) io->stop();
    // Nothing may still be running the coroutines when they are destroyed below. A thread cannot
    // join itself, so stop() must not be called from a handler.
    if (thread.joinable()) thread.join();
    // Destroying the context destroys every suspended connection coroutine, which
    // closes its socket; the acceptors go with them.
    acceptor4.reset();
    acceptor6.reset();
    // The acceptors are reset first because they need their context while they are destroyed. No
    // accept loop wakes up with a dead reference, since a stopped context runs no handlers.
    io.reset();
  });
}

TestServer::TestServer(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = options;
  s.io.emplace(1);
  if (options.tls) {
    const TestCertificate& cert = options.certificate ? *options.certificate : shared_certificate();
    s.ssl.emplace(asio::ssl::context::tls_server);
    s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
    s.ssl->use_certificate_chain_file(cert.cert_file().string());
    s.ssl->use_private_key_file(cert.key_file().string(), asio::ssl::context::pem);
  }
  s.acceptor4.emplace(*s.io);
  open_acceptor(*s.acceptor4, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
  // Asks the socket, because with port 0 the system has picked the number.
  s.port4 = s.acceptor4->local_endpoint().port();
  if (options.ipv6) {
    s.acceptor6.emplace(*s.io);
    const auto loop6 = asio::ip::make_address("::1");
    try {
      // Tries the IPv4 port number first, so that both addresses normally share one port.
      open_acceptor(*s.acceptor6, tcp::endpoint(loop6, s.port4));
    } catch (const std::system_error&) {
      // The failed acceptor may already be open, so a new one is made. Port 0 then lets the system
      // choose, and port_v6() differs from port().
      s.acceptor6.emplace(*s.io);
      open_acceptor(*s.acceptor6, tcp::endpoint(loop6, 0));
    }
    s.port6 = s.acceptor6->local_endpoint().port();
  }
  // A plain pointer is enough, since stop() ends the coroutines before State is destroyed. A
  // shared_ptr held by them would form a cycle, as State owns the context that owns them.
  State* raw = state_.get();
  asio::co_spawn(*s.io, accept_loop(raw, *s.acceptor4, false), asio::detached);
  if (s.acceptor6) asio::co_spawn(*s.io, accept_loop(raw, *s.acceptor6, true), asio::detached);
  // Started last, when every field is in place, so the ports and options can be read later without
  // a lock. Clients that connect earlier wait in the listen queue.
  s.thread = std::thread([raw] {
    for (;;) {
      try {
        // Returns normally once stop() has stopped the context, and that ends the thread. After an
        // exception it can be called again without a restart.
        raw->io->run();
        return;
      } catch (...) {
        // A failing connection must not take the server down with it.
      }
    }
  });
}

TestServer::~TestServer() { stop(); }

// Takes down the network side only: the log, the counters and the ports can still be read
// afterwards.
void TestServer::stop() { state_->stop(); }

// Replaces a resource already at this path and starts its request count at 0. A request that has
// been decided keeps the copy it was planned from.
void TestServer::add(std::string path, Resource resource) {
  std::lock_guard lock(state_->mutex);
  state_->resources.insert_or_assign(std::move(path), State::Entry{std::move(resource), 0});
}

// Later requests for the path get 404, while its log entries stay. An unknown path is ignored.
void TestServer::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->resources.erase(path);
}

std::uint16_t TestServer::port() const { return state_->port4; }
std::uint16_t TestServer::port_v6() const { return state_->port6; }
bool TestServer::tls() const { return state_->options.tls; }

std::string TestServer::origin() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string TestServer::url(std::string_view path) const { return origin() + std::string(path); }

std::string TestServer::url_for_host(std::string_view host, std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://" + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

std::string TestServer::url_v6(std::string_view path) const {
  if (port_v6() == 0) throw std::logic_error("TestServer: url_v6 needs Options::ipv6");
  return std::string(tls() ? "https" : "http") + "://[::1]:" + std::to_string(port_v6()) +
         std::string(path);
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// The path is compared with Request::path, so pass it without query or origin.
std::vector<Request> TestServer::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t TestServer::request_count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                [&](const Request& r) { return r.path == path; }));
}

// One entry for each request, "" where there was no Range header, so the positions match those of
// requests(path). That call takes the mutex itself; locking here as well would deadlock.
std::vector<std::string> TestServer::range_log(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& r : requests(path)) out.push_back(r.header("Range").value_or(""));
  return out;
}

// Clears the log and nothing else: the per-resource counts go on, so fail_first does not start
// over.
void TestServer::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

std::uint64_t TestServer::connection_count() const { return state_->connections.load(); }
// A momentary value. It falls when the connection's coroutine ends, which can be a little after
// the client has closed its side.
std::size_t TestServer::open_connections() const { return state_->open.load(); }

}  // namespace ondrix::testing
