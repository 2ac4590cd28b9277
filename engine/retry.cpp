// The one retry policy of a download (retry.hpp). Any thread.
#include "engine/retry.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "engine/http.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::download::retry {

using namespace runtime;  // awaitable operators

Failure of(const httpclient::Error& error, Stage stage) {
  using Kind = httpclient::Error::Kind;
  // Checked before the kind, so a malformed answer gets its single extra attempt even when its
  // kind is one that is otherwise retried freely or never.
  if (error.malformed) return {Again::Once, std::nullopt};
  switch (error.kind) {
    case Kind::Timeout:
      return {stage == Stage::Body ? Again::Always : Again::Once, std::nullopt};
    case Kind::ShortBody:
    case Kind::Protocol:
    case Kind::Other:
      return {Again::Always, std::nullopt};
    case Kind::Cancelled:
    case Kind::InvalidUrl:
    case Kind::UnsupportedScheme:
    case Kind::TooManyRedirects:
      return {Again::Never, std::nullopt};
    default:
      // Kinds not listed above depend on the stage: fatal on the first request, retried freely at
      // Head or Body.
      return {stage == Stage::First ? Again::Never : Again::Always, std::nullopt};
  }
}

Failure of_status(const httpclient::ResponseHead& head) {
  const int s = head.status;
  if (s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504)
    return {Again::Always, http::retry_after(head.headers, std::chrono::system_clock::now())};
  return {Again::Never, std::nullopt};
}

bool Run::gained(std::uint64_t bytes) {
  gained_ += bytes;
  if (gained_ < kProgressFloor) return false;
  // The excess is dropped, not carried over: 12,000 bytes twice pass the 16,384 floor on the
  // second call, and the count starts again at 0, not at 7,616.
  gained_ = 0;
  failures_ = 0;
  once_used_ = false;
  return true;
}

void Run::succeeded() {
  failures_ = 0;
  once_used_ = false;
  gained_ = 0;
}

// Counts the failure it grants a wait for, so call it once per failed attempt. With `retries_` at
// 0 it grants none.
std::optional<Clock::Duration> Run::next(const Failure& failure) {
  if (failure.again == Again::Never) return std::nullopt;
  if (failure.again == Again::Once) {
    if (once_used_) return std::nullopt;
    once_used_ = true;
  }
  if (failures_ >= retries_) return std::nullopt;
  // The shift uses the count before the increment and is capped at 4: the first failure gives 1 s,
  // the third 4 s, the fifth and later 16 s.
  const std::chrono::seconds backoff(1u << std::min<std::uint32_t>(failures_++, 4));
  if (!failure.retry_after) return backoff;
  // A Retry-After can only lengthen the wait: with a back-off of 8 s, 3 gives 8 s, 20 gives 20 s
  // and 600 gives 60 s.
  return std::max<Clock::Duration>(backoff, std::min(*failure.retry_after, kLongestRetryAfter));
}

bool Waits::take(Clock::TimePoint now, Clock::Duration wait, bool asked) {
  std::lock_guard lock(mutex_);
  const Clock::TimePoint end = now + wait;
  // Only what this wait adds past the others' ends counts: parallel waits overlap.
  const Clock::Duration added =
      end > until_ ? end - std::max(now, until_) : Clock::Duration::zero();
  // A refused wait changes no state; a total of exactly kTotalWait still passes.
  if (total_ + added > kTotalWait) return false;
  total_ += added;
  until_ = std::max(until_, end);
  if (asked) asked_until_ = std::max(asked_until_, end);
  return true;
}

void Waits::progressed() {
  std::lock_guard lock(mutex_);
  // `until_` stays, so time already covered by a running wait is not charged again to the new
  // total.
  total_ = Clock::Duration::zero();
}

std::uint64_t Waits::asked_left(Clock::TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (asked_until_ <= now) return 0;
  const auto left = asked_until_ - now;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

namespace {

bool stopping(const runtime::WatchReceiver<bool>& control) {
  return control.get() || control.is_closed();
}

}  // namespace

asio::awaitable<Waited> wait(Clock& clock, Waits& waits, Clock::Duration wait, bool asked,
                             runtime::WatchReceiver<bool>& control,
                             const std::function<void(std::uint64_t)>& report) {
  if (stopping(control)) co_return Waited::Stopped;
  if (!waits.take(clock.now(), wait, asked)) co_return Waited::OverBound;
  const Clock::TimePoint due = clock.now() + wait;
  // The seconds left, said once a second beside the wait itself (which stays one sleep).
  const auto reporting = [&clock, &report, due]() -> asio::awaitable<void> {
    for (Clock::TimePoint now = clock.now(); now < due; now = clock.now()) {
      report(
          static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(due - now).count()));
      co_await clock.sleep_until(std::min(due, now + std::chrono::seconds(1)));
    }
  };
  const bool reported = asked && report;
  // `due` is fixed before the loop, so a control change that is no stop resumes the same wait
  // without lengthening it.
  for (;;) {
    if (clock.now() >= due) break;
    if (reported) {
      auto which = co_await (clock.sleep_until(due) || control.async_ready(asio::use_awaitable) ||
                             reporting());
      // Index 1 is the control; the sleep and the reporter both finish only once `due` is reached.
      if (which.index() != 1) break;
    } else {
      auto which = co_await (clock.sleep_until(due) || control.async_ready(asio::use_awaitable));
      if (which.index() == 0) break;
    }
    if (stopping(control)) co_return Waited::Stopped;
    control.get_and_mark_seen();
  }
  // A stopped wait returns earlier and never reports 0.
  if (reported) report(0);
  co_return Waited::Done;
}

}  // namespace ondrix::download::retry
