/*
 * Registers the nine core command groups in one table; the two update commands are not among them
 * and need add_update_commands.
 */
#include "apps/desktop/commands/table.hpp"

namespace ondrix::commands {

void add_core_commands(shell::CommandTable& table) {
  add_list_commands(table);
  add_system_commands(table);
  add_settings_commands(table);
  add_removal_commands(table);
  add_folder_commands(table);
  add_media_commands(table);
  add_extension_commands(table);
  add_grab_commands(table);
  add_basket_commands(table);
}

}  // namespace ondrix::commands
