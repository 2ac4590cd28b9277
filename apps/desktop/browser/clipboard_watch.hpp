// The clipboard watch: when the user copies one web address whose extension is in the
// capture list, the main window comes forward and the page opens its add dialog for it,
// as for a capture from the browser but without headers.
//
// One task for the program's life, ticking every second (the first tick at once). The
// clipboard is read through `read_text`, which must not block the runtime thread (the
// program asks GTK on the main thread and is answered asynchronously). Turning the
// setting off stops the reads, not the task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/browser/clipboard_state.hpp"
#include "runtime/asio.hpp"

namespace ondrix::clipboard {

// One tick over the text read: nothing when it equals the last text seen (which it
// becomes otherwise, whatever follows), or when, trimmed, it is not one http:// (7 to
// 4,095 bytes) or https:// (8 to 4,095 bytes) address without white space whose
// extension is listed in `capture_extensions`. Else the trimmed address.
std::optional<std::string> examine(main::ClipboardWatch& watch, std::string_view capture_extensions,
                                   const std::string& text);

// The `capture` event's payload for an address: {"capture":{"url":...},"headers":[]}.
std::string capture_payload(const std::string& url);

struct Watch {
  std::shared_ptr<main::ClipboardWatch> state;
  std::shared_ptr<settings::SettingsStore> settings;
  // The clipboard's text, nothing when it holds none or cannot be read.
  std::function<asio::awaitable<std::optional<std::string>>()> read_text;
  std::function<void()> show_main_window;
  std::function<void(const std::string& payload)> emit_capture;  // to window main only
  std::chrono::milliseconds period{1000};
};

// The watch task: what is on the clipboard at the start is never captured.
asio::awaitable<void> run(Watch watch);

}  // namespace ondrix::clipboard
