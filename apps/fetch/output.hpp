// What the engine-download modes of ondrix-fetch share: the JSON lines on standard
// output, the numeric options and the progress reporter on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "engine/download.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace ondrix::fetch {

// One compact JSON line on standard output, flushed at once.
void print_line(const json::Value& v);

// Prints one JSON line {"error":text} on standard output; returns 1.
int fail(const std::string& text);

// {"outcome":"completed"|"stopped","path":...} on standard output.
void print_outcome(const download::Outcome& outcome);

// Reads the value of `flag` into `out`; the error text when it is no number or above `max`.
std::optional<std::string> parse_number(std::string_view flag, std::string_view text, std::uint64_t max,
                                        std::uint64_t& out);

// Prints the latest progress record with `print` at most every 250 ms until the channel
// closes.
asio::awaitable<void> report_progress(runtime::WatchReceiver<download::Progress> rx,
                                      void (*print)(const download::Progress&));

// The channels of one download run from the command line: SIGINT and SIGTERM stop it
// through `control`, as a pause in the program would, and what it sends on `progress` is
// reported with `print`. Stays where it was made (the signal handler refers to it).
class RunChannels {
 public:
  RunChannels(runtime::Runtime& rt, void (*print)(const download::Progress&));
  RunChannels(const RunChannels&) = delete;
  RunChannels& operator=(const RunChannels&) = delete;

  // The latest record: the reporter may be asleep when the run ends.
  download::Progress last_progress() const { return last_.get(); }
  // Stops listening for the signals.
  void cancel_signals();

  download::Control control;
  download::ProgressSender progress;

 private:
  using ControlChannel = std::pair<runtime::WatchSender<bool>, download::Control>;
  using ProgressChannel = std::pair<download::ProgressSender, runtime::WatchReceiver<download::Progress>>;
  RunChannels(runtime::Runtime& rt, void (*print)(const download::Progress&), ControlChannel c,
              ProgressChannel p);

  runtime::WatchSender<bool> stop_;
  runtime::WatchReceiver<download::Progress> last_;
  asio::signal_set signals_;
};

}  // namespace ondrix::fetch
