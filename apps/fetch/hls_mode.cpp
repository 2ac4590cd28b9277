// ondrix-fetch --hls: one HLS download from the command line.
#include <chrono>
#include <cstdio>
#include <memory>

#include "apps/fetch/hls_modes.hpp"
#include "apps/fetch/output.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "media/hls_download.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::fetch {

namespace {

// Filled by parse() and read by hls_main(). The initial values stand for options that were not
// given.
struct HlsArgs {
  std::string url;
  std::string dir;
  std::optional<std::string> name;
  std::uint64_t connections = 8;
  std::uint64_t limit_kbps = 0;
  std::uint32_t retries = 5;
  download::HeaderMap headers;
};

constexpr const char* kUsage =
    "usage: ondrix-fetch --hls URL --dir DIR [--name NAME] [--connections N] [--limit-kbps K] [--retries R] "
    "[--header \"Name: value\"]... [--lang CODE]";

// Returns an error text, or nullopt once args is usable. Each known option takes the next argument
// whatever it looks like, so "--dir --name" sets dir to "--name". A repeated option replaces the
// earlier value, while headers add up in order. --lang is unknown here, so take_language() must
// have removed it first.
std::optional<std::string> parse(int argc, char** argv, HlsArgs& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "--hls" && a != "--dir" && a != "--name" && a != "--connections" && a != "--limit-kbps" &&
        a != "--retries" && a != "--header")
      return a.starts_with("--") ? "unknown option " + std::string(a) : "unexpected argument " + std::string(a);
    if (i + 1 >= argc) return "missing value for " + std::string(a);
    const std::string_view v = argv[++i];
    std::optional<std::string> error;
    std::uint64_t n = 0;
    if (a == "--hls") args.url = v;
    else if (a == "--dir") args.dir = v;
    else if (a == "--name") args.name = std::string(v);
    else if (a == "--connections") error = parse_number(a, v, 1024, args.connections);
    else if (a == "--limit-kbps") error = parse_number(a, v, UINT64_MAX / 1024, args.limit_kbps);
    else if (a == "--retries") {
      // The field is 32 bits wide, so the number is read into the 64-bit n first; the UINT32_MAX
      // bound keeps the cast from cutting it.
      error = parse_number(a, v, UINT32_MAX, n);
      args.retries = static_cast<std::uint32_t>(n);
    } else if (auto h = parse_header(v)) {
      args.headers.push_back(std::move(*h));
    } else {
      error = "invalid header: " + std::string(v);
    }
    if (error) return error;
  }
  if (args.url.empty() || args.dir.empty()) return std::string(kUsage);
  return std::nullopt;
}

// Set during static initialization, so the printed times also include argument parsing and runtime
// start, not just the download.
const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

void print_progress(const download::Progress& p) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "%s: %llu/%llu segments, %llu bytes", p.file_name.c_str(),
               static_cast<unsigned long long>(p.parts.first), static_cast<unsigned long long>(p.parts.second),
               static_cast<unsigned long long>(p.downloaded));
  if (p.total) std::fprintf(stderr, " of about %llu", static_cast<unsigned long long>(*p.total));
  std::fprintf(stderr, ", %llu connections", static_cast<unsigned long long>(p.connections));
  if (p.wait_seconds > 0) std::fprintf(stderr, ", waiting %llu s", static_cast<unsigned long long>(p.wait_seconds));
  std::fprintf(stderr, ", at %lld ms\n", static_cast<long long>(ms));
}

}  // namespace

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> parse_header(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string name(text::trim(text.substr(0, colon)));
  if (name.empty()) return std::nullopt;
  return std::pair{name, std::string(text::trim(text.substr(colon + 1)))};
}

int hls_main(int argc, char** argv) {
  HlsArgs args;
  // Bad arguments end here, before a runtime or client exists.
  if (auto error = parse(argc, argv, args)) return fail(*error);

  runtime::Runtime rt;
  auto client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  download::Options options;
  options.headers = args.headers;
  options.connections = args.connections;
  options.retries = args.retries;
  options.file_name = args.name;
  // parse() bounds the limit by UINT64_MAX / 1024 so that this product cannot wrap:
  // 18014398509481983 * 1024 still fits in 64 bits.
  options.limiter = std::make_shared<limiter::Limiter>(args.limit_kbps * 1024);

  RunChannels channels(rt, print_progress);

  using Outcome = Result<download::Outcome, media::Error>;
  // The lambda captures nothing; its parameters live in the coroutine frame. `options` is passed
  // by reference, which holds only because get() blocks this function until the coroutine has
  // ended. get() also rethrows an exception that left the coroutine.
  auto result = asio::co_spawn(
                    rt.executor(),
                    [](std::shared_ptr<httpclient::Client> c, std::string url, std::filesystem::path dir,
                       std::optional<std::string> name, const download::Options& o, download::Control control,
                       download::ProgressSender progress) -> asio::awaitable<std::optional<Outcome>> {
                      co_return co_await hls_download::download(std::move(c), std::move(url), std::move(dir),
                                                                std::move(name), o, std::move(control),
                                                                std::move(progress));
                    }(client, args.url, args.dir, args.name, options, std::move(channels.control),
                      std::move(channels.progress)),
                    asio::use_future)
                    .get();
  // The download is over, so signals have nothing left to stop. The client runs on rt's executor,
  // so this reference to it is dropped before rt.stop().
  channels.cancel_signals();
  client.reset();

  int code = 1;
  // The coroutine always returns a filled optional, so only the Result inside needs testing. On an
  // error, code keeps its initial 1.
  if (!result->ok()) {
    fail(result->error().text());
  } else {
    // Progress output is throttled, so the last state is printed once more before the outcome
    // line.
    print_progress(channels.last_progress());
    const bool completed = std::holds_alternative<download::Completed>(result->value());
    print_outcome(result->value());
    code = completed ? 0 : 2;
  }
  rt.stop();
  return code;
}

}  // namespace ondrix::fetch
