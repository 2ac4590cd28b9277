#include "apps/desktop/main/shell_windows.hpp"

#include "shell/shell.hpp"

namespace ondrix::main {

void ShellWindowEvents::to_all(const std::string& event, const std::string& payload) {
  window_->post([event, payload](shell::App& app) { app.emit_text(event, payload); });
}

void ShellWindowEvents::to_window(const std::string& label, const std::string& event, const std::string& payload) {
  window_->post([label, event, payload](shell::App& app) { app.emit_text_to(label, event, payload); });
}

Result<void, std::string> ShellWindowServices::copy_text(const std::string& text) {
  Result<void, std::string> outcome = Err{std::string("the clipboard is not available")};
  window_->call_now([&](shell::App& app) { outcome = app.set_clipboard_text(text); });
  return outcome;
}

void ShellWindowServices::pick_folder(const std::string& owner, const std::string& title,
                                      std::optional<std::string> start,
                                      std::function<void(std::optional<std::string>)> done) {
  // `done` is owned by whichever runs: the dialog's answer, or the handle's drop when the
  // shell has gone (which then answers nothing).
  struct Once {
    std::function<void(std::optional<std::string>)> done;
    ~Once() {
      if (done) done(std::nullopt);
    }
  };
  // Built in place: a temporary Once would be copied, and its own end would answer at once.
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  window_->post([owner, title, start = std::move(start), once](shell::App& app) {
    app.pick_folder(owner, title, start, [once](std::optional<std::string> chosen) {
      auto f = std::exchange(once->done, nullptr);
      if (f) f(std::move(chosen));
    });
  });
}

}  // namespace ondrix::main
