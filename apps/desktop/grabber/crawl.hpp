// The site crawl: breadth-first from a start address, level by level, at most four page
// fetches in flight, within a page limit, a depth limit and optionally the start site.
// Files mode lists the files the pages link to; source mode saves every HTML page under
// a site folder and collects the style and script files for the grab job.
//
// A crawl never probes the user's machine or network on a page's say-so: a connection to
// a loopback, private, link-local or unspecified address, or through a proxy to a name
// only the user's networks answer, is made only for the start host on the start's port
// (AddressGuard, checked by the client on the address each connection actually uses, on
// every redirect hop).
//
// Cancellation: the crawl watches its receiver only while it waits for a page; true (or
// the sender gone) stops the running page fetches and returns what was found and saved,
// with `cancelled` set. Every other failure after the start checks is absorbed.
// Threads: one task; the page fetches are tasks of a join set the crawl owns and awaits.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/grabber/records.hpp"
#include "base/result.hpp"
#include "httpclient/client.hpp"
#include "httpclient/internal_address.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"
#include "url/url.hpp"

namespace ondrix::grabber {

struct Limits {
  std::chrono::milliseconds page_time{20000};   // a whole page request, body included
  std::chrono::milliseconds asset_time{30000};  // a whole asset request
  std::size_t max_body = std::size_t{16} << 20;
  std::size_t max_files = 50000;  // files mode: further files are neither listed nor kept
  std::size_t max_assets = 5000;  // source mode: further assets are neither listed nor fetched
  std::size_t in_flight = 4;
};

// What a crawl or grab works with.
struct Context {
  std::shared_ptr<httpclient::Client> client;
  manager::EventSink* events = nullptr;  // grab-progress; none: not sent
  asio::thread_pool* files = nullptr;    // blocking pool for the writes; none: written inline
  Limits limits;
};

// Decides which connections a grab may make. Public addresses are always allowed. An
// internal one (loopback, private, shared, link-local, multicast, unspecified; their
// IPv4-mapped, NAT64 and 6to4 forms included)
// only on the start's port, and only for the start host itself or an address that the
// start host's own connections used. Through a proxy, which resolves names itself, the
// target's host is checked as written (httpclient::reaches_internal): an internal IP
// literal as above, and a local name ("localhost", "nas", "printer.local", ...) only when
// it is the start host. Any thread.
class AddressGuard {
 public:
  explicit AddressGuard(const url::Url& start);
  bool allow(const httpclient::ConnectAttempt& attempt);

 private:
  std::string start_host_;
  std::uint16_t start_port_ = 0;
  std::mutex mutex_;
  std::set<std::string> start_addresses_;
};

// The address test the guard applies (httpclient/internal_address.hpp).
using httpclient::is_internal_address;

// The host as the parser writes it, every leading "www." removed, ASCII lower case.
std::string site_key(const url::Url& address);

struct HtmlPage {
  url::Url final_url;
  std::string body;
  bool whole = false;  // see Body::whole
};
struct FileAnswer {};
struct Skip {};
using FetchedPage = std::variant<HtmlPage, FileAnswer, Skip>;

struct Body {
  std::string bytes;
  // The body ended as the server sent it (all of a known length), or reached `limit`. False
  // when a read error or the deadline cut it: such bytes are never saved as the file.
  bool whole = false;
};

// Body bytes until the end, a read error, `deadline` or more than `limit` bytes held (the
// chunk that crossed the line is kept). Never fails.
asio::awaitable<Body> read_body(httpclient::Response& response, std::size_t limit,
                                std::chrono::steady_clock::time_point deadline);

// A GET of `address` whose connections `guard` checks: the response once a 2xx head has
// come by `deadline`; nothing on any failure, another status or when time ran out.
asio::awaitable<std::optional<httpclient::Response>> send_get(httpclient::Client& client, const url::Url& address,
                                                              std::shared_ptr<AddressGuard> guard,
                                                              std::chrono::steady_clock::time_point deadline);

// One page task: GET within limits.page_time, classified by status and Content-Type.
asio::awaitable<std::pair<url::Url, FetchedPage>> fetch_page(std::shared_ptr<httpclient::Client> client,
                                                             url::Url address,
                                                             std::shared_ptr<AddressGuard> guard, Limits limits);

// The crawl of `job`: files mode without `root`, source mode with it (already created).
// The error is the translated "url.invalid" or "url.scheme"; nothing else fails.
asio::awaitable<Result<CrawlResult, std::string>> crawl(Context context, Job job,
                                                        std::optional<std::filesystem::path> root,
                                                        runtime::WatchReceiver<bool> cancel);

}  // namespace ondrix::grabber
