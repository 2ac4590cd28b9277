#include "shell/icon.hpp"

#include <gtk/gtk.h>

#include <system_error>

#include "base/json.hpp"

namespace ondrix::shell {

namespace fs = std::filesystem;

Result<fs::path, std::string> write_icon_theme(const fs::path& root, std::string_view name, std::string_view svg) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return Err{"not an icon name: " + std::string(name)};
  const fs::path folder = root / "hicolor" / "scalable" / "apps";
  // The folders are private; the runtime folder that holds `root` is the system's.
  std::error_code ec;
  for (const fs::path& p : {root, root / "hicolor", root / "hicolor" / "scalable", folder}) {
    fs::create_directory(p, ec);
    if (!ec) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Err{"cannot create " + p.string() + ": " + ec.message()};
  }
  if (auto written = json::write_atomic(folder / (std::string(name) + ".svg"), svg); !written)
    return Err{written.error()};
  return root;
}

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
