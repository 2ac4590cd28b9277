/*
 * Writes results and failures as JSON lines on standard output and ties a download to the process
 * through two watch channels. A signal sends true on the stop channel, whose receiving end is
 * handed out as `control`. Progress travels the other way, to a detached reporter coroutine and to
 * a second receiver kept for the final record.
 */
#include "apps/fetch/output.hpp"

#include <chrono>
#include <csignal>
#include <iostream>
#include <variant>

#include "engine/http.hpp"
#include "runtime/timer.hpp"

namespace ondrix::fetch {

void print_line(const json::Value& v) {
  std::cout << json::dump_compact(v) << '\n';
  std::cout.flush();
}

int fail(const std::string& text) {
  json::Value v = json::Value::object();
  v["error"] = text;
  print_line(v);
  return 1;
}

void print_outcome(const download::Outcome& outcome) {
  const bool completed = std::holds_alternative<download::Completed>(outcome);
  json::Value v = json::Value::object();
  v["outcome"] = completed ? "completed" : "stopped";
  v["path"] = completed ? std::get<download::Completed>(outcome).path.string()
                        : std::get<download::Stopped>(outcome).path.string();
  print_line(v);
}

std::optional<std::string> parse_number(std::string_view flag, std::string_view text, std::uint64_t max,
                                        std::uint64_t& out) {
  const auto n = http::parse_u64(text);
  // With a max of 1024, 1024 passes and 1025 is refused; on error `out` keeps its old value.
  if (!n || *n > max) return "invalid value for " + std::string(flag) + ": " + std::string(text);
  out = *n;
  return std::nullopt;
}

asio::awaitable<void> report_progress(runtime::WatchReceiver<download::Progress> rx,
                                      void (*print)(const download::Progress&)) {
  while (co_await rx.changed()) {
    const download::Progress p = rx.get();
    print(p);
    // Sleeping after the print lets the first record out at once; records sent meanwhile collapse
    // into the latest.
    co_await runtime::sleep(std::chrono::milliseconds(250));
  }
}

RunChannels::RunChannels(runtime::Runtime& rt, void (*print)(const download::Progress&))
    : RunChannels(rt, print, runtime::watch_channel<bool>(false),
                  runtime::watch_channel<download::Progress>(download::Progress{})) {}

// `last_` must copy the receiver in the initializer list, before the body moves `p.second` into
// the reporter.
RunChannels::RunChannels(runtime::Runtime& rt, void (*print)(const download::Progress&), ControlChannel c,
                         ProgressChannel p)
    : control(std::move(c.second)),
      progress(std::move(p.first)),
      stop_(std::move(c.first)),
      last_(p.second),
      signals_(rt.io(), SIGINT, SIGTERM) {
  signals_.async_wait([this](const std::error_code& ec, int) {
    // Cancelling completes the wait with an error code, which must not count as a stop request.
    if (!ec) stop_.send(true);
  });
  asio::co_spawn(rt.executor(), report_progress(std::move(p.second), print), asio::detached);
}

void RunChannels::cancel_signals() {
  std::error_code ignored;
  signals_.cancel(ignored);
}

}  // namespace ondrix::fetch
