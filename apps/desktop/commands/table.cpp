#include "apps/desktop/commands/table.hpp"

namespace ondrix::commands {

void add_core_commands(shell::CommandTable& table) {
  add_list_commands(table);
}

}  // namespace ondrix::commands
