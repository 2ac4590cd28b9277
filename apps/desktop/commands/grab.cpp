// grab_site: the site grabber's one command, a task for the whole crawl. Its progress
// goes out as grab-progress through the program's emitter; a newer grab or grab_cancel
// ends it early through the shared main::Grab, and it then answers what it had.
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/checks.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/grabber/grab.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/grabber/running_grab.hpp"

namespace ondrix::commands {

using shell::CommandCall;
using shell::CommandResult;

namespace {

struct GrabArgs {
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<main::Grab> grab;
  std::shared_ptr<events::Emitter> events;
  grabber::Job job;
};

Result<GrabArgs, std::string> read_grab(const CommandCall& c) {
  ONDRIX_NEED(manager, manager::Manager, c);
  ONDRIX_NEED(grab, main::Grab, c);
  ONDRIX_NEED(events, events::Emitter, c);
  Args a(c);
  ONDRIX_ARG(job, a.record("job", grabber::read_job));
  return GrabArgs{std::move(manager), std::move(grab), std::move(events), std::move(job)};
}

asio::awaitable<CommandResult> grab_site(CommandCall c) {
  auto read = read_grab(c);
  if (!read) co_return Err{std::move(read).error()};
  grabber::Context context;
  context.client = read->manager->client();
  context.events = read->events.get();  // kept alive by `read` for the whole grab
  context.files = &read->manager->blocking_pool();  // pages and assets up to 16 MiB each
  auto report = co_await grabber::run(std::move(context), *read->grab, std::move(read->job), &main::check_dir);
  if (!report) co_return Err{std::move(report).error()};
  co_return grabber::report_json(report.value());
}

}  // namespace

void add_grab_commands(shell::CommandTable& table) { table.add_task("grab_site", grab_site); }

}  // namespace ondrix::commands
