// A table of named commands for the shell's command bridge: each name runs either inline
// (on the calling thread, the main thread where the shell calls it) or as a task (a
// coroutine spawned on the runtime's executor that answers when it ends). Either kind gets
// the call's named arguments, calling window and App, and gives back one JSON value or one
// error text; an exception out of a handler answers an error text.
//
// Threads: dispatch() runs on the thread the shell calls it on. A task handler runs on a
// runtime thread: it may read the App's shared state but must post window work to the
// main thread (App::post). Task commands need a CommandRuntime in the App's shared state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"
#include "shell/invocation.hpp"
#include "shell/registry.hpp"

namespace ondrix::shell {

using CommandResult = Result<json::Value, std::string>;

// What a handler gets of its call (a copy, owned by the handler's run).
struct CommandCall {
  std::string command;
  json::Value args;    // as the page sent them (an object, unless the page erred)
  std::string window;  // label of the calling window
  std::shared_ptr<Registry> state;  // the program's shared state
};

using InlineCommand = std::function<CommandResult(const CommandCall&)>;
using TaskCommand = std::function<asio::awaitable<CommandResult>(CommandCall)>;

// The executor that task commands are spawned on (each on a strand of its own), kept in
// the shared state.
struct CommandRuntime {
  asio::any_io_executor executor;
};

class CommandTable {
 public:
  // A later registration of the same name replaces the earlier one.
  void add_inline(std::string name, InlineCommand handler);
  void add_task(std::string name, TaskCommand handler);
  bool contains(std::string_view name) const;
  bool empty() const { return commands_.empty(); }

  // Answers `call` through the command of its name and returns true; returns false and
  // leaves the call untouched when no command has that name.
  bool dispatch(Invocation& call) const;

 private:
  std::map<std::string, std::variant<InlineCommand, TaskCommand>, std::less<>> commands_;
};

}  // namespace ondrix::shell
