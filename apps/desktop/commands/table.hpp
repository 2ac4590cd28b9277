// The command layer's table: every command of the page with its argument kinds, run
// inline on the calling thread or as a task on the runtime (see shell/commands.hpp).
//
// Shared state the commands look up by type (the start-up registers it before any
// window can call): manager::Manager, settings::SettingsStore, events::Emitter,
// main::ClipboardWatch, main::Grab, commands::WindowServices, shell::CommandRuntime and,
// optionally, commands::CommandOptions and settings::TrayMenu / settings::Autostart.
#pragma once

#include "shell/commands.hpp"

namespace ondrix::commands {

// Download-list commands: add, add_playlist, list, queue_running, pause, resume,
// enqueue, start_queue, stop_queue, pause_all.
void add_list_commands(shell::CommandTable& table);
// Shell, file and system commands: open_file, open_folder, open_dir, base_dir,
// copy_text, ytdlp_installed, get_settings, cancel_shutdown, grab_cancel.
void add_system_commands(shell::CommandTable& table);
// set_settings, test_proxy.
void add_settings_commands(shell::CommandTable& table);
// remove, rename.
void add_removal_commands(shell::CommandTable& table);
// pick_folder, create_category_folders, shutdown_pc.
void add_folder_commands(shell::CommandTable& table);
// inspect_media, extract_page, extract_playlist, simplify_name.
void add_media_commands(shell::CommandTable& table);
// extension_info, install_extension.
void add_extension_commands(shell::CommandTable& table);

// grab_site.
void add_grab_commands(shell::CommandTable& table);
// basket (needs basket::Basket in the shared state).
void add_basket_commands(shell::CommandTable& table);

// Every group above.
void add_core_commands(shell::CommandTable& table);

}  // namespace ondrix::commands
