#include "apps/desktop/commands/common.hpp"

namespace ondrix::commands {

CommandOptions CommandOptions::defaults() {
  CommandOptions o;
  o.proxy_test_url = ONDRIX_PROXY_TEST_URL;
  return o;
}

CommandOptions options_of(const shell::CommandCall& call) {
  if (call.state)
    if (auto registered = call.state->state<CommandOptions>()) return *registered;
  return CommandOptions::defaults();
}

}  // namespace ondrix::commands
