// The update dialog's two page commands, `check_update` and `install_update`, as task
// commands over the update::Host the start-up registers.
#pragma once

#include "shell/commands.hpp"

namespace ondrix::update {

// The page commands in the table, as task commands over the registered Host.
void add_update_commands(shell::CommandTable& table);

}  // namespace ondrix::update
