// The argument kinds of the page's commands: each argument is looked up by its exact key
// in the call's object and read strictly; the first one that fails refuses the call with
//   invalid args `<key>` for command `<command>`: <reason>
// where the reason is "command <command> missing required key <key>" or one line of the
// form "invalid type: <what was sent>, expected <what is wanted>" (or "invalid value:
// …"), or a record reader's own message.
//
// Threads: a reader is a plain value over its call; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/manager/item.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/commands.hpp"

namespace ondrix::commands {

class Args {
 public:
  explicit Args(const shell::CommandCall& call) : command_(call.command), args_(call.args) {}
  Args(std::string command, json::Value args) : command_(std::move(command)), args_(std::move(args)) {}

  // A string; missing or null refused.
  Result<std::string, std::string> text(std::string_view key) const;
  // A string, or absent when missing or null.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<bool, std::string> flag(std::string_view key) const;
  Result<std::optional<bool>, std::string> optional_flag(std::string_view key) const;
  // An integer from 0 to 2^64-1.
  Result<std::uint64_t, std::string> id(std::string_view key) const;
  Result<std::vector<std::uint64_t>, std::string> ids(std::string_view key) const;
  // An integer from 0 to 255.
  Result<std::uint8_t, std::string> connections(std::string_view key) const;
  // Pairs [name, value] of strings; missing or null is the empty list.
  Result<manager::HeaderPairs, std::string> headers(std::string_view key) const;
  // "file", "split", "hls" or "page"; absent when missing or null.
  Result<std::optional<manager::ItemKind>, std::string> kind(std::string_view key) const;
  // Any value (null included) for a record reader; missing refused.
  Result<json::Value, std::string> record(std::string_view key) const;
  // That value read by `read`, whose message refuses the call.
  template <class T>
  Result<T, std::string> record(std::string_view key, Result<T, std::string> (*read)(const json::Value&)) const {
    auto value = record(key);
    if (!value) return Err{std::move(value).error()};
    auto got = read(value.value());
    if (!got) return Err{refusal(key, got.error())};
    return std::move(got).value();
  }

  // The refusal text for `key` with a reason of its own (a record reader's message).
  std::string refusal(std::string_view key, std::string_view reason) const;

 private:
  const json::Value* find(std::string_view key) const;
  std::string missing(std::string_view key) const;

  std::string command_;
  json::Value args_;
};

// How a JSON value is named in a reason: null, boolean `true`, integer `5`, floating
// point `4.5`, string "x", sequence, map.
std::string describe(const json::Value& v);

}  // namespace ondrix::commands

// Reads one argument into `var`, or returns the refusal from the enclosing function.
#define ONDRIX_ARG(var, expr)                                  \
  auto var##_read = (expr);                                    \
  if (!var##_read) return ::ondrix::Err{std::move(var##_read).error()}; \
  auto var = std::move(var##_read).value()
