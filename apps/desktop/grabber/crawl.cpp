/*
 * Walks a site level by level: crawl() keeps a few fetch_page() tasks in flight and passes each
 * answer to handle(), which saves or lists it and sends a page's links through State::classify().
 * Links worth following gather in `next` and become the queue once the current level is done. The
 * fetch tasks share the client and one AddressGuard, which learns the start host's addresses as
 * connections are made. Waits on the network race against a deadline, and a fetch that fails or
 * runs late comes back as Skip, so the crawl goes on without that page.
 */
#include "apps/desktop/grabber/crawl.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>
#include <utility>

#include "apps/desktop/settings/categories.hpp"
#include "apps/desktop/grabber/layout.hpp"
#include "apps/desktop/grabber/scan.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "runtime/join_set.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::grabber {

namespace {

using namespace runtime;  // awaitable operators

using Clock = std::chrono::steady_clock;

std::string translated(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

using httpclient::numeric_address;

// Sleeps until `deadline`; cancellable like any timer wait.
asio::awaitable<void> until(Clock::time_point deadline) {
  // A deadline already past ends the wait at once, so one deadline can be used for many waits in a
  // row.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// The empty extension counts as a page, since many page addresses carry none.
bool page_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 10> kPages = {"",    "htm", "html", "xhtml", "shtml",
                                                              "php", "asp", "aspx", "jsp",   "cfm"};
  return std::find(kPages.begin(), kPages.end(), ext) != kPages.end();
}

// Returns an empty string for a missing header and for a value with a byte other than a tab or
// printable ASCII; fetch_page() skips both cases.
std::string content_type(const httpclient::ResponseHead& head) {
  const auto value = head.header("Content-Type");
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return text::ascii_lower(*value);
}

}  // namespace

// A start given as an IP literal is known before any connection is made. Brackets around an IPv6
// literal come off for the parser, and the address is stored in the to_string() form that allow()
// compares.
AddressGuard::AddressGuard(const url::Url& start)
    : start_host_(start.hostname()), start_port_(start.port_or_default().value_or(0)) {
  if (auto literal = numeric_address(start_host_.size() > 2 && start_host_.front() == '['
                                 ? std::string_view(start_host_).substr(1, start_host_.size() - 2)
                                 : std::string_view(start_host_))) {
    start_addresses_.insert(literal->to_string());
  }
}

bool AddressGuard::allow(const httpclient::ConnectAttempt& attempt) {
  if (!httpclient::reaches_internal(attempt)) return true;
  auto target = url::parse(attempt.url);
  if (!target) return false;
  // Both the port written in the address and the one actually connected to must be the start's.
  if (target.value().port_or_default().value_or(0) != start_port_ || attempt.port != start_port_) return false;
  // A name through a proxy stands for itself: the proxy alone knows its addresses.
  const auto address = numeric_address(attempt.address);
  const std::string text = address ? address->to_string() : attempt.address;
  // Guards only the address set; the start host and port never change after construction.
  std::lock_guard lock(mutex_);
  if (target.value().hostname() == start_host_) {
    // The start host is what the user asked for: its addresses are the allowed ones.
    start_addresses_.insert(text);
    return true;
  }
  // Another host name or literal passes only if the start host has already used this address, so
  // the answer can change from no to yes during a crawl.
  return start_addresses_.contains(text);
}

std::string site_key(const url::Url& address) {
  std::string_view host = address.hostname();
  while (host.starts_with("www.")) host.remove_prefix(4);
  return text::ascii_lower(host);
}

asio::awaitable<Body> read_body(httpclient::Response& response, std::size_t limit, Clock::time_point deadline) {
  Body body;
  // A body of exactly `limit` bytes reads on, to learn whether it ends there; one byte more stops
  // the loop.
  while (body.bytes.size() <= limit) {
    // Named locals: g++ 12 mishandles temporaries in a co_await expression inside a loop.
    auto chunk_wait = response.next_chunk();
    // Each chunk gets a new timer on the same deadline, so a slow trickle of chunks cannot stretch
    // the total time.
    auto time_wait = until(deadline);
    auto outcome = co_await (std::move(chunk_wait) || std::move(time_wait));
    if (outcome.index() == 1) break;  // out of time: what arrived is all there is
    auto& chunk = std::get<0>(outcome);
    if (!chunk) break;  // a read error
    if (!chunk.value()) {
      const auto length = response.head().content_length;
      // With an announced length of 1000, a clean end after 600 bytes is not whole. Without a
      // length, a clean end is enough.
      body.whole = !length || *length == body.bytes.size();
      break;
    }
    body.bytes += *chunk.value();
  }
  if (body.bytes.size() > limit) body.whole = true;  // the limit's own cut, not a failure
  response.cancel();
  co_return body;
}

// `client` and `address` are references and must outlive the awaited call; fetch_page() keeps both
// in its own frame.
asio::awaitable<std::optional<httpclient::Response>> send_get(httpclient::Client& client, const url::Url& address,
                                                              std::shared_ptr<AddressGuard> guard,
                                                              Clock::time_point deadline) {
  httpclient::Request request;
  request.url = address.href();
  // The callback holds its own share of the guard, so the guard lives as long as the request does.
  request.allow_connect = [guard](const httpclient::ConnectAttempt& a) { return guard->allow(a); };
  auto sending = client.send(std::move(request));
  auto time_wait = until(deadline);
  auto outcome = co_await (std::move(sending) || std::move(time_wait));
  if (outcome.index() == 1) co_return std::nullopt;
  auto& sent = std::get<0>(outcome);
  if (!sent) co_return std::nullopt;
  const int status = sent->head().status;
  if (status < 200 || status > 299) co_return std::nullopt;
  // The body is still unread: the caller must read it or cancel the response.
  co_return std::move(sent).value();
}

// Takes its arguments by value because it runs as a spawned task after the caller's locals are
// gone. The requested address goes back with the answer, as answers arrive in any order.
asio::awaitable<std::pair<url::Url, FetchedPage>> fetch_page(std::shared_ptr<httpclient::Client> client,
                                                             url::Url address,
                                                             std::shared_ptr<AddressGuard> guard, Limits limits) {
  // One deadline covers both the head and the body.
  const auto deadline = Clock::now() + limits.page_time;
  auto sent = co_await send_get(*client, address, std::move(guard), deadline);
  if (!sent) co_return std::pair{std::move(address), FetchedPage{Skip{}}};
  httpclient::Response response = std::move(*sent);
  const auto& head = response.head();
  const std::string type = content_type(head);
  // Must come before the XML test below: "application/xhtml+xml" contains both words and is a
  // page.
  if (type.find("html") != std::string::npos) {
    auto final_url = url::parse(head.final_url);
    // Relative links resolve against the address reached after redirects; the requested one stands
    // in if that does not parse.
    url::Url base = final_url ? std::move(final_url).value() : address;
    Body body = co_await read_body(response, limits.max_body, deadline);
    co_return std::pair{std::move(address),
                        FetchedPage{HtmlPage{std::move(base), std::move(body.bytes), body.whole}}};
  }
  response.cancel();
  // Text, JSON and XML answers are neither pages nor files to list. "application/pdf" passes this
  // test and becomes a FileAnswer.
  if (type.empty() || type.starts_with("text/") || type.find("json") != std::string::npos ||
      type.find("xml") != std::string::npos) {
    co_return std::pair{std::move(address), FetchedPage{Skip{}}};
  }
  co_return std::pair{std::move(address), FetchedPage{FileAnswer{}}};
}

namespace {

// The crawl state: touched only by the crawl's own task.
struct State {
  Context context;
  Job job;
  std::optional<std::filesystem::path> root;
  url::Url start;
  std::string start_key;
  std::uint64_t page_limit = 1;
  bool follow = false;
  // Fetches begun, failed ones included; this is what page_limit bounds.
  std::uint64_t started = 0;
  // Page addresses already queued. Kept apart from `seen`, because a visited address that turns
  // out to be a file must still be listed once.
  std::unordered_set<std::string> visited;
  std::unordered_set<std::string> seen;
  std::deque<url::Url> queue;
  std::vector<url::Url> next;
  CrawlResult result;

