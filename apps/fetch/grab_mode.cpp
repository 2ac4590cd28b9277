// ondrix-fetch --grab JOB [--lang CODE]: the site grab of the grabber dialog from a
// script. JOB is the `job` argument of grab_site as JSON text, read by the same reader.
// Standard output gets the reply exactly as grab_site gives it, one compact line;
// standard error gets one line "grab-progress <payload>" per progress event. An
// unreadable job or a grab error prints {"error":"<text>"} and exits 1. SIGINT and
// SIGTERM cancel the grab as grab_cancel does: the partial report is printed, exit 0.
#include "apps/fetch/grab_mode.hpp"
#include "apps/fetch/output.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/grabber/grab.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::fetch {

namespace {

class StderrEvents : public manager::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%.*s %s\n", static_cast<int>(event.size()), event.data(), payload.c_str());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int grab_main(int argc, char** argv) {
  std::optional<std::string> job_text;  // --lang was taken by main()
  for (int i = 2; i < argc; ++i) {
    if (job_text) return fail("usage: ondrix-fetch --grab JOB [--lang CODE]");
    job_text = std::string(argv[i]);
  }
  if (!job_text) return fail("usage: ondrix-fetch --grab JOB [--lang CODE]");
  auto parsed = json::parse_strict(*job_text);
  if (!parsed) return fail("invalid job: " + parsed.error());
  auto job = grabber::read_job(parsed.value());
  if (!job) return fail("invalid job: " + job.error());

  runtime::Runtime rt;
  auto client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
  StderrEvents events;
  main::Grab grab;
  grabber::Context context;
  context.client = client;
  context.events = &events;
  context.files = &rt.blocking_pool();

  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([&grab](const std::error_code& ec, int) {
    if (!ec) grab.cancel();
  });
  auto done = asio::co_spawn(
      rt.executor(),
      [](grabber::Context c, main::Grab& g, grabber::Job j) -> asio::awaitable<std::optional<Result<grabber::GrabReport, std::string>>> {
        co_return co_await grabber::run(std::move(c), g, std::move(j), &main::check_dir);
      }(context, grab, std::move(job).value()),
      asio::use_future);
  auto result = std::move(*done.get());
  std::error_code ignored;
  signals.cancel(ignored);
  client.reset();
  context.client.reset();
  if (!result) return fail(result.error());
  std::cout << json::dump_compact(grabber::report_json(result.value())) << '\n';
  std::cout.flush();
  rt.stop();
  return 0;
}

}  // namespace ondrix::fetch
