// The one place that includes Asio and names its experimental parts.
#pragma once

#include <asio.hpp>
#include <asio/experimental/append.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace ondrix::runtime {
using namespace asio::experimental::awaitable_operators;
using asio::experimental::append;
using asio::experimental::as_tuple;
}  // namespace ondrix::runtime
