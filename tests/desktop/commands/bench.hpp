// A command bench: the command layer's table over a real Manager, SettingsStore and
// Emitter in a sandbox, with recorded window events and faked window services; commands
// are called by name with JSON arguments through plain Invocations (no display).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/browser/add_items.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/services.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "apps/desktop/browser/clipboard_state.hpp"
#include "apps/desktop/grabber/running_grab.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "shell/commands.hpp"
#include "shell/invocation.hpp"
#include "tests/desktop/manager/manager_config.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::testing {

// One event as a window would have received it, with the payload kept as the JSON text that was
// sent.
struct SentEvent {
  std::string target;  // "*" for every window, else the window's label
  std::string name;
  std::string payload;
};

// Turns both ways of sending into one kind of record, so a test can tell a broadcast from a
// single-window event by the target alone.
class RecordingWindows : public events::WindowEvents, public Recorded<SentEvent> {
 public:
  void to_all(const std::string& event, const std::string& payload) override { add({"*", event, payload}); }
  void to_window(const std::string& label, const std::string& event, const std::string& payload) override {
    add({label, event, payload});
  }
};

// Records what the commands ask of the windows; the folder dialog is answered by the test.
class FakeServices : public commands::WindowServices {
 public:
  // One request for a folder dialog. `done` is the callback that ends the pending command, and it
  // is null once the dialog has been answered.
  struct Dialog {
    std::string owner, title;
    std::optional<std::string> start;
    std::function<void(std::optional<std::string>)> done;
  };
  // With `clipboard_error` set, the command gets that error and nothing is added to `copied`.
  Result<void, std::string> copy_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (clipboard_error) return Err{*clipboard_error};
    copied.push_back(text);
    return {};
  }
  // Only stores the request and returns, so the command stays pending until the test calls
  // answer(). Requests can come from another thread, so a test waits on dialog_count() before it
  // reads or answers one.
  void pick_folder(const std::string& owner, const std::string& title, std::optional<std::string> start,
                   std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard lock(mutex_);
    dialogs.push_back(Dialog{owner, title, std::move(start), std::move(done)});
  }
  std::size_t dialog_count() {
    std::lock_guard lock(mutex_);
    return dialogs.size();
  }
  // Gives back a copy taken under the lock, so the caller can go on reading it while a new request
  // grows the vector. An index that is not there yet throws std::out_of_range.
  Dialog dialog(std::size_t i) {
    std::lock_guard lock(mutex_);
    return dialogs.at(i);
  }
  void answer(std::size_t i, std::optional<std::string> chosen) {
    std::function<void(std::optional<std::string>)> f;
    {
      std::lock_guard lock(mutex_);
      // Takes the callback out and leaves null behind, so a dialog can be answered once; a second
      // answer would call an empty std::function, which throws std::bad_function_call.
      f = std::exchange(dialogs.at(i).done, nullptr);
    }
    // Runs outside the lock: the callback continues the command, and a call from there back into
    // these services would otherwise block on a mutex this thread already holds.
    f(std::move(chosen));
  }

  // Guards the three members below. They are public, so a test that touches them directly while a
  // command may be running has to take the lock itself.
  std::mutex mutex_;
  std::vector<std::string> copied;
  std::optional<std::string> clipboard_error;
  std::vector<Dialog> dialogs;
};

