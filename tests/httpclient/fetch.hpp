// Whole exchanges for the client's tests: send, then read the body to its end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/client.hpp"
#include "runtime/asio.hpp"

namespace ondrix::httpclient::test {

// Sends a request and gathers its outcome in one value: fetch stores the head, then read_rest
// appends chunks until the body ends or fails. Failures are returned in error, not thrown, so
// callers check that first; got_head then tells whether the failure came before or after the head.
struct Fetched {
  std::optional<Error> error;  // from send() or from the body
  ResponseHead head;
  std::string body;
  bool got_head = false;
};

inline asio::awaitable<Fetched> read_rest(Response& response, Fetched f) {
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      // Body text gathered before the failure stays in f beside the error.
      f.error = chunk.error();
      co_return f;
    }
    // Two layers: the outer value is missing on failure, the inner one at the normal end of the
    // body.
    if (!*chunk) co_return f;
    f.body += **chunk;
  }
}

inline asio::awaitable<Fetched> fetch(std::shared_ptr<Client> client, Request req) {
  Fetched f;
  auto response = co_await client->send(std::move(req));
  if (!response) {
    f.error = response.error();
    co_return f;
  }
  f.got_head = true;
  f.head = response->head();
  // Awaiting here, rather than returning the inner coroutine, keeps response alive in this frame
  // while read_rest uses it by reference.
  co_return co_await read_rest(*response, std::move(f));
}

inline Request get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The kind's name, so that a failed expectation reads as text.
inline std::string kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::InvalidUrl: return "InvalidUrl";
    case Error::Kind::UnsupportedScheme: return "UnsupportedScheme";
    case Error::Kind::Connect: return "Connect";
    case Error::Kind::Resolve: return "Resolve";
    case Error::Kind::Timeout: return "Timeout";
    case Error::Kind::Tls: return "Tls";
    case Error::Kind::Proxy: return "Proxy";
    case Error::Kind::TooManyRedirects: return "TooManyRedirects";
    case Error::Kind::Cancelled: return "Cancelled";
    case Error::Kind::Protocol: return "Protocol";
    case Error::Kind::ShortBody:
      return "ShortBody";
    case Error::Kind::Other: return "Other";
  }
  // Reached only by a value outside the listed kinds; a newly added kind needs its own case.
  return "?";
}

}  // namespace ondrix::httpclient::test
