// The window shell's side of the command layer: events to the pages and the clipboard
// and folder dialog, all through the shell's main thread.
#pragma once

#include <memory>

#include "apps/desktop/commands/services.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/main/window_handle.hpp"

namespace ondrix::main {

// Events posted to the shell's main thread, each delivered there to the pages of every
// window or of one; a window missing by then loses it.
class ShellWindowEvents : public events::WindowEvents {
 public:
  explicit ShellWindowEvents(std::shared_ptr<WindowHandle> window) : window_(std::move(window)) {}
  void to_all(const std::string& event, const std::string& payload) override;
  void to_window(const std::string& label, const std::string& event, const std::string& payload) override;

 private:
  std::shared_ptr<WindowHandle> window_;
};

// GtkClipboard text and GtkFileChooserNative, on the main thread.
class ShellWindowServices : public commands::WindowServices {
 public:
  explicit ShellWindowServices(std::shared_ptr<WindowHandle> window) : window_(std::move(window)) {}
  Result<void, std::string> copy_text(const std::string& text) override;
  void pick_folder(const std::string& owner, const std::string& title, std::optional<std::string> start,
                   std::function<void(std::optional<std::string>)> done) override;

 private:
  std::shared_ptr<WindowHandle> window_;
};

}  // namespace ondrix::main
