// basket: one operation of the link basket, a task whose work runs on the blocking pool;
// basket::apply's reply goes back unchanged, a refused operation ("ok" false) included.
// Only an unreadable `op` is an error of the command.
#include "apps/desktop/basket/apply.hpp"
#include "apps/desktop/browser/add_items.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::commands {

using shell::CommandCall;
using shell::CommandResult;

namespace {

struct BasketArgs {
  std::shared_ptr<manager::Manager> manager;
  basket::Context context;
  basket::BasketOp op;
};

Result<BasketArgs, std::string> read_basket(const CommandCall& c) {
  ONDRIX_NEED(basket, basket::Basket, c);
  ONDRIX_NEED(events, events::Emitter, c);
  ONDRIX_NEED(manager, manager::Manager, c);
  ONDRIX_NEED(settings, settings::SettingsStore, c);
  Args a(c);
  ONDRIX_ARG(op, a.record("op", basket::read_op));
  basket::Context context;
  context.basket = std::move(basket);
  context.events = std::move(events);
  context.add_items = [manager, settings](const ipc::AddRequest& request) {
    ipc::AddTarget target;
    target.manager = manager;
    target.settings = settings;
    target.default_dir = manager->config().default_dir;
    return ipc::add_items(target, request);  // "queue" is set: no progress window opens
  };
  return BasketArgs{std::move(manager), std::move(context), std::move(op)};
}

// On the blocking pool: a send resolves and makes folders, which is no work for the
// window's thread.
asio::awaitable<CommandResult> basket_command(CommandCall c) {
  auto read = read_basket(c);
  if (!read) co_return Err{std::move(read).error()};
  co_return co_await runtime::run_blocking(read->manager->blocking_pool(), [&]() -> CommandResult {
    return basket::apply(read->context, std::move(read->op));
  });
}

}  // namespace

void add_basket_commands(shell::CommandTable& table) {
  table.add_task("basket", basket_command);
}

}  // namespace ondrix::commands
