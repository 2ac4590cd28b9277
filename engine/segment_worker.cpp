// The segment worker: takes work from the plan, fetches it with open-ended ranged
// requests, writes it at its offsets and retries with back-off. Each worker is a task of
// its driver's join set on the run's plain executor, so that workers run in parallel; a
// body that goes straight into the file is written on the HTTP client's thread (FileSink).
#include "engine/download.hpp"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/detail/download_internal.hpp"
#include "engine/http.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // awaitable operators
using namespace detail;

namespace {

constexpr std::size_t kBufferBytes = 262'144;
// Gathered bytes are written at least this soon after the first of them came: progress and
// speed count the bytes written, and on a slow link the buffer would take many seconds
// to fill (at 3 KB/s a minute and a half).
constexpr std::chrono::milliseconds kBufferAge{500};
// At most this much of a body that goes straight into the file is gathered for one write:
// enough that the per-call cost of a buffered write stops mattering, little enough to
// stay in the CPU's cache.
constexpr std::size_t kStraightWriteBytes = 131'072;

struct RequestEnd {
  bool progress = false;
};

// Writes `size` bytes into segment `index` at its position, which advances only after
// each write; true when the segment (or the hold on it) ended, which ends the request.
// `written` counts the bytes that went to the file.
Result<bool, Error> write_at(Shared& shared, int fd, std::size_t index, const char* data, std::size_t size,
                             bool& progress, std::size_t& written) {
  written = 0;
  while (written < size) {
    std::uint64_t n = 0;
    std::uint64_t pos = 0;
    {
      std::lock_guard lock(shared.plan_mutex);
      n = segments::room(shared.plan, index, size - written);
      pos = shared.plan.segments[index].pos;
      if (n == 0) segments::release(shared.plan, index);
    }
    if (n == 0) return true;
    std::error_code ec;
    {
      std::lock_guard lock(shared.write_mutex);
      ec = write_all(fd, data + written, n, static_cast<off_t>(pos));
    }
    if (ec) return Err{io_error("cannot write", shared.part_path, ec)};
    bool ended = false;
    {
      std::lock_guard lock(shared.plan_mutex);
      ended = segments::advance(shared.plan, index, n);
    }
    written += n;
    progress = true;
    if (ended) return true;
  }
  return false;
}

// Writes the buffer (see write_at) and empties it.
Result<bool, Error> flush(Shared& shared, int fd, std::size_t index, std::string& buffer, bool& progress) {
  std::size_t written = 0;
  auto ended = write_at(shared, fd, index, buffer.data(), buffer.size(), progress, written);
  buffer.clear();
  return ended;
}

// Writes a segment's body as it is received, on the client's thread: no hop to the
// worker per chunk. libcurl hands the body over in pieces of at most 16 KiB; the pieces
// of one socket read are gathered into one write (of at most kStraightWriteBytes), since
// a buffered write has a fixed cost per call (the inode lock, the time stamps) that
// 16 KiB writes paid eight times over. Gathered bytes are written once the read's pieces
// are all in (delivered), so none wait for a next read. Positions advance after each
// write under the plan's lock (write_at), as with chunks. Once a speed limit is set it
// refuses, so that every byte from then on is paid for before it is written (the
// worker's chunk loop). The worker touches it only after the drain has completed, and
// then writes what may still be gathered (finish).
class FileSink final : public httpclient::BodySink {
 public:
  FileSink(std::shared_ptr<Shared> shared, Fd fd, std::size_t index, std::uint64_t range_left)
      : shared_(std::move(shared)), fd(std::move(fd)), index_(index), range_left(range_left) {}

