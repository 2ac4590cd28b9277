// The program's side of the command bridge: the handler the window shell calls for every
// command of a page, and the progress window of a download.
//
// Threads: invoke_handler() and open_progress_window() run on the main thread (the shell's
// loop); task commands answer from the runtime.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"

namespace ondrix::main {

// The program's own commands by name.
const shell::CommandTable& program_commands();

// Dispatches one page call through program_commands(); false for a name it does not know.
bool invoke_handler(shell::Invocation& call);

// The label of a download's progress window: "progress-<id>".
std::string progress_window_label(std::uint64_t id);

// Opens the progress window of download `id` (label "progress-<id>", page
// "index.html?progress=<id>", 560 x 640, at least 460 x 360), or shows, restores and
// focuses it when it is already open, without reloading its page. The shell's error when
// the window cannot be made or found.
Result<void, std::string> open_progress_window(shell::App& app, std::uint64_t id);

}  // namespace ondrix::main
