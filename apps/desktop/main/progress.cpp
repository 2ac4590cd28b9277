/*
 * Lets a coroutine ask the main thread for a progress window and sleep until the outcome is in.
 * The posted request carries a Reply, which shares an Answer with the coroutine; sending it posts
 * the result to the coroutine's executor and cancels the timer it sleeps on. The page command and
 * the task both take this path.
 */
#include "apps/desktop/main/progress.hpp"

#include <optional>

#include "apps/desktop/main/program_commands.hpp"
#include "apps/desktop/commands/args.hpp"
#include "shell/shell.hpp"

namespace ondrix::main {

namespace {

// The shell's answer, handed back to the waiting coroutine's executor. Dropped unrun
// (the loop ended first), it answers on its own.
struct Answer {
  // The timer is a signal, not a timeout: set to the latest time point, it ends through cancel().
  explicit Answer(asio::any_io_executor ex) : executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::optional<Result<void, std::string>> result;
};

struct Reply {
  std::shared_ptr<Answer> answer;
  bool sent = false;
  void send(Result<void, std::string> r) {
    sent = true;
    // The result is stored before the cancel, so the woken coroutine finds it.
    asio::post(answer->executor, [a = answer, r = std::move(r)]() mutable {
      a->result = std::move(r);
      a->wake.cancel();
    });
  }
  explicit Reply(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
  // The source is marked as sent, so its destructor doesn't answer a second time.
  Reply(Reply&& other) noexcept : answer(std::move(other.answer)), sent(std::exchange(other.sent, true)) {}
  ~Reply() {
    if (!sent && answer) send(Err{std::string("the window shell is gone")});
  }
};

}  // namespace

asio::awaitable<Result<void, std::string>> open_progress_window_async(std::shared_ptr<WindowHandle> window,
                                                                      std::uint64_t id) {
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor);
  {
    // This scope drops the coroutine's own reference before the wait. The posted closure then
    // holds the Reply, and discarding it unrun triggers the destructor's answer; a reference kept
    // here would leave the coroutine waiting.
    auto reply = std::make_shared<Reply>(answer);
    window->post([reply, id](shell::App& app) { reply->send(open_progress_window(app, id)); });
  }
  // A cancelled wait reports an error, which is the normal wake-up here; the loop goes by the
  // result instead, and skips the wait if that is already there.
  asio::error_code ignored;
  while (!answer->result) co_await answer->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return std::move(*answer->result);
}

asio::awaitable<void> open_progress_window_task(std::shared_ptr<WindowHandle> window, std::uint64_t id) {
  (void)co_await open_progress_window_async(std::move(window), id);
}

void add_progress_commands(shell::CommandTable& table) {
  table.add_task("open_progress", [](shell::CommandCall c) -> asio::awaitable<shell::CommandResult> {
    auto id = commands::Args(c).id("id");
    if (!id) co_return Err{std::move(id).error()};
    auto window = c.state ? c.state->state<WindowHandle>() : nullptr;
    if (!window) co_return Err{std::string("the window shell is gone")};
    auto opened = co_await open_progress_window_async(window, *id);
    if (!opened) co_return Err{std::move(opened).error()};
    co_return json::Value(nullptr);
  });
}

}  // namespace ondrix::main
