// basket: one operation of the link basket, run inline; basket::apply's reply goes back
// unchanged, a refused operation ("ok" false) included. Only an unreadable `op` is an
// error of the command.
#include "apps/desktop/basket/apply.hpp"
#include "apps/desktop/browser/add_items.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"

namespace ondrix::commands {

using shell::CommandCall;
using shell::CommandResult;

namespace {

CommandResult basket_command(const CommandCall& c) {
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
  return basket::apply(context, std::move(op));
}

}  // namespace

void add_basket_commands(shell::CommandTable& table) { table.add_inline("basket", basket_command); }

}  // namespace ondrix::commands
