// What a download does after a failed request: one policy for the first request, the
// single stream, the segment workers and the media segments.
//
// - What is retried: a reset, a cut or late answer and the statuses that say "later"
//   (408, 429, 500, 502, 503, 504) as often as the caller allows; an answer whose own form
//   is at fault (a head too large, Content-Length headers that disagree, a reply curl
//   cannot read) once, since the same server gives the same answer again; anything else
//   (an address, a refused connection, a certificate, a proxy) never.
// - How long it waits: 1, 2, 4, 8, 16, 16 ... s after the failures in a row, or what the
//   answer's Retry-After asks when longer (up to kLongestRetryAfter). A request stream
//   whose new bytes reach kProgressFloor since its last reset (over any number of
//   requests) ends its run of failures.
// - The total bound: the wall time one download spends waiting between attempts since it
//   last moved on (the waits of parallel workers overlap) stays within kTotalWait; a wait
//   past it ends the download with the failure that asked for it.
// - What is reported: a wait the server asked for, as the seconds left (Progress).
//
// Threads: a Run belongs to one request stream; Waits is shared by a download's streams
// and takes its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/clock.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

namespace ondrix::download::retry {

// New bytes that end a run of failures: well under what a server that cuts every answer
// at 12,000 bytes gives over two requests, well over what one that sends 64 bytes and
// resets gives over a run of retries.
inline constexpr std::uint64_t kProgressFloor = 16 * 1024;
// The longest Retry-After honoured at once; a server asking more is asked again then.
inline constexpr std::chrono::seconds kLongestRetryAfter{60};
// The wall time of one download's waits between attempts, since it last moved on.
inline constexpr std::chrono::seconds kTotalWait{300};

enum class Again : std::uint8_t {
  Never,   // another attempt would fail the same way
  Once,    // the answer's form is at fault: one more attempt, in case it was garbled
  Always,  // as often as the caller allows
};

// One failed attempt as the policy sees it.
struct Failure {
  Again again = Again::Never;
  std::optional<std::chrono::seconds> retry_after;  // what the server asked for
};

// Where a request failed. The download's first request proves nothing about the server
// yet: an address, a refused connection, a certificate or a proxy fails at once. Once it
// has answered, such a failure may be a restart and is retried. A head that does not come
// within the client's first-byte limit (minutes) is asked for once more, not again and again.
enum class Stage : std::uint8_t { First, Head, Body };

// A request that got no answer, or whose body broke off.
Failure of(const httpclient::Error& error, Stage stage);
// An answer the caller cannot use for its status (a status outside 2xx).
Failure of_status(const httpclient::ResponseHead& head);

// The failures in a row of one stream of requests (a segment worker, a single stream, an
// HLS segment), and its count of new bytes since the run last ended.
class Run {
 public:
  explicit Run(std::uint32_t retries) : retries_(retries) {}
  // New bytes of this stream's requests; true when they end the run of failures.
  bool gained(std::uint64_t bytes);
  // A request that did what it was asked: the run of failures ends.
  void succeeded();
  // After a failure: the wait before the next attempt, or nullopt when there is none.
  std::optional<Clock::Duration> next(const Failure& failure);
  std::uint32_t failures() const { return failures_; }

 private:
  std::uint32_t retries_;
  std::uint32_t failures_ = 0;  // in a row
  bool once_used_ = false;      // a Once failure was retried in this run
  std::uint64_t gained_ = 0;    // since the run last ended
};

// One download's waits between attempts (shared by its request streams).
class Waits {
 public:
  // Takes a wait of `wait` from `now` on; false when the download's waits would then
  // exceed kTotalWait. `asked`: the server asked for it (Retry-After), so it is reported.
  bool take(Clock::TimePoint now, Clock::Duration wait, bool asked);
  // The download moved on (a stream's new bytes reached the floor, a part completed):
  // its waits count anew.
  void progressed();
  // Whole seconds (rounded up) left of a wait the server asked for; 0 when none.
  std::uint64_t asked_left(Clock::TimePoint now) const;

 private:
  mutable std::mutex mutex_;
  Clock::Duration total_{};
  Clock::TimePoint until_{};
  Clock::TimePoint asked_until_{};
};

enum class Waited : std::uint8_t { Done, Stopped, OverBound };

// Waits `wait` on `clock` (after taking it from `waits`), racing `control` (true or
// closed: a stop). While a wait the server asked for runs, `report` is called with the
// seconds left once a second and with 0 at its end (when set).
asio::awaitable<Waited> wait(Clock& clock, Waits& waits, Clock::Duration wait, bool asked,
                             runtime::WatchReceiver<bool>& control,
                             const std::function<void(std::uint64_t)>& report = {});

}  // namespace ondrix::download::retry
