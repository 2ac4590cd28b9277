/*
 * Resolves what a command needs from the shared state its call carries, and tolerates a call with
 * no state at all. Options then fall back to the build's values, whereas a missing runtime is an
 * error, since no default executor could stand in.
 */
#include "apps/desktop/commands/common.hpp"

#include "engine/i18n.hpp"

namespace ondrix::commands {

CommandOptions CommandOptions::defaults() {
  CommandOptions o;
  o.proxy_test_url = ONDRIX_PROXY_TEST_URL;
  o.extension_store_id = ONDRIX_EXTENSION_STORE_ID;
  o.extension_store_page = ONDRIX_EXTENSION_STORE_PAGE;
  return o;
}

CommandOptions options_of(const shell::CommandCall& call) {
  if (call.state)
    if (auto registered = call.state->state<CommandOptions>()) return *registered;
  return CommandOptions::defaults();
}

Result<asio::any_io_executor, std::string> executor_of(const shell::CommandCall& call) {
  auto runtime = call.state ? call.state->state<shell::CommandRuntime>() : nullptr;
  if (!runtime) return Err{"no runtime for the command " + call.command};
  return runtime->executor;
}

std::string text_of(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

}  // namespace ondrix::commands
