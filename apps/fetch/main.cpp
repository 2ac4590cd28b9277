// ondrix-fetch: one engine download from the command line, for benchmarks and
// end-to-end checks.
//
//   ondrix-fetch URL --dir DIR [--connections N] [--limit-kbps K] [--name NAME]
//                [--retries R] [--ca-file PEM]
//   ondrix-fetch --merge VIDEO AUDIO OUT                          (merge.cpp)
//   ondrix-fetch --grab JOB                                       (grab_mode.cpp)
//   ondrix-fetch --list FILE --dir DIR ...                        (list_mode.cpp)
//   every mode: [--lang CODE] sets the interface language of the texts (language.cpp)
//   ondrix-fetch --hls URL ... / --inspect URL ...                 (hls_modes.hpp)
//
// Runs download::run with the options the manager passes (min_split 1 MiB, 5 retries,
// 8 connections unless told otherwise) and a process-wide limiter. Progress goes to
// standard error at most every 250 ms, each line with the milliseconds since start; the end is one JSON line on standard output:
// {"outcome":"completed"|"stopped","path":...} or {"error":"text"}. Exit status 0
// completed, 1 error (including bad arguments), 2 stopped. SIGINT and SIGTERM stop the
// download through its control channel, as a pause in the program would.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/fetch/grab_mode.hpp"
#include "apps/fetch/list_mode.hpp"
#include "apps/fetch/modes.hpp"
#include "apps/fetch/hls_modes.hpp"
#include "apps/fetch/output.hpp"
#include "base/json.hpp"
#include "engine/download.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace ondrix;

struct Args {
  std::string url;
  std::string dir;
  std::uint64_t connections = 8;
  std::uint64_t limit_kbps = 0;
  std::optional<std::string> name;
  std::uint32_t retries = 5;
  std::optional<std::string> ca_file;
};

std::optional<std::string> parse_args(int argc, char** argv, Args& args) {
  using fetch::parse_number;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    std::optional<std::string> error;
    if (a == "--dir" || a == "--connections" || a == "--limit-kbps" || a == "--name" || a == "--retries" ||
        a == "--ca-file") {
      if (!has_value) return "missing value for " + std::string(a);
      const std::string_view v = argv[++i];
      std::uint64_t n = 0;
      if (a == "--dir") args.dir = v;
      else if (a == "--name") args.name = std::string(v);
      else if (a == "--ca-file") args.ca_file = std::string(v);
      else if (a == "--connections") error = parse_number(a, v, 1024, args.connections);
      else if (a == "--limit-kbps") error = parse_number(a, v, UINT64_MAX / 1024, args.limit_kbps);
      else if (a == "--retries") {
        error = parse_number(a, v, UINT32_MAX, n);
        args.retries = static_cast<std::uint32_t>(n);
      }
      if (error) return error;
    } else if (a.starts_with("--")) {
      return "unknown option " + std::string(a);
    } else if (args.url.empty()) {
      args.url = a;
    } else {
      return "unexpected argument " + std::string(a);
    }
  }
  if (args.url.empty() || args.dir.empty())
    return std::string("usage: ondrix-fetch URL --dir DIR [--connections N] [--limit-kbps K] [--name NAME] "
                       "[--retries R] [--ca-file PEM]");
  return std::nullopt;
}

// One progress line. It carries the time since start, taken when the record is read, so
// that a rate measured from these lines does not depend on when a reader of the pipe
// sees them.
const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

void print_progress(const download::Progress& p) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "%s: %llu", p.file_name.c_str(), static_cast<unsigned long long>(p.downloaded));
  if (p.total) std::fprintf(stderr, " / %llu", static_cast<unsigned long long>(*p.total));
  std::fprintf(stderr, " bytes, %llu connections", static_cast<unsigned long long>(p.connections));
  // A wait the server asked for, said while it lasts.
  if (p.wait_seconds > 0) std::fprintf(stderr, ", waiting %llu s", static_cast<unsigned long long>(p.wait_seconds));
  std::fprintf(stderr, ", at %lld ms\n", static_cast<long long>(ms));
}

}  // namespace

int main(int argc, char** argv) {
  using fetch::fail;
  if (auto error = fetch::take_language(argc, argv)) return fail(*error);
  if (argc > 1 && std::string_view(argv[1]) == "--merge") return fetch::merge_main(argc, argv);
  if (fetch::has_flag(argc, argv, "--hls")) return fetch::hls_main(argc, argv);
  if (fetch::has_flag(argc, argv, "--inspect")) return fetch::inspect_main(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "--grab") return fetch::grab_main(argc, argv);
  if (fetch::has_flag(argc, argv, "--list")) return fetch::list_main(argc, argv);
  Args args;
  if (auto error = parse_args(argc, argv, args)) return fail(*error);

  runtime::Runtime rt;
  httpclient::Options client_options;
  client_options.ca_file = args.ca_file;
  auto client = std::make_shared<httpclient::Client>(rt.executor(), client_options);

  download::Options options;
  options.connections = args.connections;
  options.min_split = 1024 * 1024;
  options.retries = args.retries;
  options.file_name = args.name;
  options.limiter = std::make_shared<limiter::Limiter>(args.limit_kbps * 1024);

  fetch::RunChannels channels(rt, print_progress);

  auto result = asio::co_spawn(
                    rt.executor(),
                    [](std::shared_ptr<httpclient::Client> c, std::string url, std::filesystem::path dir,
                       const download::Options& o, download::Control control,
                       download::ProgressSender progress) -> asio::awaitable<std::optional<Result<download::Outcome, engine::Error>>> {
                      co_return co_await download::run(std::move(c), std::move(url), std::move(dir), o,
                                                       std::move(control), std::move(progress));
                    }(client, args.url, args.dir, options, std::move(channels.control), std::move(channels.progress)),
                    asio::use_future)
                    .get();
  channels.cancel_signals();

  if (!result->ok()) return fail(result->error().text());
  download::Progress final = channels.last_progress();
  const bool completed = std::holds_alternative<download::Completed>(result->value());
  // The engine's last record may predate the last flush; a completed download has all of it.
  if (completed && final.total) final.downloaded = *final.total;
  print_progress(final);
  fetch::print_outcome(result->value());
  client.reset();
  rt.stop();
  return completed ? 0 : 2;
}
