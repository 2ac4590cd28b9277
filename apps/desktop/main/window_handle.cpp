#include "apps/desktop/main/window_handle.hpp"

#include "shell/shell.hpp"

namespace ondrix::main {

void WindowHandle::post(std::function<void(shell::App&)> task) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return;
  shell::App* app = app_;
  // The shell runs posted work on its own loop; detach() happens on that thread before the
  // shell is destroyed, so the pointer is checked again there.
  app->post([self = shared_from_this(), task = std::move(task)] {
    shell::App* current = nullptr;
    {
      std::lock_guard inner(self->mutex_);
      current = self->app_;
    }
    if (current != nullptr) task(*current);
  });
}

void WindowHandle::detach() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

bool WindowHandle::call_now(const std::function<void(shell::App&)>& task) {
  shell::App* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    app = app_;
  }
  if (app == nullptr) return false;
  task(*app);
  return true;
}

}  // namespace ondrix::main