  bool source() const { return root.has_value(); }

  // Addresses that may still start once the current queue is done.
  std::uint64_t next_room() const {
    // With a limit of 10, 4 started and 3 queued, 3 places remain for `next`. The sum stays the
    // same during a level, as each start moves one address from the queue to the count.
    const std::uint64_t committed = started + queue.size();
    return committed >= page_limit ? 0 : page_limit - committed;
  }

  void classify(RawLink&& link, const url::Url& base) {
    auto resolved = url::parse(link.value, &base);
    if (!resolved) return;
    url::Url u = std::move(resolved).value();
    if (u.scheme() != "http" && u.scheme() != "https") return;
    // Without this, "/a#x" and "/a#y" would count as two addresses.
    u.clear_fragment();
    const std::string path = u.pathname();
    const std::string ext = settings::file_extension(path);
    if (source()) {
      if (link.tag == "script" || link.tag == "stylesheet" || (link.tag == "link" && ext == "css")) {
        if (result.assets.size() < context.limits.max_assets && seen.insert(u.href()).second) {
          result.assets.push_back(u);
        }
      }
    } else if (settings::category_of(path)) {
      // A link to a known file type ends here even when the list is full or already has it; it is
      // never fetched as a page.
      if (result.files.size() < context.limits.max_files) {
        std::string text_form = u.href();
        if (seen.insert(text_form).second) {
          result.files.push_back(FoundFile{std::move(text_form), std::move(link.text), {{"Referer", base.href()}}});
        }
      }
      return;
    }
    // False on the deepest level, whose pages still yield files and assets.
    if (!follow) return;
    if (link.tag != "a" && link.tag != "area" && link.tag != "frame" && link.tag != "iframe") return;
    if (job.same_site && site_key(u) != start_key) return;
    if (!page_extension(ext)) return;
    // Keeps `next` from outgrowing what the page limit can still start.
    if (next.size() >= next_room()) return;
    if (!visited.insert(u.href()).second) return;
    next.push_back(std::move(u));
  }
};

asio::awaitable<void> handle(State& s, const url::Url& requested, FetchedPage& page) {
  if (std::holds_alternative<FileAnswer>(page)) {
    // The address looked like a page but answered with another type, so files mode lists it,
    // without link text or a Referer. Source mode drops it.
    if (!s.source() && s.result.files.size() < s.context.limits.max_files && s.seen.insert(requested.href()).second) {
      s.result.files.push_back(FoundFile{requested.href(), {}, {}});
    }
  } else if (auto* html = std::get_if<HtmlPage>(&page)) {
    if (s.source()) {
      const auto path = local_path(*s.root, html->final_url, true);
      bool saved = false;
      if (!html->whole) {
        // A cut page: its links are still followed, but it is no saved page.
      } else if (s.context.files) {
        // The lambda borrows `path` and the body; both stay alive because this coroutine waits for
        // the write to finish.
        saved = co_await runtime::run_blocking(*s.context.files,
                                               [&path, &body = html->body] { return save_file(path, body); });
      } else {
        saved = save_file(path, html->body);
      }
      // A page that was cut short counts as failed, like one that could not be written.
      ++(saved ? s.result.saved.pages : s.result.saved.failed);
    }
    // Decoded for the link scan only, and after the save, so the file keeps the bytes as received.
    std::string text = text::decode_lossy(html->body);
    // Swapping with an empty string gives the memory back before the scan; clear() could keep it
    // allocated.
    std::string().swap(html->body);
    scan_links(text, [&](RawLink&& link) { s.classify(std::move(link), html->final_url); });
  }
  const std::uint64_t found = s.source() ? s.result.saved.pages : s.result.files.size();
  emit_progress(s.context.events, s.started, found, requested.href());
}

}  // namespace

asio::awaitable<Result<CrawlResult, std::string>> crawl(Context context, Job job,
                                                        std::optional<std::filesystem::path> root,
                                                        runtime::WatchReceiver<bool> cancel) {
  auto parsed = url::parse(text::trim(job.url));
  if (!parsed) co_return Err{translated("url.invalid")};
  if (parsed.value().scheme() != "http" && parsed.value().scheme() != "https") co_return Err{translated("url.scheme")};

  State s;
  s.context = std::move(context);
  s.start = std::move(parsed).value();
  s.start_key = site_key(s.start);
  // A max_pages of 0 becomes 1, and 5000 becomes 1000.
  s.page_limit = std::clamp<std::uint64_t>(job.max_pages, 1, 1000);
  const unsigned top = std::min<unsigned>(job.depth, 5);
  s.root = std::move(root);
  // Needs `root` in place, since source() tests it.
  if (s.source()) s.result.saved.folder = (*s.root / site_folder(s.start)).string();
  s.job = std::move(job);
  // Links back to the start page must not fetch it again.
  s.visited.insert(s.start.href());
  std::vector<url::Url> current{s.start};
  auto guard = std::make_shared<AddressGuard>(s.start);
  // The result shares the guard, so the addresses it has learned outlive the crawl.
  s.result.guard = guard;

  runtime::JoinSet<std::pair<url::Url, FetchedPage>> tasks(co_await asio::this_coro::executor);
  std::size_t running = 0;
  for (unsigned level = 0; level <= top; ++level) {
    // With a depth of 2, links are followed from levels 0 and 1 but not from level 2; with 0 only
    // the start page is fetched.
    s.follow = level < s.job.depth;
    s.queue.assign(std::make_move_iterator(current.begin()), std::make_move_iterator(current.end()));
    current.clear();
    s.next.clear();
    for (;;) {
      // Tops the running fetches up after every answer instead of waiting for a whole batch.
      while (running < s.context.limits.in_flight && s.started < s.page_limit && !s.queue.empty()) {
        url::Url address = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.started;
        ++running;
        tasks.spawn(fetch_page(s.context.client, std::move(address), guard, s.context.limits));
      }
      // Named locals: g++ 12 mishandles temporaries in a co_await expression inside a loop.
      auto joining = tasks.join_next();
      auto stopping = cancel.wait_for([](bool stop) { return stop; });
      auto outcome = co_await (std::move(joining) || std::move(stopping));
      if (outcome.index() == 1) {
        // Waits for the stopped fetches before the result is handed back.
        co_await tasks.cancel();
        s.result.cancelled = true;
        co_return std::move(s.result);
      }
      auto& joined = std::get<0>(outcome);
      if (joined) --running;
      if (!joined || joined->failed()) {
        // A failed task or an empty join ends the level only when nothing is running and nothing
        // more may start. The next level therefore begins after every fetch of this one has been
        // joined.
        if (running > 0 || (!s.queue.empty() && s.started < s.page_limit)) continue;
        break;
      }
      auto [requested, page] = joined->get();
      // Awaited in place, so answers are handled one at a time and the state needs no lock.
      co_await handle(s, requested, page);
    }
    current = std::move(s.next);
    s.next.clear();
    if (current.empty() || s.started >= s.page_limit) break;
  }
  co_return std::move(s.result);
}

}  // namespace ondrix::grabber
