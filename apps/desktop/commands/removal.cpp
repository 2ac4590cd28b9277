// remove and rename: tasks over the Manager, which carries out both (see manager.hpp).
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/manager.hpp"

namespace ondrix::commands {

using shell::CommandCall;
using shell::CommandResult;

namespace {

// Owns all that remove needs once the call is read; the shared pointer keeps the Manager alive
// while the task is suspended.
struct RemoveArgs {
  std::shared_ptr<manager::Manager> manager;
  std::vector<std::uint64_t> ids;
  bool delete_file = false;
};

// Collects the Manager and both arguments before anything is removed, so a bad argument ends the
// command with no download touched.
Result<RemoveArgs, std::string> read_remove(const CommandCall& c) {
  ONDRIX_NEED(manager, manager::Manager, c);
  Args a(c);
  ONDRIX_ARG(ids, a.ids("ids"));
  ONDRIX_ARG(delete_file, a.flag("deleteFile"));
  return RemoveArgs{std::move(manager), std::move(ids), delete_file};
}

asio::awaitable<CommandResult> remove(CommandCall c) {
  auto read = read_remove(c);
  if (!read) co_return Err{std::move(read).error()};
  // No failure is passed on from this step: once the arguments are read, the page gets null.
  co_await read->manager->remove(std::move(read->ids), read->delete_file);
  co_return json::Value(nullptr);
}

struct RenameArgs {
  std::shared_ptr<manager::Manager> manager;
  std::uint64_t id = 0;
  std::string name;
};

// Same reading step as read_remove, for one id and its new name.
Result<RenameArgs, std::string> read_rename(const CommandCall& c) {
  ONDRIX_NEED(manager, manager::Manager, c);
  Args a(c);
  ONDRIX_ARG(id, a.id("id"));
  ONDRIX_ARG(name, a.text("name"));
  return RenameArgs{std::move(manager), id, std::move(name)};
}

asio::awaitable<CommandResult> rename(CommandCall c) {
  auto read = read_rename(c);
  if (!read) co_return Err{std::move(read).error()};
  // Unlike remove, the Manager's answer is checked here, and its error text goes to the page
  // unchanged.
  auto done = co_await read->manager->rename(read->id, std::move(read->name));
  if (!done) co_return Err{std::move(done).error()};
  co_return json::Value(nullptr);
}

}  // namespace

void add_removal_commands(shell::CommandTable& table) {
  table.add_task("remove", remove);
  table.add_task("rename", rename);
}

}  // namespace ondrix::commands
