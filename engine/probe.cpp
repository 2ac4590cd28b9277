// The run: checks the address, probes the resource with an open-ended range request and
// names it from the answer, then hands that answer to the segmented driver (ranges of a
// known size) or to the single stream. download::run puts the whole run on a strand of
// its caller's executor; the claims go to the blocking pool.
#include "engine/download.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "engine/detail/download_internal.hpp"
#include "engine/files.hpp"
#include "engine/http.hpp"
#include "runtime/runtime.hpp"
#include "url/site.hpp"
#include "url/url.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // awaitable operators
using namespace detail;

namespace {

// "bytes */0": the answer of a server to "bytes=0-" on an empty resource.
bool empty_resource(const httpclient::ResponseHead& head) {
  const auto value = http::header_text(head.headers, "Content-Range");
  if (!value) return false;
  std::string_view v = text::trim(*value);
  if (!v.starts_with("bytes")) return false;
  v = text::trim_start(v.substr(5));
  if (!v.starts_with('*')) return false;
  v = text::trim_start(v.substr(1));
  if (!v.starts_with('/')) return false;
  return http::parse_u64(text::trim(v.substr(1))) == 0u;
}

bool valid_absolute(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed.ok() && !parsed->hostname().empty();
}

asio::awaitable<Result<Outcome, Error>> run_on_strand(asio::any_io_executor workers_ex,
                                                      std::shared_ptr<httpclient::Client> client, std::string url,
                                                      std::filesystem::path dir, const Options& options,
                                                      Control control, ProgressSender progress) {
  if (!valid_absolute(url)) co_return Err{Error::http("invalid address: " + url)};

  // A transient failure of the first request is retried with the segment workers'
  // back-off and count: a server that is busy for a moment, resets a connection or is
  // late with its head gets the download all the same.
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : steady_clock();
  std::optional<Result<httpclient::Response, httpclient::Error>> sent;
  for (std::uint32_t attempts = 0;; ++attempts) {
    if (control.is_ready()) co_return Outcome{Stopped{dir}};
    // Named: g++ 12 mishandles temporaries with destructors in a co_await inside a loop.
    auto sending = client->send(first_request(url, engine_headers(options.headers), options.connections));
    auto stopping = control_ready(control);
    auto raced = co_await (std::move(sending) || std::move(stopping));
    if (raced.index() == 1) co_return Outcome{Stopped{dir}};
    sent.emplace(std::move(std::get<0>(raced)));
    std::optional<std::chrono::seconds> retry_after;
    if (!sent->ok()) {
      if (!transient(sent->error())) break;
    } else if (transient_status(sent->value().head().status)) {
      retry_after = retry_after_of(sent->value().head());
    } else {
      break;
    }
    if (attempts >= options.retries) break;
    sent.reset();  // a failed answer's connection is let go of during the wait
    if (!co_await wait_to_retry(*clock, retry_wait(attempts, retry_after), control)) co_return Outcome{Stopped{dir}};
  }
  auto& answer = *sent;
  if (!answer.ok()) co_return Err{detail::network_error(answer.error())};

  Probe probe;
  const httpclient::ResponseHead& head = answer->head();
  // Length the body must have for the single stream to be complete.
  std::optional<std::uint64_t> expected;
  if (head.status == 206) {
    const auto range = http::content_range(head.headers);
    if (!range || range->start != 0) co_return Err{Error::bad_range()};
    probe.size = range->total;
    probe.resumable = range->total.has_value();
    if (!range->total) {
      const auto last = http::content_range_last(head.headers);
      if (!last || *last == std::numeric_limits<std::uint64_t>::max()) co_return Err{Error::bad_range()};
      expected = *last + 1;
    }
  } else if (head.status == 416 && empty_resource(head)) {
    probe.size = 0;
    probe.resumable = true;
  } else if (head.status >= 200 && head.status <= 299) {
    if (!http::first_value(head.headers, "Content-Encoding")) probe.size = head.content_length;
    expected = probe.size;
  } else {
    co_return Err{Error::status(static_cast<std::uint16_t>(head.status))};
  }
  probe.url = head.final_url;
  probe.etag = http::header_text(head.headers, "ETag");
  probe.last_modified = http::header_text(head.headers, "Last-Modified");

  probe.file_name = name_from_answer(head);
  if (options.file_name && !text::trim(*options.file_name).empty()) probe.file_name = files::sanitize(*options.file_name);
  probe.response.emplace(std::move(answer).value());

  if (probe.resumable && probe.size) {
    const state::Validator validator = validator_of(probe);
    auto claimed = co_await run_blocking(blocking_pool(), [&] {
      return claim_segmented(dir, probe.file_name, url, source::key_of(options.source, url),
                             validator, options.private_folder);
    });
    if (!claimed.ok()) co_return Err{std::move(claimed).error()};
    co_return co_await drive(std::move(workers_ex), std::move(probe), std::move(claimed).value(), std::move(client),
                             std::move(url), options, std::move(control), progress);
  }
  HeaderMap headers = ondrix::url::headers_for(engine_headers(options.headers), url, probe.url);
  co_return co_await single_stream(std::move(probe), expected, std::move(dir), url, options,
                                   std::move(client), std::move(headers), control, progress);
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Result<Outcome, Error>>> run_wrapped(asio::any_io_executor workers_ex,
                                                                   std::shared_ptr<httpclient::Client> client,
                                                                   std::string url, std::filesystem::path dir,
                                                                   const Options& options, Control control,
                                                                   ProgressSender progress) {
  co_return co_await run_on_strand(std::move(workers_ex), std::move(client), std::move(url), std::move(dir), options,
                                   std::move(control), std::move(progress));
}

}  // namespace

asio::awaitable<Result<Outcome, Error>> run(std::shared_ptr<httpclient::Client> client, std::string url,
                                            std::filesystem::path dir, const Options& options, Control control,
                                            ProgressSender progress) {
  // One strand for the whole run, so that its races (`||`) never run two completions
  // at once on the multi-thread runtime.
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(base);
  auto result = co_await asio::co_spawn(strand,
                                        run_wrapped(base, std::move(client), std::move(url), std::move(dir), options,
                                                    std::move(control), std::move(progress)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace ondrix::download
