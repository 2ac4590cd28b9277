/*
 * Decides whether web views skip compositing by asking the display's OpenGL for its renderer name
 * and searching that name for known software rasterisers. The probe runs on the first question and
 * its answer is kept, so GTK must be initialised before then.
 */
#include "shell/rendering.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ondrix::shell {

bool software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // The unsigned char parameter keeps bytes above 127 in the range tolower accepts.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "lavapipe", "software rasterizer",
                                                         "swrast"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::optional<std::string> display_renderer() {
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
  if (!root) return std::nullopt;
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(root, &error);
  if (!context) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    // The string belongs to OpenGL, so it is copied before the context goes; a null name leaves
    // `out` empty.
    if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) out = name;
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  g_object_unref(context);
  return out;
}

bool paint_without_compositing() {
  static const bool software = [] {
    const auto renderer = display_renderer();
    // When no context can be made, compositing stays on.
    return renderer && software_renderer(*renderer);
  }();
  return software;
}

}  // namespace ondrix::shell
