// A Host whose clock, notifications, downloads and exit are recorded in one timeline,
// and an Updater scripted by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <future>

#include "apps/desktop/commands/update_commands.hpp"
#include "apps/desktop/update/update.hpp"
#include "shell/commands.hpp"

namespace ondrix::testing {

// Entries stand in the order in which the adding calls took the lock, so one list shows how the
// steps of the updater and the host interleave. The mutex lets other threads add while the test
// reads.
class Timeline {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller can walk it while entries are still being
  // added.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Each step writes its entry before its scripted result is used, so a step that fails still shows
// in the timeline. The timeline is held by reference and must outlive the updater.
class FakeUpdater : public update::Updater {
 public:
  explicit FakeUpdater(Timeline& timeline) : timeline_(timeline) {}

  // Has no default: a test sets it before check() runs, since calling an empty std::function
  // throws.
  std::function<Result<std::optional<update::Release>, std::string>()> on_check;
  Result<std::string, std::string> download_result = std::string("installer bytes");
  Result<void, std::string> verify_result;
  Result<void, std::string> launch_result;

  asio::awaitable<Result<std::optional<update::Release>, std::string>> check() override {
    // An awaitable's body starts only when it is awaited, so the entry marks that moment and not
    // the call.
    timeline_.add("check");
    co_return on_check();
  }
  asio::awaitable<Result<std::string, std::string>> download(const update::Release& release,
                                                             update::ProgressFn) override {
    timeline_.add("download " + release.version);
    co_return download_result;
  }
  Result<update::Verified, std::string> verify(const update::Release& release, std::string bytes) override {
    // Logged before the bytes are moved into the Verified. With the default download, release
    // 0.4.0 leaves "verify installer bytes" and then "launch 0.4.0 installer bytes".
    timeline_.add("verify " + bytes);
    if (!verify_result) return Err{verify_result.error()};
    return update::Verified{release.version, std::move(bytes)};
  }
  Result<void, std::string> launch(const update::Verified& installer) override {
    timeline_.add("launch " + installer.version + " " + installer.bytes);
    return launch_result;
  }

 private:
  Timeline& timeline_;
};

class FakeHost : public update::Host {
 public:
  Timeline timeline;
  update::Pending pending_state;
  std::shared_ptr<update::Updater> the_updater;
  std::optional<std::string> build_error;
  // Atomic, so a test can switch it while the task under test reads it on another thread.
  std::atomic<bool> auto_update{true};
  std::function<bool()> busy = [] { return false; };
  // Called with each sleep before it "passes"; may change the scene or end the task.
  std::function<void(std::chrono::seconds)> on_sleep = [](std::chrono::seconds) {};
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  std::mutex events_mutex;

  update::Pending& pending() override { return pending_state; }
  Result<std::shared_ptr<update::Updater>, std::string> updater() override {
    // A set build_error wins over the_updater, even when both are given.
    if (build_error) return Err{*build_error};
    return the_updater;
  }
  asio::awaitable<void> sleep(std::chrono::seconds d) override {
    timeline.add("sleep " + std::to_string(d.count()));
    // Runs after the entry is written and before the coroutine ends; what it throws comes out at
    // the awaiting code, which is how stop_task ends a loop. No real time passes.
    on_sleep(d);
    co_return;
  }
  void emit(const std::string& event, const std::string& payload) override {
    {
      // Freed before the timeline takes its own lock, so the two locks are never held together.
      // The payload is kept only in events; the timeline gets the name.
      std::lock_guard lock(events_mutex);
      events.emplace_back(event, payload);
    }
    timeline.add("emit " + event);
  }
  void notify(const std::string& title, const std::string& body) override {
    timeline.add("notify " + title + " | " + body);
  }
  bool auto_update_enabled() override { return auto_update.load(); }
  bool downloads_busy() override { return busy(); }
  asio::awaitable<void> shutdown_downloads() override {
    timeline.add("shutdown_downloads");
    co_return;
  }
  void report(const std::string& line) override { timeline.add("stderr " + line); }
  // Only records the code and returns, so the caller's code goes on after it, unlike after a real
  // exit.
  void exit_program(int code) override { timeline.add("exit " + std::to_string(code)); }

  // Ends auto_update at its next sleep of `d` (as the process's end would).
  static void stop_task() { throw std::system_error(asio::error::operation_aborted); }
};

// Calls a command of the update table as the page would, with `host` registered; the
// future holds its answer.
class UpdateCommands {
 public:
  UpdateCommands(asio::any_io_executor executor, std::shared_ptr<update::Host> host) {
    update::add_update_commands(table_);
    registry_->manage(std::make_shared<shell::CommandRuntime>(shell::CommandRuntime{std::move(executor)}));
    registry_->manage(std::move(host));
  }
  std::future<shell::Reply> call(const std::string& name) {
    // Shared with the reply callback, which may outlive this call. The once_flag drops a second
    // reply, because setting a promise twice throws.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto answered = std::make_shared<std::once_flag>();
    std::future<shell::Reply> future = promise->get_future();
    shell::Invocation call(name, json::Value::object(), "main", registry_, [promise, answered](shell::Reply r) {
      std::call_once(*answered, [&] { promise->set_value(std::move(r)); });
    });
    // A name the table does not know is answered here, so the future does not stay empty until
    // run() gives up.
    if (!table_.dispatch(call)) call.reject("not in the table");
    return future;
  }
  shell::Reply run(const std::string& name) {
    auto answer = call(name);
    // Blocks the calling thread, so a command that needs the executor can answer only if another
    // thread runs it. The limit turns a lost answer into an error instead of a hang.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error(name + " did not answer");
    return answer.get();
  }

 private:
  shell::CommandTable table_;
  std::shared_ptr<shell::Registry> registry_ = std::make_shared<shell::Registry>();
};

}  // namespace ondrix::testing
