// The window shell on GTK 3 + WebKitGTK: windows found by label, each showing a page
// served from the embedded front end over "ondrix://localhost/", the command bridge
// from the pages to the core, and events from the core to the pages.
//
// Threads: create(), run() and every window operation belong to the thread that called
// create() (the main thread). post() may be called from any thread and runs its callable
// on the main thread. An Invocation may be answered from any thread, once; an
// Invocation dropped unanswered answers "no reply". The typed shared state (manage(),
// state()) may be read and written from any thread.
// Security: only the private scheme is served and navigated; a page of any other origin
// gets no command at all, and every call passes the page-permission access test first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "apps/desktop/assets.hpp"
#include "apps/desktop/permissions.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::shell {

struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // path and query under the private scheme's root
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width, min_height;
  bool visible = true;
};

class App;

// One command call of a page: its name, named arguments, calling window and the App
// that window belongs to.
class Invocation {
 public:
  struct State;
  explicit Invocation(std::shared_ptr<State> state);
  ~Invocation();
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;

  const std::string& command() const;
  const json::Value& args() const;
  const std::string& window() const;
  App& app() const;
  void resolve(json::Value value);
  void reject(std::string error);

 private:
  std::shared_ptr<State> state_;
};

class App {
 public:
  struct Options {
    const main::EmbeddedAssets* assets = nullptr;
    main::PagePermissions permissions;
    std::string content_security_policy;
    std::string version;  // answered to "plugin:app|version"
    // The program's own commands; returns false for a name it does not know.
    std::function<bool(Invocation&)> commands;
    // A window asks to close; return true to keep it open.
    std::function<bool(const std::string& label)> close_requested;
  };

  // Fails when there is no display ("cannot open the display").
  static Result<std::unique_ptr<App>, std::string> create(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Result<void, std::string> create_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  bool show(const std::string& label);  // shows, restores and focuses
  bool hide(const std::string& label);
  bool close(const std::string& label);
  bool set_title(const std::string& label, const std::string& title);
  bool set_size(const std::string& label, int width, int height);
  // The current inner size of a window, for checks.
  std::optional<std::pair<int, int>> size(const std::string& label) const;
  bool is_visible(const std::string& label) const;
  // True once the window's page has finished loading.
  bool is_loaded(const std::string& label) const;
  // The address of the page a window shows.
  std::optional<std::string> page_url(const std::string& label) const;
  // The current title of a window, for checks.
  std::optional<std::string> title(const std::string& label) const;

  // Sends an event to the pages of every window, or of one.
  void emit(const std::string& event, const json::Value& payload);
  bool emit_to(const std::string& label, const std::string& event, const json::Value& payload);

  void post(std::function<void()> task);
  // Runs the event loop until exit(); returns the exit code.
  int run();
  void exit(int code);
  // Runs the loop until `done` holds or the timeout passes (tests and start-up steps).
  bool run_until(const std::function<bool()>& done, int timeout_ms);
  // Runs a script in a window's page (async functions awaited); the JSON of its result.
  Result<json::Value, std::string> evaluate(const std::string& label, const std::string& async_body,
                                           int timeout_ms = 10000);

  // Shared state looked up by its type: one object per type, a later manage() of the
  // same type replaces the earlier one.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::unique_lock lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // The object managed for T; nullptr when there is none.
  template <class T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrix::shell
