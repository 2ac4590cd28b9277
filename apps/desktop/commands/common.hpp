// What every group of commands shares: the shared-state lookup and the options the
// commands take from the build (tests replace them through the shared state).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"
#include "shell/commands.hpp"

namespace ondrix::commands {

// The shared object of type T, or the refusal text when the program registered none
// (which only a start-up fault can cause).
template <class T>
Result<std::shared_ptr<T>, std::string> need(const shell::CommandCall& call) {
  std::shared_ptr<T> found = call.state ? call.state->template state<T>() : nullptr;
  if (!found) return Err{"state not managed for command " + call.command};
  return found;
}

// Build settings of the commands; registered as shared state, defaults when absent.
struct CommandOptions {
  // The proxy test's address: the root of the update feed's host.
  std::string proxy_test_url;
  std::chrono::milliseconds proxy_test_limit{20000};
  // Options every test client starts from (tests add their trust anchors).
  httpclient::Options client_base{};
  // How long `shutdown` may take before its group is killed.
  std::chrono::milliseconds shutdown_limit{10000};
  // The extension in the browsers' store: its id and the address its page's id is
  // appended to.
  std::string extension_store_id;
  std::string extension_store_page;
  // Where the unpacked extension is looked for; empty: the running program's resource
  // folder.
  std::filesystem::path resource_dir;

  // The build's values.
  static CommandOptions defaults();
};

// The registered options, else the build's.
CommandOptions options_of(const shell::CommandCall& call);

// The runtime that commands start their child processes on.
Result<asio::any_io_executor, std::string> executor_of(const shell::CommandCall& call);

// The text of `key` in the current language.
std::string text_of(std::string_view key);

}  // namespace ondrix::commands

// Looks up shared state into `var`, or returns the refusal from the enclosing function.
#define ONDRIX_NEED(var, Type, call)                                 \
  auto var##_found = ::ondrix::commands::need<Type>(call);          \
  if (!var##_found) return ::ondrix::Err{std::move(var##_found).error()}; \
  std::shared_ptr<Type> var = std::move(var##_found).value()

namespace ondrix::commands {

// A command that only calls `method` on the shared T and answers null.
template <class T, auto method>
shell::CommandResult call_on(const shell::CommandCall& call) {
  ONDRIX_NEED(target, T, call);
  std::invoke(method, *target);
  return json::Value(nullptr);
}

}  // namespace ondrix::commands
