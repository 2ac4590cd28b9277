#include "apps/desktop/main/clipboard_gtk.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace ondrix::main {

namespace {

// The waiting task's side: woken on its own executor once the answer is in.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::optional<std::string> text;
};

// Answers exactly once: with the clipboard's text, or with nothing when dropped unanswered
// (the shell went away before the request ran).
struct Answer {
  explicit Answer(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  ~Answer() { give(std::nullopt); }
  void give(std::optional<std::string> text) {
    auto p = std::exchange(pending, nullptr);
    if (!p) return;
    asio::post(p->executor, [p, text = std::move(text)]() mutable {
      p->text = std::move(text);
      p->wake.cancel();
    });
  }
  std::shared_ptr<Pending> pending;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
  (*answer)->give(text ? std::optional<std::string>(text) : std::nullopt);
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_clipboard_text(std::shared_ptr<WindowHandle> window) {
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  auto answer = std::make_shared<Answer>(pending);
  window->post([answer](shell::App&) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;  // answered with nothing when `answer` goes
    gtk_clipboard_request_text(clipboard, on_text, new std::shared_ptr<Answer>(answer));
  });
  answer.reset();
  asio::error_code ignored;
  co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return std::move(pending->text);
}

}  // namespace ondrix::main