  Take take(const char* data, std::size_t size) override {
    if (shared_->limiter && shared_->limiter->limited()) return write_gathered() ? Take::End : Take::Refuse;
    // Only the stated range is written: a body running past it is cut there.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, range_left));
    range_left -= n;
    range_ended = range_left == 0;
    if (!gathered_.empty() && gathered_.size() + n > kStraightWriteBytes && write_gathered()) return Take::End;
    if (gathered_.empty() && n >= kStraightWriteBytes) {
      if (write(data, n)) return Take::End;
    } else {
      if (gathered_.capacity() < kStraightWriteBytes) gathered_.reserve(kStraightWriteBytes);
      gathered_.append(data, n);
    }
    if (!range_ended) return Take::All;
    write_gathered();
    return Take::End;
  }

  Take delivered() override { return write_gathered() ? Take::End : Take::All; }

  // Writes what is still gathered; on the worker, after the drain has completed.
  void finish() {
    if (!error && !segment_ended) write_gathered();
  }

  std::shared_ptr<Shared> shared_;  // owned: the client may call take() up to the drain's end
  Fd fd;
  std::size_t index_;
  std::uint64_t range_left;  // of the bytes taken, gathered ones included
  bool progress = false;
  bool range_ended = false;
  bool segment_ended = false;  // the segment or the hold on it ended (write_at)
  std::optional<Error> error;

 private:
  // True when nothing more can be written: an error, or the segment's end.
  bool write(const char* data, std::size_t size) {
    std::size_t written = 0;
    auto ended = write_at(*shared_, fd.get(), index_, data, size, progress, written);
    if (!ended.ok()) {
      error = ended.error();
      return true;
    }
    segment_ended = *ended;
    return segment_ended;
  }

  bool write_gathered() {
    if (gathered_.empty()) return false;
    const bool over = write(gathered_.data(), gathered_.size());
    gathered_.clear();
    return over;
  }

  std::string gathered_;
};

void release(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.plan_mutex);
  segments::release(shared.plan, index);
}

std::uint64_t position(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.plan_mutex);
  return shared.plan.segments[index].pos;
}

// The validators an answer states, as one text.
std::string validators_of(const httpclient::ResponseHead& head) {
  return http::header_text(head.headers, "ETag").value_or("") + "\n" +
         http::header_text(head.headers, "Last-Modified").value_or("");
}

// Counts an answer that states other validators than the probe's (`stated`), or one that
// states ours (nullopt): true once kChangedAfter answers in a row stated the same others.
bool vote_changed(Shared& shared, const std::optional<std::string>& stated) {
  std::lock_guard lock(shared.votes_mutex);
  if (!stated) {
    shared.others_in_row = 0;
    return false;
  }
  if (shared.others_in_row == 0 || *stated != shared.other_validators) {
    shared.other_validators = *stated;
    shared.others_in_row = 0;
  }
  return ++shared.others_in_row >= kChangedAfter;
}

// Checks a ranged answer for position `pos`. `other`: the answer states other validators
// than the probe's at the same length (another node's copy, or a change still unproven).
Result<void, Error> check_answer(const Shared& shared, const httpclient::ResponseHead& head, std::uint64_t pos,
                                 bool& other) {
  other = false;
  // The validator If-Range carries must be the one the answer states: a full answer to
  // If-Range, or a range a server sends without heeding it, of another version would not
  // fit with the others in the file.
  const auto differs = [&] {
    if (shared.if_range.empty()) return false;
    const auto stated = http::header_text(head.headers, shared.if_range_is_etag ? "ETag" : "Last-Modified");
    return stated != shared.if_range;
  };
  if (head.status != 206) {
    if (head.status >= 200 && head.status <= 299) {
      if (head.content_length && *head.content_length != shared.size) return Err{Error::changed()};
      // With If-Range a full answer means the validator no longer matches: another
      // node's copy when the answer says so; the same validator with a whole body is a
      // server that no longer serves ranges of this file.
      if (!shared.if_range.empty()) {
        other = differs();
        return Err{Error::changed()};
      }
      return Err{Error::bad_range()};
    }
    return Err{Error::status(static_cast<std::uint16_t>(head.status))};
  }
  const auto range = http::content_range(head.headers);
  if (!range) return Err{Error::bad_range()};
  if (range->total && *range->total != shared.size) return Err{Error::changed()};
  if (range->start != pos) return Err{Error::bad_range()};
  // Every range must come from the representation the probe saw: bytes of another
  // encoding would not fit with the others in the file.
  if (content_coding(head) != shared.encoding) return Err{Error::bad_range()};
  if (differs()) {
    other = true;
    return Err{Error::changed()};
  }
  return {};
}

