/*
 * Registers two task commands that look up the Host in the call's state, pass it to the update
 * functions and answer with the lookup's error if that fails.
 */
#include "apps/desktop/commands/update_commands.hpp"

#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/config/app_config.hpp"
#include "apps/desktop/update/update.hpp"

namespace ondrix::update {

void add_update_commands(shell::CommandTable& table) {
  // The lambda must stay without captures: they would live in the lambda object, not in the
  // coroutine frame.
  table.add_task("check_update", [](shell::CommandCall call) -> asio::awaitable<shell::CommandResult> {
    auto host = commands::need<Host>(call);
    if (!host) co_return Err{std::move(host).error()};
    co_return co_await check_update(**host, main::app_config().version);
  });
  // Answers only a failure: on success the program is ending.
  table.add_task("install_update", [](shell::CommandCall call) -> asio::awaitable<shell::CommandResult> {
    auto host = commands::need<Host>(call);
    if (!host) co_return Err{std::move(host).error()};
    co_return co_await install_update(**host);
  });
}

}  // namespace ondrix::update