// The constructor prepares only the sandbox folders and the command table. start() then builds the
// store and the manager and hands the shared state to the registry that each call receives.
// `options` and `blocking` are copied at that point, so they too must be set before start(), and a
// command that needs the manager or the settings can only be called after it.
class CommandBench : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  // The file mask and the language belong to the whole process, so both are set for each test;
  // otherwise file modes and message texts would depend on the machine or on the test that ran
  // before.
  CommandBench() {
    ::umask(022);
    i18n::set_language("en");
    downloads = box.make_dir("Downloads");
    box.make_dir("roaming");
    commands::add_core_commands(table);
  }

  // Builds the shared state; a test changes `initial` or `items` first when it needs to.
  void start(std::vector<manager::Item> items = {}) {
    store = std::make_shared<settings::SettingsStore>(box / "roaming/settings.json", settings::Settings::normalize(initial));
    manager::Config c;
    c.downloads_path = box / "roaming/downloads.json";
    c.incomplete_dir = box / "local/incomplete";
    c.default_dir = downloads;
    c.tools_dir = box / "local/tools";
    c.limiter = std::make_shared<limiter::Limiter>(0);
    c.items = std::move(items);
    c.http_client = std::make_shared<httpclient::Client>(rt.executor(), httpclient::Options{});
    c.settings = store->get();
    c.sink = emitter;
    c.executor = rt.executor();
    c.blocking = blocking;
    // Neither path is created by the bench, so a scanner installed on the machine is not found
    // through these two options.
    c.scan_options.search_path = (box / "no-bin").native();
    c.scan_options.clamd_config = box / "no-clamd.conf";
    // Looks the member up at the time of the call, so a test may set `on_side_file_renamed` even
    // after start(). It captures this bench, which must therefore outlive the manager's work.
    c.on_side_file_renamed = [this](const std::filesystem::path& p) {
      if (on_side_file_renamed) on_side_file_renamed(p);
    };
    c.scan_options.watch_cycles = 2;
    c.scan_options.watch_period = std::chrono::milliseconds(10);
    manager = manager::Manager::create(std::move(c));
    registry->manage(store);
    registry->manage(manager);
    registry->manage(std::make_shared<main::ClipboardWatch>());
    registry->manage(std::make_shared<main::Grab>());
    registry->manage(emitter);
    // Cast to the interface first, so that the registry is given a WindowServices pointer and not
    // one to the fake.
    registry->manage(std::static_pointer_cast<commands::WindowServices>(services));
    registry->manage(std::make_shared<shell::CommandRuntime>(shell::CommandRuntime{rt.io().get_executor()}));
    registry->manage(std::make_shared<commands::CommandOptions>(options));
  }

  // Stops the manager while the runtime and the sandbox still exist. A test that never called
  // start() has no manager to stop.
  void TearDown() override {
    if (!manager) return;
    manager::stop_and_close(*manager);
  }

  // The browser's batch add into this bench's manager and settings.
  ipc::AddTarget add_target() const {
    ipc::AddTarget target;
    target.manager = manager;
    target.settings = store;
    target.default_dir = downloads;
    return target;
  }

  // Has three states: `found` false when no command has that name, `found` without a reply when
  // the call timed out, and a reply that holds a value or an error. value() and error() give a
  // placeholder text when the other one applies, so a comparison fails with something readable.
  struct Outcome {
    bool found = false;
    std::optional<shell::Reply> reply;
    bool ok() const { return reply && reply->ok(); }
    json::Value value() const { return reply && reply->ok() ? reply->value() : json::Value("<no value>"); }
    std::string error() const { return reply && !reply->ok() ? reply->error() : std::string("<no error>"); }
    // The reply as it crosses the bridge.
    std::string text() const { return reply ? json::dump_compact(reply->ok() ? reply->value() : json::Value(reply->error())) : ""; }
  };

  // Starts a call and returns at once; `wait()` on the result gives the outcome.
  std::shared_future<Outcome> begin(const std::string& name, json::Value args = json::Value::object(),
                                    const std::string& window = "main") {
    // Shared with the reply callback, so a reply that comes after call() has given up still has a
    // promise to land in.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::shared_future<Outcome> future = promise->get_future().share();
    shell::Invocation call(name, std::move(args), window, registry, [promise](shell::Reply r) {
      Outcome o;
      o.found = true;
      o.reply = std::move(r);
      // A promise takes one value, so a command that replied twice would throw here.
      promise->set_value(std::move(o));
    });
    if (!table.dispatch(call)) {
      // Not handled: the shell answers such a call with its not-found text.
      Outcome o;
      o.found = false;
      // A deferred future reports `deferred` from wait_for() at once, not `timeout`, so call()
      // goes straight on to get() and sees `found` false.
      return std::async(std::launch::deferred, [o] { return o; }).share();
    }
    return future;
  }

  Outcome call(const std::string& name, json::Value args = json::Value::object(), const std::string& window = "main",
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto f = begin(name, std::move(args), window);
    if (f.wait_for(limit) == std::future_status::timeout) {
      ADD_FAILURE() << name << " did not answer in time";
      // The command was found but gave no reply, so ok() is false and both value() and error()
      // give their placeholders. The command itself is not cancelled.
      return Outcome{true, std::nullopt};
    }
    return f.get();
  }

  // The downloads.json and settings.json bytes (empty when missing).
  std::string file_bytes(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return "";
    return read_whole_file(p);
  }

  // Members are destroyed in reverse order, so the runtime and the sandbox declared first outlive
  // the registry, the store and the manager that use them.
  runtime::Runtime rt{4, 4};
  Sandbox box{"ondrix-cmd"};
  std::filesystem::path downloads;
  // Scanning and marking are off unless a test turns them on here before start().
  settings::Settings initial = [] {
    settings::Settings s;
    s.antivirus.scan = false;
    s.antivirus.mark_internet = false;
    return s;
  }();
  commands::CommandOptions options = commands::CommandOptions::defaults();
  shell::CommandTable table;
  std::shared_ptr<shell::Registry> registry = std::make_shared<shell::Registry>();
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  // Built from `windows`, which must stay declared above it.
  std::shared_ptr<events::Emitter> emitter = std::make_shared<events::Emitter>(windows);
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<manager::Manager> manager;
  std::function<void(const std::filesystem::path&)> on_side_file_renamed;
  asio::thread_pool* blocking = nullptr;  // the manager's file work; null: the engine's pool
};

}  // namespace ondrix::testing