// `failure`: what the retry policy makes of an error (another attempt, by default).
asio::awaitable<Result<RequestEnd, Error>> one_request(const std::shared_ptr<Shared>& owner, Control& control,
                                                       std::size_t index, std::optional<httpclient::Response> first,
                                                       retry::Failure& failure, std::uint64_t affinity) {
  Shared& shared = *owner;
  std::uint64_t pos = 0;
  // Several writers ask for the first half of what their segment has left (min_split at
  // least): a later split at its end leaves the request whole, read to its end, and the
  // connection goes on to the worker's next request instead of being cut (over TLS each
  // new one costs a handshake). One writer asks for the rest: no split can come.
  std::uint64_t asked_end = 0;
  {
    std::lock_guard lock(shared.plan_mutex);
    const segments::Segment& segment = shared.plan.segments[index];
    pos = segment.pos;
    if (!first && !shared.straight_writes && !shared.closes && segment.end > pos) {
      const std::uint64_t left = segment.end - pos;
      asked_end = pos + std::min(left, std::max(shared.plan.min_split, left / 2));
      shared.plan.reach.resize(shared.plan.segments.size(), 0);
      shared.plan.reach[index] = asked_end;
    }
  }

  std::optional<httpclient::Response> response = std::move(first);
  if (!response) {
    httpclient::Request request;
    request.url = shared.url;
    request.headers = shared.headers;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(pos) + "-" +
                                              (asked_end > 0 ? std::to_string(asked_end - 1) : std::string()));
    request.headers.emplace_back("Accept-Encoding", "identity");
    if (!shared.if_range.empty()) request.headers.emplace_back("If-Range", shared.if_range);
    request.decode_content = false;
    request.receive_buffer = shared.straight_writes ? kStraightReceiveBytes : kChunkedReceiveBytes;
    request.affinity = affinity;
    if (control.is_ready()) {
      release(shared, index);
      co_return RequestEnd{};
    }
    auto sent = co_await (shared.client->send(std::move(request)) || control_ready(control));
    if (sent.index() == 1) {
      release(shared, index);
      control.get_and_mark_seen();
      co_return RequestEnd{};
    }
    auto& answer = std::get<0>(sent);
    if (!answer.ok()) {
      failure = retry::of(answer.error(), retry::Stage::Head);
      co_return Err{detail::network_error(answer.error())};
    }
    if (connection_closes(answer->head())) shared.closes = true;
    bool other = false;
    if (auto checked = check_answer(shared, answer->head(), pos, other); !checked.ok()) {
      const auto& error = checked.error();
      if (error.kind() == Error::Kind::Status) {
        failure = retry::of_status(answer->head());
      } else if (error.kind() == Error::Kind::Changed) {
        // Another node's copy is asked again (the next request may reach another node).
        if (!other || vote_changed(shared, validators_of(answer->head()))) failure.again = retry::Again::Never;
      }
      co_return Err{error};
    }
    vote_changed(shared, std::nullopt);
    response.emplace(std::move(answer).value());
  }

  Fd fd(::open(shared.part_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) co_return Err{io_error("cannot open", shared.part_path, last_error())};

  // Only the bytes of the stated range are the ones asked for: a body that runs past the
  // Content-Range's last byte is cut there, never written over the next positions.
  std::uint64_t range_left = std::numeric_limits<std::uint64_t>::max();
  if (const auto last = http::content_range_last(response->head().headers); last && *last >= pos)
    range_left = *last - pos + 1;
  bool range_ended = false;

  // One buffer per request, reused after each flush: appending into memory already
  // touched costs a copy, where fresh large allocations cost page faults. Reserved at
  // its first use: a body that comes in large chunks never needs it.
  std::string buffer;
  Clock::TimePoint buffered_since{};  // when the buffer's first byte came
  bool progress = false;
  bool interrupted = false;
  bool body_over = false;

  // One writer, unlimited: straight from the receive path into the file (FileSink),
  // no copy into chunks and no hop per chunk. A stop ends
  // the drain at once (the race cancels it, which ends the transfer); what was written
  // up to then is in the plan.
  if (shared.straight_writes && (!shared.limiter || !shared.limiter->limited())) {
    auto sink = std::make_shared<FileSink>(owner, std::move(fd), index, range_left);
    std::optional<Result<httpclient::Drained, httpclient::Error>> drained;
    if (!control.is_ready()) {
      auto which = co_await (response->drain(sink) || control_ready(control));
      if (which.index() == 0) drained.emplace(std::move(std::get<0>(which)));
    }
    sink->finish();
    fd = std::move(sink->fd);
    progress = sink->progress;
    range_left = sink->range_left;
    range_ended = sink->range_ended;
    if (sink->error) {
      failure.again = retry::Again::Never;  // a file that cannot be written: no network fault
      co_return Err{std::move(*sink->error)};
    }
    // Ended by write_at: the hold is already let go of, as after a flush that ends it.
    if (sink->segment_ended) co_return RequestEnd{progress};
    if (!drained) {
      interrupted = true;
      body_over = true;
    } else if (!drained->ok()) {
      failure = retry::of(drained->error(), retry::Stage::Body);
      co_return Err{detail::network_error(drained->error())};
    } else {
      body_over = drained->value() != httpclient::Drained::SinkRefused;
    }
  }

  while (!body_over) {
    auto chunk = co_await next_chunk_or_control(*response, control);
    if (!chunk) {
      interrupted = true;
      break;
    }
    if (!chunk->ok()) {
      // What arrived before the break is the range's own: written, it moves the segment
      // on, so a server that cuts every answer short of a buffer still gets the file.
      if (!buffer.empty()) {
        auto flushed = flush(shared, fd.get(), index, buffer, progress);
        if (!flushed.ok()) co_return Err{flushed.error()};
        if (*flushed) co_return RequestEnd{progress};
      }
      failure = retry::of(chunk->error(), retry::Stage::Body);
      co_return Err{detail::network_error(chunk->error())};
    }
    std::optional<std::string>& data = chunk->value();
    if (!data) break;
    if (data->size() >= range_left) {
      data->resize(static_cast<std::size_t>(range_left));
      range_ended = true;
    }
    range_left -= data->size();
    if (!co_await pay(shared.limiter, data->size(), control)) {
      interrupted = true;  // the unpaid chunk is dropped
      break;
    }
    // Flush first when the chunk would not fit: the buffer then never grows past its
    // reserved size (a reallocation would copy it and fault in fresh memory).
    if (!buffer.empty() && buffer.size() + data->size() > kBufferBytes) {
      auto flushed = flush(shared, fd.get(), index, buffer, progress);
      if (!flushed.ok()) co_return Err{flushed.error()};
      if (*flushed) co_return RequestEnd{progress};  // segment done: drop the rest of the body
    }
    // A large chunk with nothing buffered before it is written as it came: copying it
    // into the buffer first would only add a pass over every byte.
    if (buffer.empty() && data->size() >= kBufferBytes / 2) {
      auto flushed = flush(shared, fd.get(), index, *data, progress);
      response->recycle(std::move(*data));
      if (!flushed.ok()) co_return Err{flushed.error()};
      if (*flushed) co_return RequestEnd{progress};  // segment done: drop the rest of the body
      if (range_ended) break;
      continue;
    }
    if (buffer.capacity() < kBufferBytes) buffer.reserve(kBufferBytes);
    const auto now = shared.clock->now();
    if (buffer.empty()) buffered_since = now;
    buffer.append(*data);
    response->recycle(std::move(*data));
    if (buffer.size() >= kBufferBytes || now - buffered_since >= kBufferAge) {
      auto flushed = flush(shared, fd.get(), index, buffer, progress);
      if (!flushed.ok()) co_return Err{flushed.error()};
      if (*flushed) co_return RequestEnd{progress};  // segment done: drop the rest of the body
    }
    if (range_ended) break;
  }

  if (!buffer.empty()) {
    auto flushed = flush(shared, fd.get(), index, buffer, progress);
    if (!flushed.ok()) co_return Err{flushed.error()};
    if (*flushed) co_return RequestEnd{progress};
  }
  if (interrupted) {
    if (stop_requested(control)) {
      release(shared, index);
      co_return RequestEnd{progress};
    }
    control.get_and_mark_seen();
  }
  bool done = false;
  bool range_read = false;
  {
    std::lock_guard lock(shared.plan_mutex);
    done = segments::finished(shared.plan, index);
    // A range shorter than asked for, read to its end: the rest is asked for anew.
    range_read = !done && range_ended && progress && !interrupted;
    if (done || range_read) segments::release(shared.plan, index);
  }
  if (range_read) co_return RequestEnd{progress};
  // Still held: the worker's error path lets go of it, exactly once. A release here as
  // well could drop the hold of a worker that took the segment up in between.
  if (!done) co_return Err{Error::short_read()};
  co_return RequestEnd{progress};
}

}  // namespace

