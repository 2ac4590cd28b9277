// The window services that commands use beyond events: the clipboard and the folder
// dialog. The window shell's side fills them (GTK on the main thread); tests fake them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace ondrix::commands {

class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // Puts text on the system clipboard. Called on the main thread (inline commands run
  // there). The error is the clipboard's own text.
  virtual Result<void, std::string> copy_text(const std::string& text) = 0;
  // Shows the folder dialog owned by window `owner`, titled `title`, starting in
  // `start` when given; from any thread. `done` is called exactly once, from any
  // thread, with the chosen folder or nothing (cancelled, or no dialog could be shown).
  virtual void pick_folder(const std::string& owner, const std::string& title, std::optional<std::string> start,
                           std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace ondrix::commands
