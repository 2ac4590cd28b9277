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

// A 200 to "bytes=0-" that still says "Accept-Ranges: bytes": some servers answer a
// range from the start with the whole body and serve the others. One small range past
// the start tells (the same representation: total, validators, no coding); the 200's
// body then serves the first segment. Worth it only where the plan could split.
asio::awaitable<bool> ranges_past_start(httpclient::Client& client, const httpclient::ResponseHead& head,
                                        const std::string& url, const Options& options, Control& control) {
  const auto size = head.content_length;
  const auto accept = http::header_text(head.headers, "Accept-Ranges");
  if (options.connections <= 1 || !size || *size < 2 * std::max<std::uint64_t>(options.min_split, 1) || !accept ||
      text::ascii_lower(text::trim(*accept)) != "bytes" || http::first_value(head.headers, "Content-Encoding"))
    co_return false;
  const auto etag = http::header_text(head.headers, "ETag");
  const auto modified = http::header_text(head.headers, "Last-Modified");
  const std::uint64_t at = *size / 2;
  const HeaderMap headers = ondrix::url::headers_for(engine_headers(options.headers), url, head.final_url);
  httpclient::Request request = first_request(head.final_url, headers, 2);
  for (auto& h : request.headers) {
    if (h.first == "Range") h.second = "bytes=" + std::to_string(at) + "-" + std::to_string(at);
  }
  auto sending = client.send(std::move(request));
  auto stopping = control_ready(control);
  auto raced = co_await (std::move(sending) || std::move(stopping));
  if (raced.index() == 1 || !std::get<0>(raced).ok()) co_return false;
  const httpclient::ResponseHead& check = std::get<0>(raced)->head();
  const auto range = http::content_range(check.headers);
  const bool same = http::header_text(check.headers, "ETag") == etag &&
                    http::header_text(check.headers, "Last-Modified") == modified &&
                    !http::first_value(check.headers, "Content-Encoding");
  co_return check.status == 206 && range && range->start == at && range->total == size && same;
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

  // A failure of the first request is retried as every request of the download is
  // (retry.hpp): a server that is busy for a moment, resets a connection or is late
  // with its head gets the download all the same. A wait the server asks for is said.
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : steady_clock();
  auto waits = std::make_shared<retry::Waits>();
  retry::Run run(options.retries);
  const auto report = [&progress](std::uint64_t left) {
    Progress p;
    p.wait_seconds = left;
    progress.send(std::move(p));
  };
  const auto request = [&] { return first_request(url, engine_headers(options.headers), options.connections); };
  auto asked = co_await ask_first(*client, request, retry::Stage::First, run, *waits, *clock, control, report);
  if (!asked.ok()) co_return Err{std::move(asked).error()};
  if (!*asked) co_return Outcome{Stopped{dir}};
  std::optional<httpclient::Response> answer = std::move(*asked);

  Probe probe;
  const httpclient::ResponseHead& head = answer->head();
  probe.closes = connection_closes(head);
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
    probe.resumable = co_await ranges_past_start(*client, head, url, options, control);
  } else {
    co_return Err{Error::status(static_cast<std::uint16_t>(head.status))};
  }
  probe.url = head.final_url;
  probe.etag = http::header_text(head.headers, "ETag");
  probe.last_modified = http::header_text(head.headers, "Last-Modified");

  probe.file_name = name_from_answer(head);
  if (options.file_name && !text::trim(*options.file_name).empty()) probe.file_name = files::sanitize(*options.file_name);
  probe.response.emplace(std::move(*answer));

  if (probe.resumable && probe.size) {
    const state::Validator validator = validator_of(probe);
    auto claimed = co_await run_blocking(blocking_pool(), [&] {
      return claim_segmented(dir, probe.file_name, url, source::key_of(options.source, url),
                             validator, options.private_folder);
    });
    if (!claimed.ok()) co_return Err{std::move(claimed).error()};
    co_return co_await drive(std::move(workers_ex), std::move(probe), std::move(claimed).value(), std::move(client),
                             std::move(url), options, std::move(control), progress, std::move(waits));
  }
  HeaderMap headers = ondrix::url::headers_for(engine_headers(options.headers), url, probe.url);
  co_return co_await single_stream(std::move(probe), expected, std::move(dir), url, options,
                                   std::move(client), std::move(headers), control, progress, std::move(waits));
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
