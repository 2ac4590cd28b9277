/*
 * Finds a call's handler by command name and turns its result, its error text or an exception into
 * an answer on the Invocation. dispatch() chooses by the type held in the table: an inline handler
 * is answered before it returns, while a task handler takes the Invocation along into run_task(),
 * which answers once the handler's coroutine ends. Both kinds get their own CommandCall from
 * details_of().
 */
#include "shell/commands.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace ondrix::shell {

namespace {

std::string failure_text(const std::string& command, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return "command " + command + " failed: " + e.what();
  } catch (...) {
    return "command " + command + " failed";
  }
}

void answer(Invocation& call, CommandResult result) {
  if (result)
    call.resolve(std::move(result).value());
  else
    call.reject(std::move(result).error());
}

CommandCall details_of(const Invocation& call) {
  CommandCall details;
  details.command = call.command();
  details.args = call.args();
  details.window = call.window();
  details.state = call.shared_registry();
  return details;
}

// Owns the handler (a lambda's coroutine refers to the lambda object), the call's copy
// and the invocation until the handler ends.
asio::awaitable<void> run_task(TaskCommand handler, CommandCall details, Invocation call) {
  // Filled inside the try but answered after it, so an exception from the reply function is not
  // taken for a failure of the handler.
  std::optional<CommandResult> result;
  std::exception_ptr failure;
  try {
    CommandResult r = co_await handler(std::move(details));
    result.emplace(std::move(r));
  } catch (...) {
    failure = std::current_exception();
  }
  if (result)
    answer(call, std::move(*result));
  else
    call.reject(failure_text(call.command(), failure));
}

}  // namespace

void CommandTable::add_inline(std::string name, InlineCommand handler) {
  // Also replaces a task handler of the same name, as both kinds share one map.
  commands_.insert_or_assign(std::move(name), std::move(handler));
}

void CommandTable::add_task(std::string name, TaskCommand handler) {
  commands_.insert_or_assign(std::move(name), std::move(handler));
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

bool CommandTable::dispatch(Invocation& call) const {
  auto it = commands_.find(call.command());
  if (it == commands_.end()) return false;

  if (const auto* run_inline = std::get_if<InlineCommand>(&it->second)) {
    std::optional<CommandResult> result;
    try {
      result.emplace((*run_inline)(details_of(call)));
    } catch (...) {
      call.reject(failure_text(call.command(), std::current_exception()));
      return true;
    }
    answer(call, std::move(*result));
    return true;
  }

  const auto runtime = call.registry().state<CommandRuntime>();
  if (!runtime) {
    call.reject("no runtime for the task command " + call.command());
    return true;
  }
  // Copied in a statement of its own: as an argument beside std::move(call) it could be evaluated
  // after the move, with the call's state gone. The caller's Invocation is empty once the task is
  // spawned.
  CommandCall details = details_of(call);
  asio::co_spawn(runtime::new_strand(runtime->executor),
                 run_task(std::get<TaskCommand>(it->second), std::move(details), std::move(call)),
                 asio::detached);
  return true;
}

}  // namespace ondrix::shell
