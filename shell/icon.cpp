/*
 * Turns SVG text into GTK's default window icon, and finds or creates the files through which
 * other programs can show the same icon. place_icon() asks themes_have_icon() first and calls
 * write_icon_folder() only for a name the themes lack, then fills in the place from what was
 * written.
 */
#include "shell/icon.hpp"

#include <gtk/gtk.h>

#include <optional>

#include "base/file.hpp"
#include "platform/platform.hpp"

namespace ondrix::shell {

Result<void, std::string> set_default_window_icon(std::string_view svg) {
  // A loader closed without any bytes keeps its SVG reader's state for good.
  if (svg.empty()) return Err{std::string("empty icon")};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return Err{std::string("no SVG image loader")};
  // Set by at most one call: after a failed write the close gets null instead, since GLib does not
  // allow an error to be set over an earlier one.
  GError* error = nullptr;
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error);
  // A loader is closed once, also after a failed write.
  read = gdk_pixbuf_loader_close(loader, read ? &error : nullptr) && read;
  std::string problem;
  if (!read) problem = error ? error->message : "unreadable icon";
  if (error) g_error_free(error);
  // The loader owns this image, so it is used before the unref below.
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (read && !image) problem = "the icon holds no image";
  if (image) gtk_window_set_default_icon(image);  // takes its own reference
  g_object_unref(loader);
  if (!problem.empty()) return Err{std::move(problem)};
  return {};
}

bool themes_have_icon(const std::string& name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  return theme && gtk_icon_theme_has_icon(theme, name.c_str());
}

Result<void, std::string> write_icon_folder(const std::filesystem::path& folder,
                                            const std::string& name, std::string_view svg) {
  const std::filesystem::path themed = folder / "hicolor" / "scalable" / "apps";
  for (const std::filesystem::path& dir : {folder, themed}) {
    if (auto made = platform::ensure_private_dir(dir); !made) return Err{made.error().text()};
  }
  for (const std::filesystem::path& icon : {themed / (name + ".svg"), folder / (name + ".svg")}) {
    // Anything but these exact bytes compares unequal and is written.
    if (file::read_regular(icon) == std::optional<std::string>(std::string(svg))) continue;
    GError* error = nullptr;  // a temporary file renamed into place: never half an icon
    if (!g_file_set_contents(icon.c_str(), svg.data(), static_cast<gssize>(svg.size()), &error)) {
      std::string problem =
          "cannot write " + icon.string() + ": " + (error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return Err{std::move(problem)};
    }
  }
  return {};
}

IconPlace place_icon(const std::string& name, std::string_view svg, const std::filesystem::path& folder) {
  IconPlace place{name, {}, name};
  // Both ways out leave theme_path empty and the bare name as the notification icon; the text of a
  // failed write is dropped.
  if (themes_have_icon(name) || !write_icon_folder(folder, name, svg)) return place;
  place.theme_path = folder.string();
  const std::filesystem::path file = folder / (name + ".svg");
  // A relative path has no URI: null comes back and the bare name stays, although theme_path is
  // already set.
  if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr)) {
    place.notification_icon = uri;
    g_free(uri);
  }
  return place;
}

}  // namespace ondrix::shell
