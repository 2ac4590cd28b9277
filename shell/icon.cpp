#include "shell/icon.hpp"

#include <gtk/gtk.h>

namespace ondrix::shell {

Result<void, std::string> set_default_window_icon(std::string_view svg) {
  // A loader closed without any bytes keeps its SVG reader's state for good.
  if (svg.empty()) return Err{std::string("empty icon")};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return Err{std::string("no SVG image loader")};
  GError* error = nullptr;
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error);
  // A loader is closed once, also after a failed write.
  read = gdk_pixbuf_loader_close(loader, read ? &error : nullptr) && read;
  std::string problem;
  if (!read) problem = error ? error->message : "unreadable icon";
  if (error) g_error_free(error);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (read && !image) problem = "the icon holds no image";
  if (image) gtk_window_set_default_icon(image);  // takes its own reference
  g_object_unref(loader);
  if (!problem.empty()) return Err{std::move(problem)};
  return {};
}

}  // namespace ondrix::shell
