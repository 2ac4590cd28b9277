/*
 * Keeps a call and its reply function in one State, so that moving an Invocation moves only a
 * pointer. resolve(), reject() and the State's destructor all end in State::answer(), where the
 * first to arrive takes the reply function and later ones find none.
 */
#include "shell/invocation.hpp"

#include <mutex>
#include <utility>

namespace ondrix::shell {

struct Invocation::State {
  std::string command;
  json::Value args;
  std::string window;
  std::shared_ptr<Registry> registry;
  std::mutex mutex;
  ReplyFunction reply;  // emptied by the one answer

  void answer(Reply r) {
    ReplyFunction f;
    {
      // Only the exchange is locked: of two racing answers one gets the function, and it runs
      // unlocked, so it may take its time or answer again without a deadlock.
      std::lock_guard lock(mutex);
      f = std::exchange(reply, nullptr);
    }
    if (f) f(std::move(r));
  }
  ~State() { answer(Err{std::string("no reply")}); }
};

Invocation::Invocation(std::string command, json::Value args, std::string window, std::shared_ptr<Registry> registry,
                       ReplyFunction reply)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->args = std::move(args);
  state_->window = std::move(window);
  // A null registry becomes an empty one, because registry() dereferences the pointer.
  state_->registry = registry ? std::move(registry) : std::make_shared<Registry>();
  state_->reply = std::move(reply);
}

Invocation::~Invocation() = default;
Invocation::Invocation(Invocation&&) noexcept = default;
// Assigning drops the State held before, which answers "no reply" if that call was still open.
Invocation& Invocation::operator=(Invocation&&) noexcept = default;
const std::string& Invocation::command() const { return state_->command; }
const json::Value& Invocation::args() const { return state_->args; }
const std::string& Invocation::window() const { return state_->window; }
Registry& Invocation::registry() const { return *state_->registry; }
const std::shared_ptr<Registry>& Invocation::shared_registry() const { return state_->registry; }
void Invocation::resolve(json::Value value) { state_->answer(std::move(value)); }
void Invocation::reject(std::string error) { state_->answer(Err{std::move(error)}); }

std::string envelope(const Reply& reply) {
  json::Value e = json::Value::object();
  if (reply) {
    e["ok"] = true;
    e["value"] = reply.value();
  } else {
    e["ok"] = false;
    e["error"] = reply.error();
  }
  return json::dump_compact(e);
}

}  // namespace ondrix::shell
