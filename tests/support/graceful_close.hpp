// The clean end of a loopback test server's connection, shared by our scripted servers.
#pragma once

#include <array>
#include <chrono>
#include <system_error>
#include <type_traits>

#include <asio/ssl.hpp>

#include "runtime/asio.hpp"

namespace ondrix::testing {

inline asio::ip::tcp::socket& lowest_layer(asio::ip::tcp::socket& s) { return s; }
inline asio::ip::tcp::socket& lowest_layer(asio::ssl::stream<asio::ip::tcp::socket>& s) {
  return s.next_layer();
}

// Ends the connection so the peer sees a clean end of stream: TLS close_notify (bounded),
// then FIN, then reads until the peer closes (bounded by `linger`: how long the peer may
// take to read our last bytes) so that unread input does not turn our close into a reset
// that could discard bytes the peer has not read yet.
template <class Stream>
asio::awaitable<void> graceful_close(Stream& stream, std::chrono::seconds linger = std::chrono::seconds(2)) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if constexpr (std::is_same_v<Stream, asio::ssl::stream<asio::ip::tcp::socket>>) {
    timer.expires_after(linger);
    co_await (stream.async_shutdown(tuple) || timer.async_wait(tuple));
  }
  std::error_code ec;
  asio::ip::tcp::socket& sock = lowest_layer(stream);
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  timer.expires_after(linger);
  std::array<char, 4096> sink{};
  for (;;) {
    auto result = co_await (sock.async_read_some(asio::buffer(sink), tuple) || timer.async_wait(tuple));
    if (result.index() == 1) break;
    auto [rec, n] = std::get<0>(result);
    (void)n;
    if (rec) break;
  }
  sock.close(ec);
}

}  // namespace ondrix::testing
