// The helpers that the files of a download share (download_internal.hpp), and the
// engine's pool for blocking file work. Any thread.
#include "engine/detail/download_internal.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "engine/http.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::download {

using engine::Error;
using namespace runtime;  // awaitable operators

namespace {

// Every download awaits its file steps one at a time, and the manager's steps, the media
// merges and the syncs of resume saves share the pool: with a thread per download of a
// full queue, a slow sync or a long merge holds up no other download's step.
constexpr std::size_t kBlockingThreads = 8;

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

namespace detail {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

Error network_error(const httpclient::Error& error) {
  using Kind = httpclient::Error::Kind;
  using Cause = Error::Cause;
  Cause cause = Cause::Unknown;
  if (error.kind == Kind::Connect && error.os_error == ECONNREFUSED) {
    cause = Cause::Refused;
  } else if (error.kind == Kind::Resolve) {
    cause = Cause::HostNotFound;
  } else if (error.kind == Kind::Timeout) {
    cause = Cause::Timeout;
  } else if (error.kind == Kind::Tls) {
    cause = Cause::Tls;
  } else if (error.os_error == ECONNRESET && error.kind != Kind::Proxy) {
    cause = Cause::Reset;
  }
  return Error::http(error.message, cause);
}

Error io_error(std::string_view what, const std::filesystem::path& file, std::error_code ec) {
  return Error::io(std::string(what) + " " + file.string() + ": " + ec.message());
}

std::error_code write_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return {};
}

bool stop_requested(const Control& control) { return control.get() || control.is_closed(); }

asio::awaitable<void> control_ready(Control& control) { co_await control.async_ready(asio::use_awaitable); }

HeaderMap engine_headers(const HeaderMap& caller) {
  HeaderMap out;
  out.reserve(caller.size() + 3);
  for (const auto& h : caller) {
    if (text::iequals_ascii(h.first, "Range") || text::iequals_ascii(h.first, "If-Range") ||
        text::iequals_ascii(h.first, "Accept-Encoding"))
      continue;
    out.push_back(h);
  }
  return out;
}

std::string content_coding(const httpclient::ResponseHead& head) {
  const auto value = http::first_value(head.headers, "Content-Encoding");
  if (!value) return {};
  std::string coding = text::ascii_lower(text::trim(*value));
  if (coding == "identity") coding.clear();
  return coding;
}

asio::awaitable<bool> pay(const std::shared_ptr<limiter::Limiter>& limiter, std::uint64_t n, Control& control) {
  if (!limiter || !limiter->debit(n)) co_return true;
  if (!limiter->pending_wait()) co_return true;
  auto which = co_await (limiter->wait_paid() || control_ready(control));
  co_return which.index() == 0;
}

asio::awaitable<std::optional<ChunkResult>> next_chunk_or_control(httpclient::Response& response,
                                                                  Control& control) {
  if (control.is_ready()) co_return std::nullopt;
  if (response.buffered_bytes() > 0) co_return co_await response.next_chunk();
  auto which = co_await (response.next_chunk() || control_ready(control));
  if (which.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

}  // namespace detail

}  // namespace ondrix::download
