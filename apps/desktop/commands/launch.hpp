// Starting the desktop's programs for the commands: argument vectors, never a shell;
// programs found on PATH; no descriptor of ours inherited (see runtime/process.hpp).
//
// Errors are the operating system's texts, untranslated.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "runtime/asio.hpp"
#include "runtime/process.hpp"

namespace ondrix::commands {

// Starts `argv` and does not wait for it; a task on `ex` reaps it when it ends.
Result<void, std::string> launch(asio::any_io_executor ex, std::vector<std::string> argv);

// Runs `argv` to its end, at most `limit` (then its group is killed); its standard error
// is kept. The error: the system's text when it could not be started, or the time limit.
asio::awaitable<Result<runtime::ProcessOutput, std::string>> run_bounded(std::vector<std::string> argv,
                                                                        std::chrono::milliseconds limit);

// The same for a caller that may block (inline commands on the main thread): the run goes
// on `ex`, the caller waits for it. Never call it from a thread of `ex`.
Result<runtime::ProcessOutput, std::string> run_bounded_blocking(asio::any_io_executor ex,
                                                                 std::vector<std::string> argv,
                                                                 std::chrono::milliseconds limit);

// Asks the session's file manager to show `file` selected (FileManager1.ShowItems with the
// file's URI on the session bus); false when no file manager answers.
bool show_in_file_manager(const std::filesystem::path& file);

}  // namespace ondrix::commands
