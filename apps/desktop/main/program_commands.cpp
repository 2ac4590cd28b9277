/*
 * Collects the page commands in one table and opens the progress window of a download. The table
 * is filled on first use and only read afterwards. Windows are found by a label derived from the
 * download id, so that id alone decides between creating one and bringing one forward.
 */
#include "apps/desktop/main/program_commands.hpp"

#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/main/progress.hpp"
#include "apps/desktop/commands/update_commands.hpp"

namespace ondrix::main {

const shell::CommandTable& program_commands() {
  static const shell::CommandTable table = [] {
    shell::CommandTable t;
    commands::add_core_commands(t);
    update::add_update_commands(t);
    add_progress_commands(t);
    return t;
  }();
  return table;
}

bool invoke_handler(shell::Invocation& call) { return program_commands().dispatch(call); }

std::string progress_window_label(std::uint64_t id) { return "progress-" + std::to_string(id); }

Result<void, std::string> open_progress_window(shell::App& app, std::uint64_t id) {
  const std::string label = progress_window_label(id);
  // Id 7 gives "progress-7", so a second request for it finds that window and doesn't create
  // another.
  if (app.has_window(label)) {
    if (!app.show(label)) return Err{"no window labelled " + label};
    return {};
  }
  shell::WindowOptions options;
  options.label = label;
  options.url = "index.html?progress=" + std::to_string(id);
  options.title = "Ondrix";
  options.width = 560;
  options.height = 640;
  options.min_width = 460;
  options.min_height = 360;
  return app.create_window(options);
}

}  // namespace ondrix::main
