// The window shell on GTK 3 + WebKitGTK: windows found by label, each showing a page
// served from the embedded front end over "ondrix://localhost/", the command bridge
// from the pages to the core, and events from the core to the pages.
//
// Threads: create(), run() and every window operation belong to the thread that called
// create() (the main thread). post() may be called from any thread and runs its callable
// on the main thread. An Invocation may be answered from any thread, once (see
// invocation.hpp); its reply crosses the bridge as the envelope's JSON text, which the
// page parses, so records keep their key order. The shared state (registry()) may be
// read and written from any thread. A name the program does not know is refused with
// "Command <name> not found".
// Security: only the private scheme is served and navigated; a page of any other origin
// gets no command at all, and every call passes the page-permission access test first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/invocation.hpp"
#include "shell/registry.hpp"

namespace ondrix::shell {

// The private scheme's one origin: the only pages served, navigated and given commands.
inline constexpr std::string_view kLocalOrigin = "ondrix://localhost/";

// One file served over the private scheme.
struct Resource {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // a page's header, when set
};

// Serves a request path of the private scheme (no query); the error fails that load.
using ResourceResolver = std::function<Result<Resource, std::string>(std::string_view path)>;
// The access test of one page call: the command, the calling window's label and the
// address of its page; an error text refuses the call with that text.
using AccessCheck =
    std::function<Result<void, std::string>(std::string_view command, std::string_view window,
                                            std::string_view page_url)>;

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

class App {
 public:
  struct Options {
    ResourceResolver resources;  // required
    AccessCheck access;          // none: every call of a local page passes
    std::string version;  // answered to "plugin:app|version"
    // The desktop id: the program name GLib reports and the windows' class, so the X11
    // WM_CLASS and the Wayland app id match the desktop entry. Empty: GLib's own name.
    std::string app_id;
    // The program's own commands; returns false for a name it does not know.
    std::function<bool(Invocation&)> commands;
    // A window asks to close; return true to keep it open.
    std::function<bool(const std::string& label)> close_requested;
    // A window's page starts following an event ("plugin:event|listen"): from then on an
    // event of that name reaches it. On the main thread.
    std::function<void(const std::string& label, const std::string& event)> page_listens;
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

  // Shared state looked up by its type (see registry.hpp); every Invocation of this App
  // carries the same registry.
  const std::shared_ptr<Registry>& registry() const { return registry_; }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    registry_->manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return registry_->template state<T>();
  }

  // Sends an event whose payload is already JSON text (kept byte for byte, so a
  // record's key order survives).
  void emit_text(const std::string& event, const std::string& payload);
  bool emit_text_to(const std::string& label, const std::string& event, const std::string& payload);

  // Puts text on the clipboard; the error is the clipboard's own text.
  Result<void, std::string> set_clipboard_text(const std::string& text);
  // The clipboard's text now, if it holds text (checks).
  std::optional<std::string> clipboard_text();
  // Shows the folder dialog (select folder, local files only, transient for window
  // `owner` when it exists, starting in `start` when given) and calls `done` once on the
  // main thread with the chosen folder's path, or nothing when it was cancelled.
  void pick_folder(const std::string& owner, const std::string& title, const std::optional<std::string>& start,
                   std::function<void(std::optional<std::string>)> done);

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrix::shell
