// The clipboard's text as the watch reads it: asked of GTK on the main thread and
// answered through its callback, so the main loop never runs nested and the runtime
// thread never blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/main/window_handle.hpp"
#include "runtime/asio.hpp"

namespace ondrix::main {

// Nothing when the clipboard holds no text, or once the window shell has gone.
asio::awaitable<std::optional<std::string>> read_clipboard_text(std::shared_ptr<WindowHandle> window);

}  // namespace ondrix::main