asio::awaitable<Result<void, Error>> segment_worker(std::shared_ptr<Shared> shared, Control control,
                                                    std::optional<FirstAssignment> first) {
  retry::Run run(shared->retries);
  // Numbered across the process, so that the workers of all downloads spread evenly.
  static std::atomic<std::uint64_t> workers{0};
  const std::uint64_t affinity = ++workers;
  for (;;) {
    if (stop_requested(control)) {
      if (first) release(*shared, first->index);  // hand the unread assignment back
      co_return Result<void, Error>{};
    }
    std::size_t index = 0;
    std::optional<httpclient::Response> response;
    if (first) {
      index = first->index;
      response.emplace(std::move(first->response));
      first.reset();
    } else {
      std::lock_guard lock(shared->plan_mutex);
      const auto work = segments::next_work(shared->plan);
      if (!work) co_return Result<void, Error>{};
      index = *work;
    }

    const std::uint64_t began_at = position(*shared, index);
    retry::Failure failure{retry::Again::Always, std::nullopt};
    auto result = co_await one_request(shared, control, index, std::move(response), failure, affinity);
    // New bytes count over any number of requests (retry::Run): a server that cuts every
    // answer after some bytes still gets the whole file, and one that sends a few bytes
    // and resets every time runs out of attempts. A request that did what it was asked
    // (its range read, if short) ends the run as well.
    if (run.gained(position(*shared, index) - began_at)) shared->waits->progressed();
    if (result.ok()) {
      run.succeeded();
      continue;
    }
    release(*shared, index);
    // A file that cannot be written is no network fault: another request would not help.
    if (result.error().kind() == Error::Kind::Io) failure.again = retry::Again::Never;
    const auto wait = run.next(failure);
    if (!wait) co_return Err{std::move(result).error()};
    const auto waited =
        co_await retry::wait(*shared->clock, *shared->waits, *wait, failure.retry_after.has_value(), control);
    if (waited == retry::Waited::Stopped) co_return Result<void, Error>{};
    if (waited == retry::Waited::OverBound) co_return Err{std::move(result).error()};
  }
}

}  // namespace ondrix::download
