/*
 * Runs web-view windows on GTK's main loop: App::create prepares the display and one web context,
 * create_window adds windows to a map keyed by label, and run() turns the loop. Pages load through
 * a private scheme answered by the resources callback. Their script messages arrive at message(),
 * pass the access test, then go to the built-in shell operations or the program's commands, and
 * the answer returns through bridge_reply. Events travel the other way as small scripts. GTK and
 * WebKit belong to the main thread, so work from other threads enters through post().
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/platform.hpp"
#include "shell/languages.hpp"
#include "shell/rendering.hpp"

namespace ondrix::shell {

namespace {

constexpr std::string_view kScheme = "ondrix";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Runs `f` on the main context's thread (at once when already there).
void on_main_thread(std::function<void()> f) {
  // GLib carries a single pointer, so the function is boxed on the heap. The destroy notify frees
  // it, not the callback, so it is also freed if the source is removed before it ran.
  auto* boxed = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Queues `f` for a later turn of the main loop, from any thread.
void queue_on_main_thread(std::function<void()> f) {
  // Unlike on_main_thread, this does not run `f` inside the caller. The source gets default
  // priority, since the usual idle priority would let it wait behind redraws and other events.
  auto* boxed = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Set only when a test harness starts the program to drive its windows over WebDriver;
// the windows' views are then controllable by an automation session.
bool automation_requested() {
  const char* value = std::getenv("ONDRIX_AUTOMATION");
  // Unset, empty and "0" mean off; other text, even "false", turns automation on.
  return value && *value && std::string_view(value) != "0";
}

// The page is drawn light or dark after GTK's dark preference; the desktop's colour
// scheme sets it, when the desktop has one, and it follows the scheme's changes.
void follow_color_scheme() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // The schema and key are looked up first because GSettings ends the process when asked for a
  // schema or key that is not installed.
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  const bool present = schema && g_settings_schema_has_key(schema, "color-scheme");
  if (schema) g_settings_schema_unref(schema);
  if (!present) return;
  static GSettings* interface = g_settings_new("org.gnome.desktop.interface");  // lives with the process
  auto apply = +[](GSettings* settings, const gchar*, gpointer) {
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    GtkSettings* gtk = gtk_settings_get_default();
    // "prefer-dark" sets the preference; other values such as "default" or "prefer-light" clear
    // it.
    if (gtk) g_object_set(gtk, "gtk-application-prefer-dark-theme", g_strcmp0(scheme, "prefer-dark") == 0, nullptr);
    g_free(scheme);
  };
  // Connected before the first read: GSettings reports a key's changes only once the key has been
  // read with a handler in place. apply() below does that read and sets the starting state.
  g_signal_connect(interface, "changed::color-scheme", G_CALLBACK(apply), nullptr);
  apply(interface, "color-scheme", nullptr);
}

// WebKit's own menu offers Reload, which would drop what the page holds (the queued
// captures); only editable fields keep theirs (cut, copy, paste).
gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

}  // namespace

// The reply of one bridge message: the envelope's text as a JavaScript string, on the
// main thread. Holds its own references to the reply and the page's context.
ReplyFunction bridge_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // An instance holds one reference to both objects and gives it back once, so copying is barred;
  // copies of the reply function share one instance through a shared_ptr instead.
  struct Refs {
    Refs(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Refs(const Refs&) = delete;
    Refs& operator=(const Refs&) = delete;
    ~Refs() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto refs = std::make_shared<Refs>(reply, context);
  // Call it once: the first call moves `refs` into the task, leaving this copy empty. The envelope
  // is built on the calling thread, so just its finished text crosses to the main thread.
  return [refs](Reply r) mutable {
    on_main_thread([refs = std::move(refs), text = envelope(r)] {
      JSCValue* v = jsc_value_new_string(refs->context, text.c_str());
      webkit_script_message_reply_return_value(refs->reply, v);
      g_object_unref(v);
    });
  };
}

// ---- App ----

struct Window {
  App::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
};

struct App::Impl {
  App* owner = nullptr;
  Options options;
  WebKitWebContext* context = nullptr;
  bool automation = false;
  // Held by unique_ptr so a Window keeps its address when it moves into the map: signal handlers
  // were connected with that address earlier.
  std::map<std::string, std::unique_ptr<Window>> windows;
  // True only inside run(), so exit() calls gtk_main_quit just when there is a gtk_main to leave.
  bool running = false;
  int exit_code = 0;

  ~Impl() {
    for (auto& [label, w] : windows) {
      // Without this, destroying the widget would call destroyed(), which erases from `windows`
      // while this loop walks it. The Window objects stay until clear(), because the view's
      // handlers still point to them.
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      gtk_widget_destroy(w->window);
    }
    windows.clear();
    if (context) g_object_unref(context);
  }

  Window* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto fail = [&](const std::string& message) {
      // The literal form takes the message as it is, so a "%20" in the address is not read as a
      // format.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    // The scheme serves its own host only.
    if (!starts_with(uri, kLocalOrigin)) return fail("unknown host in " + uri);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // App::create refuses to start without `resources`, so it is called untested. A missing path
    // is looked up as "".
    auto asset = self->options.resources(path ? path : "");
    if (!asset) return fail(asset.error());

    // g_bytes_new copies the asset's data, so the stream can still be read after this function has
    // returned and `asset` is gone.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    if (asset->content_security_policy) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A driver's session controls the "main" window's view; it never gets a new window.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "ondrix-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automation_view), self);
  }

  // Hands the driver the existing view, which create_window made controllable while `automation`
  // was set. Null when there is no "main" window.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* w = self->find("main");
    return w ? w->view : nullptr;
  }

  // Only the private scheme is navigated; no page opens other windows.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // TRUE means the decision has been made here; FALSE leaves it to WebKit's default. Response
    // decisions take that default, so just navigations and new windows are judged.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !starts_with(uri, kLocalOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Every step but the last clears it, so a reload goes true, false, true. WebKit also reports
    // "finished" after a failed load, so this says the load ended, not that it succeeded.
    w->loaded = event == WEBKIT_LOAD_FINISHED;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const auto& hook = w->impl->options.close_requested;
    // TRUE keeps the window open; FALSE lets GTK destroy it, which leads to destroyed(). With no
    // hook the close goes ahead.
    return hook && hook(w->label) ? TRUE : FALSE;
  }

  // Forgets a window once its widget goes, except in ~Impl, which disconnects this handler first.
  // An empty map does not stop the main loop; exit() does.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->impl;
    impl->windows.erase(w->label);  // frees w
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The value is turned into JSON text and parsed again, so the rest handles plain JSON rather
    // than JavaScript objects. A value with no JSON form gives null and fails the parse as "".
    char* text = jsc_value_to_json(value, 0);
    auto parsed = json::parse_strict(text ? text : "");
    g_free(text);
    // The object test comes first because indexing by name needs an object. A missing "cmd" reads
    // as null, which is no string.
    const bool well_formed = parsed && parsed->is_object() && (*parsed)["cmd"].is_string();
    std::string command = well_formed ? (*parsed)["cmd"].get<std::string>() : std::string();
    json::Value args = json::Value::object();
    if (well_formed && parsed->contains("args")) args = (*parsed)["args"];
    // Built even for a malformed message, with an empty command, because the rejection goes
    // through it.
    Invocation call(std::move(command), std::move(args), w->label, w->impl->owner->registry(),
                    bridge_reply(reply, jsc_value_get_context(value)));
    if (!well_formed) {
      call.reject("invalid command message");
      return TRUE;
    }

    // The address comes from the view, not from the message, so it is the one WebKit holds rather
    // than one the page states.
    const char* page = webkit_web_view_get_uri(w->view);
    const std::string page_url = page ? page : "";
    // Without a test of the program's own, a page of any other origin still gets nothing.
    if (w->impl->options.access) {
      // This stands before both the shell operations and the program's commands, so a refused call
      // reaches neither.
      auto access = w->impl->options.access(call.command(), w->label, page_url);
      if (!access) {
        call.reject(access.error());
        return TRUE;
      }
    } else if (!starts_with(page_url, kLocalOrigin)) {
      call.reject("Command " + call.command() + " not allowed by ACL");
      return TRUE;
    }
    if (starts_with(call.command(), "plugin:")) {
      w->impl->shell_operation(*w, call);
      return TRUE;
    }
    // False from `commands` means nobody took the call, so it is answered here instead of leaving
    // the page's promise open.
    if (!w->impl->options.commands || !w->impl->options.commands(call))
      call.reject("Command " + call.command() + " not found");
    return TRUE;
  }

  // The shell operations the pages use; other granted ones are not available here.
  void shell_operation(Window& w, Invocation& call) {
    const std::string& cmd = call.command();
    static const json::Value no_args = json::Value::object();
    // Arguments that are no object count as {}, so the value() lookups below fall back to their
    // defaults.
    const json::Value& args = call.args().is_object() ? call.args() : no_args;
    if (cmd == "plugin:event|listen") {
      const json::Value& event = args.value("event", json::Value(nullptr));
      // Tells the program which event this window now listens for; an event that is no text is
      // passed over. The reply echoes the page's handler, so 7 returns 7 and a missing one returns
      // null.
      if (options.page_listens && event.is_string())
        options.page_listens(w.label, event.get<std::string>());
      call.resolve(args.value("handler", json::Value(nullptr)));
    } else if (cmd == "plugin:event|unlisten") {
      call.resolve(nullptr);
    } else if (cmd == "plugin:app|version") {
      call.resolve(options.version);
    } else if (cmd == "plugin:window|set_title") {
      if (!args.contains("value") || !args["value"].is_string()) return call.reject("set_title needs a text value");
      gtk_window_set_title(GTK_WINDOW(w.window), args["value"].get<std::string>().c_str());
      call.resolve(nullptr);
    } else if (cmd == "plugin:window|set_size") {
      const json::Value& v = args.value("value", json::Value());
      if (!v.is_object() || !v.value("width", json::Value()).is_number() ||
          !v.value("height", json::Value()).is_number())
        return call.reject("set_size needs a width and a height");
      const double width = v["width"].get<double>(), height = v["height"].get<double>();
      // Checked as doubles before the casts: up to 100000 fits an int, and the negated form also
      // turns away NaN. 800.9 by 600 becomes 800 by 600, while a side of 0.5 is refused.
      if (!(width >= 1 && height >= 1 && width <= 100000 && height <= 100000))
        return call.reject("set_size needs a width and a height");
      gtk_window_resize(GTK_WINDOW(w.window), static_cast<int>(width), static_cast<int>(height));
      call.resolve(nullptr);
    } else if (cmd == "plugin:window|close") {
      call.resolve(nullptr);
      // After the reply has left; the label is looked up again in case it went meanwhile.
      queue_on_main_thread([impl = this, label = w.label] {
        if (Window* still = impl->find(label)) gtk_window_close(GTK_WINDOW(still->window));
      });
    } else {
      call.reject(cmd + " is not available");
    }
  }

  void dispatch_event(Window& w, const std::string& event, const json::Value& payload) {
    dispatch_event_text(w, event, json::dump_compact(payload));
  }

  void dispatch_event_text(Window& w, const std::string& event, const std::string& payload) {
    // Event "saved" with payload {"n":1} gives
    // window.__ondrixDispatch&&window.__ondrixDispatch("saved",{"n":1}). The name is quoted as
    // JSON but the payload goes in as it stands, so callers must pass valid JSON. The && makes a
    // page without the function ignore the event instead of throwing.
    const std::string script = "window.__ondrixDispatch&&window.__ondrixDispatch(" +
                               json::dump_compact(json::Value(event)) + "," + payload + ")";
    // No callback is given: the script's result and errors are dropped, and the call does not wait
    // for it to run.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
App::~App() = default;

Result<std::unique_ptr<App>, std::string> App::create(Options options) {
  if (!options.resources) return Err{std::string("no front-end files")};
  // The clipboard watch sees other programs' copies only on X11: in a Wayland session
  // that has XWayland, X11 first; the user's own GDK_BACKEND is left to decide. Once per
  // process: GDK keeps a copy of the list and drops the previous one unfreed.
  static const bool backends_chosen = [] {
    // GDK goes by this list when it opens the display, so it has to be set before gtk_init_check.
    if (!std::getenv("GDK_BACKEND")) gdk_set_allowed_backends("x11,*");
    return true;
  }();
  (void)backends_chosen;
  // The program name is the Wayland app id of every top-level GTK makes.
  if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
  // The checking form returns false without a display, where gtk_init would end the program.
  if (!gtk_init_check(nullptr, nullptr)) return Err{std::string("cannot open the display")};
  // After it, which sets the class from the name with a capital first letter; windows
  // take their X11 class from it when they are realised.
  if (!options.app_id.empty()) gdk_set_program_class(options.app_id.c_str());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Ephemeral: cookies, caches and storage are not written to disk and end with the context.
  impl->context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Secure lets pages of the scheme use features that WebKit keeps for secure contexts;
  // CORS-enabled lets cross-origin requests to it go ahead under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  // The raw pointer stays good after `impl` moves into the App below, since the object itself does
  // not move.
  webkit_web_context_register_uri_scheme(impl->context, std::string(kScheme).c_str(), &Impl::serve_scheme,
                                         impl.get(), nullptr);
  {
    const std::vector<std::string> languages = web_languages(platform::preferred_languages());
    std::vector<const gchar*> list;
    // `list` borrows the texts in `languages` and ends with a null, as WebKit expects; with no
    // languages WebKit keeps its own default.
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    if (!languages.empty()) webkit_web_context_set_preferred_languages(impl->context, list.data());
  }
  follow_color_scheme();
  if (automation_requested()) {
    impl->automation = true;
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(&Impl::automation_started), impl.get());
  }
  // Taken before the move empties `impl`. The owner is set before a window can exist, so message()
  // finds it.
  Impl* raw = impl.get();
  auto app = std::unique_ptr<App>(new App(std::move(impl)));
  raw->owner = app.get();
  return app;
}

Result<void, std::string> App::create_window(const WindowOptions& o) {
  if (o.label.empty()) return Err{std::string("a window needs a label")};
  if (impl_->find(o.label)) return Err{"a window labelled " + o.label + " exists"};
  auto w = std::make_unique<Window>();
  w->impl = impl_.get();
  w->label = o.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page reaches this as window.webkit.messageHandlers.ondrix and gets a promise from
  // postMessage. The name must match the detail of the signal below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ondrix", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ondrix", G_CALLBACK(&Impl::message), w.get());
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                         "user-content-manager", content, "is-controlled-by-automation",
                                         impl_->automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  if (paint_without_compositing()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::load_changed), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(context_menu), nullptr);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
  if (o.min_width || o.min_height) {
    GdkGeometry geometry{};
    // The hint takes both sides, so an absent one becomes 1: a minimum width of 400 alone gives
    // 400 by 1.
    geometry.min_width = o.min_width.value_or(1);
    geometry.min_height = o.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::destroyed), w.get());

  // Leading slashes are dropped, so "/main.html" and "main.html" load the same address.
  std::string url = o.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(w->view, (std::string(kLocalOrigin) + url).c_str());
  // The view is shown even in a hidden window, so App::show later has just the window itself to
  // show.
  gtk_widget_show(GTK_WIDGET(w->view));
  if (o.visible) gtk_widget_show(w->window);
  impl_->windows.emplace(o.label, std::move(w));
  return {};
}

bool App::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

bool App::show(const std::string& label) {
  Window* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_show(w->window);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool App::hide(const std::string& label) {
  Window* w = impl_->find(label);
  if (!w) return false;
  // Hiding keeps the view and its page alive, so show() brings back the same page.
  gtk_widget_hide(w->window);
  return true;
}

bool App::close(const std::string& label) {
  Window* w = impl_->find(label);
  if (!w) return false;
  // Acts like the close button: the request passes delete_event(), where the hook may refuse. True
  // means the window was found, not that it has closed.
  gtk_window_close(GTK_WINDOW(w->window));
  return true;
}

bool App::set_title(const std::string& label, const std::string& title) {
  Window* w = impl_->find(label);
  if (!w) return false;
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return true;
}

bool App::set_size(const std::string& label, int width, int height) {
  Window* w = impl_->find(label);
  if (!w) return false;
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return true;
}

std::optional<std::pair<int, int>> App::size(const std::string& label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::make_pair(width, height);
}

std::optional<std::string> App::title(const std::string& label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  const char* text = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(text ? text : "");
}

bool App::is_visible(const std::string& label) const {
  Window* w = impl_->find(label);
  // A minimised window still counts as visible, since GTK's flag tells shown from hidden.
  return w && gtk_widget_get_visible(w->window);
}

bool App::is_loaded(const std::string& label) const {
  Window* w = impl_->find(label);
  return w && w->loaded;
}

std::optional<std::string> App::page_url(const std::string& label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

void App::emit(const std::string& event, const json::Value& payload) {
  for (auto& [label, w] : impl_->windows) impl_->dispatch_event(*w, event, payload);
}

bool App::emit_to(const std::string& label, const std::string& event, const json::Value& payload) {
  Window* w = impl_->find(label);
  if (!w) return false;
  impl_->dispatch_event(*w, event, payload);
  return true;
}

namespace {

// Event names as the page's listeners accept them.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ASCII ranges rather than isalnum, which depends on the locale: "clip:new/item" passes,
    // "two words" and non-ASCII bytes do not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void App::emit_text(const std::string& event, const std::string& payload) {
  // The payload goes into a script: only a valid JSON text may.
  if (!valid_event_name(event) || !json::Value::accept(payload)) return;
  for (auto& [label, w] : impl_->windows) impl_->dispatch_event_text(*w, event, payload);
}

bool App::emit_text_to(const std::string& label, const std::string& event, const std::string& payload) {
  Window* w = impl_->find(label);
  // One false covers an unknown window, a bad name and a payload that is not JSON; emit_text drops
  // the last two silently.
  if (!w || !valid_event_name(event) || !json::Value::accept(payload)) return false;
  impl_->dispatch_event_text(*w, event, payload);
  return true;
}

Result<void, std::string> App::set_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return Err{std::string("the clipboard is not available")};
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

std::optional<std::string> App::clipboard_text() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::nullopt;
  // Turns the main loop until the clipboard's owner answers, so other handlers may run meanwhile
  // and even close windows; a caller should not keep a Window pointer across it. Null means there
  // was no text.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void App::pick_folder(const std::string& owner, const std::string& title, const std::optional<std::string>& start,
                      std::function<void(std::optional<std::string>)> done) {
  // An unknown owner gives a dialog without a parent rather than an error.
  Window* w = impl_->find(owner);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), w ? GTK_WINDOW(w->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  // pick_folder returns before the user has answered, so the callback lives on the heap until
  // "response", which calls it once and then frees it and the dialog. Cancelling calls it with
  // nullopt.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // A choice that is no local path (a remote location) counts as none.
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen = path;
                         g_free(path);
                       }
                     }
                     (*f)(std::move(chosen));
                     delete f;
                     g_object_unref(d);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void App::post(std::function<void()> task) { queue_on_main_thread(std::move(task)); }

int App::run() {
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_code;
}

void App::exit(int code) {
  impl_->exit_code = code;
  if (impl_->running) gtk_main_quit();
}

bool App::run_until(const std::function<bool()>& done, int timeout_ms) {
  // The steady clock ignores changes of the system time. With a timeout of 0 no event is handled
  // and the answer is simply what `done` says now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A ticking source wakes the blocking iteration so the deadline is always seen.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Asked again so that a result from the last turn counts even when the deadline passed during
  // it.
  return done();
}

Result<json::Value, std::string> App::evaluate(const std::string& label, const std::string& async_body,
                                               int timeout_ms) {
  Window* w = impl_->find(label);
  if (!w) return Err{"no window labelled " + label};
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  };
  // Shared with the callback because the script can outlast the wait: after a timeout this
  // function has returned, and the callback still writes into an Outcome of which it holds a
  // share.
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      w->view, async_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Outcome& o = **held;
        if (!value) {
          o.error = error ? error->message : "script failed";
          if (error) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            // undefined has no JSON form, so a script that returns nothing gives null.
            o.json = "null";
          } else {
            char* text = jsc_value_to_json(value, 0);
            o.json = text ? text : "null";
            g_free(text);
          }
          g_object_unref(value);
        }
        o.done = true;
        delete held;
      },
      keep);
  // The wait turns the main loop, so the window can be closed meanwhile; `w` must not be used
  // after this. A timeout ends the wait, not the script.
  if (!run_until([&] { return outcome->done; }, timeout_ms)) return Err{std::string("script timed out")};
  if (!outcome->json) return Err{outcome->error};
  auto parsed = json::parse_strict(*outcome->json);
  if (!parsed) return Err{parsed.error()};
  return std::move(parsed).value();
}

}  // namespace ondrix::shell
