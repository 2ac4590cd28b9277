// One command call of a page: its name, named arguments, calling window, the shared
// state of the program, and a one-shot reply function.
//
// The window shell makes one per bridge message and answers the page through the reply
// function; tests make them directly with a reply function of their own, no display
// needed.
//
// Threads: an Invocation may be answered from any thread, once (later answers are
// ignored). One dropped unanswered answers "no reply". The reply function runs on the
// thread that answers; it must hand window work to the window thread itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/registry.hpp"

namespace ondrix::shell {

// A reply: the JSON value, or the one error text.
using Reply = Result<json::Value, std::string>;
using ReplyFunction = std::function<void(Reply)>;

class Invocation {
 public:
  Invocation(std::string command, json::Value args, std::string window, std::shared_ptr<Registry> registry,
             ReplyFunction reply);
  ~Invocation();
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;

  const std::string& command() const;
  // The named arguments as sent (a JSON object, or whatever else the page sent).
  const json::Value& args() const;
  const std::string& window() const;
  Registry& registry() const;
  const std::shared_ptr<Registry>& shared_registry() const;
  void resolve(json::Value value);
  void reject(std::string error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The text that crosses the bridge: {"ok":true,"value":…} or {"ok":false,"error":"…"},
// compact, the value's keys in the order they were built.
std::string envelope(const Reply& reply);

}  // namespace ondrix::shell
