// ondrix-fetch --inspect: what an HLS address holds, as the page is shown it.
#include <iostream>
#include <memory>

#include "apps/fetch/hls_modes.hpp"
#include "apps/fetch/output.hpp"
#include "base/json.hpp"
#include "media/hls_download.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::fetch {

// Parses flag and value pairs, runs the inspection as a coroutine and blocks on its future before
// printing the summary.
int inspect_main(int argc, char** argv) {
  std::string url;
  download::HeaderMap headers;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Values are consumed together with their flag below, so a bare word here belongs to no
    // option.
    if (a != "--inspect" && a != "--header")
      return fail(a.starts_with("--") ? "unknown option " + std::string(a) : "unexpected argument " + std::string(a));
    if (i + 1 >= argc) return fail("missing value for " + std::string(a));
    const std::string_view v = argv[++i];
    if (a == "--inspect") {
      // A repeated --inspect replaces the address, so the last one wins, while each --header adds
      // to the list.
      url = v;
    } else if (auto h = parse_header(v)) {
      headers.push_back(std::move(*h));
    } else {
      return fail("invalid header: " + std::string(v));
    }
  }
  if (url.empty()) return fail("usage: ondrix-fetch --inspect URL [--header \"Name: value\"]... [--lang CODE]");

  runtime::Runtime rt;
  auto client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  using Summary = Result<hls_download::PlaylistSummary, media::Error>;
  // The lambda takes its parameters by value, so the coroutine owns them while it runs. On an
  // exception co_spawn passes a default-constructed value along with it, which the optional
  // supplies; get() then rethrows, so `result` is filled whenever the code below is reached.
  auto result = asio::co_spawn(
                    rt.executor(),
                    [](std::shared_ptr<httpclient::Client> c, std::string u,
                       download::HeaderMap h) -> asio::awaitable<std::optional<Summary>> {
                      co_return co_await hls_download::inspect(std::move(c), std::move(u), std::move(h));
                    }(client, url, headers),
                    asio::use_future)
                    .get();
  // The client was built on the runtime's executor, so this reference goes before the runtime
  // stops.
  client.reset();
  rt.stop();
  if (!result->ok()) return fail(result->error().text());
  std::cout << json::dump_compact(hls_download::to_value(result->value())) << '\n';
  return 0;
}

}  // namespace ondrix::fetch
