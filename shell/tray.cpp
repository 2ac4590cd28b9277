#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>

// The indicator's own fallback for a desktop with an XEmbed tray but no StatusNotifier
// host makes a GtkStatusIcon and then names it, which hides, unrealizes and shows again
// the plug it has just mapped: GDK then thaws the updates of a window it never froze, a
// critical at every start. This subclass makes the icon without that step (its window
// keeps the program's own class) and otherwise does what the library's fallback does.
struct OndrixIndicator {
  AppIndicator parent;
};
struct OndrixIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(OndrixIndicator, ondrix_indicator, APP_INDICATOR_TYPE)

namespace ondrix::shell {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the fallback's whole point

    // The icon of the indicator's status; hidden while it is passive.
    void
    follow_status(AppIndicator* indicator, GtkStatusIcon* icon) {
  const AppIndicatorStatus status = app_indicator_get_status(indicator);
  const char* name = status == APP_INDICATOR_STATUS_ATTENTION
                         ? app_indicator_get_attention_icon(indicator)
                         : app_indicator_get_icon(indicator);
  if (name && *name) gtk_status_icon_set_from_icon_name(icon, name);
  gtk_status_icon_set_visible(icon, status != APP_INDICATOR_STATUS_PASSIVE);
}

void on_new_icon(AppIndicator* indicator, gpointer icon) {
  follow_status(indicator, GTK_STATUS_ICON(icon));
}
void on_new_status(AppIndicator* indicator, const char*, gpointer icon) {
  follow_status(indicator, GTK_STATUS_ICON(icon));
}

// A click (or the menu key) shows the indicator's menu, as a tray host would.
void on_activate(GtkStatusIcon*, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (menu) gtk_menu_popup_at_pointer(menu, nullptr);
}
void on_popup_menu(GtkStatusIcon* icon, guint, guint, gpointer indicator) {
  on_activate(icon, indicator);
}

// A middle click inside the icon chooses the secondary target.
gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer indicator) {
  if (event->button != 2) return FALSE;
  GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(indicator));
  if (!target || !gtk_widget_get_visible(target) || !gtk_widget_get_sensitive(target)) return FALSE;
  gtk_widget_activate(target);
  return TRUE;
}

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (const char* title = app_indicator_get_title(indicator))
    gtk_status_icon_set_title(icon, title);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(&on_new_status), icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(&on_new_icon), icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, G_CALLBACK(&on_new_icon),
                   icon);
  follow_status(indicator, icon);
  g_signal_connect(icon, "activate", G_CALLBACK(&on_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(&on_popup_menu), indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(&on_button_release), indicator);
  return icon;
}

// A StatusNotifier host came up after the fallback: the icon goes.
void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace ondrix::shell

static void ondrix_indicator_class_init(OndrixIndicatorClass* klass) {
  klass->parent_class.fallback = &ondrix::shell::make_fallback;
  klass->parent_class.unfallback = &ondrix::shell::drop_fallback;
}

static void ondrix_indicator_init(OndrixIndicator*) {}

namespace ondrix::shell {

struct Tray::Impl {
  TrayOptions options;
  AppIndicator* indicator = nullptr;  // owned reference
  GtkWidget* menu = nullptr;          // owned (sunk) reference

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }

  static void activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ondrix-id"));
    if (id && self->options.on_menu) self->options.on_menu(id);
  }

  // A shown menu of the entries, or the first entry that could not be made.
  Result<GtkWidget*, std::string> build(const std::vector<MenuEntry>& entries, GtkWidget** target) {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return Err{std::string("cannot create the tray menu")};
    g_object_ref_sink(menu);
    for (const MenuEntry& e : entries) {
      GtkWidget* item = e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
      if (!item) {
        g_object_unref(menu);
        return Err{"cannot create the tray entry " + e.id};
      }
      if (!e.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "ondrix-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&Impl::activated), this);
        if (e.id == options.secondary_target) *target = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    }
    gtk_widget_show(menu);
    return menu;
  }

  Result<void, std::string> install(const std::vector<MenuEntry>& entries, bool right_to_left) {
    GtkWidget* target = nullptr;
    auto menu = build(entries, &target);
    if (!menu) return Err{menu.error()};
    // GTK draws the fallback menu itself; hosts read the direction the menu server exports,
    // which otherwise follows the process's locale, not the program's language.
    gtk_widget_set_direction(*menu, right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    // A new menu makes the indicator walk up from the middle-click target to find it: the
    // old target's detached menu ends that walk at a null widget. Let go of it first.
    app_indicator_set_secondary_activate_target(indicator, nullptr);
    app_indicator_set_menu(indicator, GTK_MENU(*menu));
    DbusmenuServer* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (server) {
      dbusmenu_server_set_text_direction(server, right_to_left ? DBUSMENU_TEXT_DIRECTION_RTL
                                                                : DBUSMENU_TEXT_DIRECTION_LTR);
      g_object_unref(server);
    }
    app_indicator_set_secondary_activate_target(indicator, target);
    if (this->menu) g_object_unref(this->menu);
    this->menu = *menu;
    return {};
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // app_indicator_new's properties, on the subclass of the fallback above.
  impl->indicator = APP_INDICATOR(
      g_object_new(ondrix_indicator_get_type(), "id", impl->options.id.c_str(), "category",
                   "ApplicationStatus", "icon-name", impl->options.icon.c_str(), nullptr));
  if (!impl->indicator) return Err{std::string("cannot create the tray icon")};
  if (!impl->options.icon_theme_path.empty()) {
    // The indicator's own fallback icon (a session without a tray host) looks the name up
    // in the default theme: the folder is among its folders too.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme) gtk_icon_theme_append_search_path(theme, impl->options.icon_theme_path.c_str());
    app_indicator_set_icon_theme_path(impl->indicator, impl->options.icon_theme_path.c_str());
  }
  app_indicator_set_title(impl->indicator, impl->options.title.c_str());
  if (auto made = impl->install(impl->options.menu, impl->options.right_to_left); !made) return Err{made.error()};
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Result<void, std::string> Tray::set_menu(const std::vector<MenuEntry>& menu, bool right_to_left) {
  return impl_->install(menu, right_to_left);
}

}  // namespace ondrix::shell
