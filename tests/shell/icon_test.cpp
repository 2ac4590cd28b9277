/*
 * Checks that the program's built-in SVG drawing works as a window icon and that its colour agrees
 * with the page's. The accent is taken as text out of the style sheet and parsed to three
 * channels, the SVG is rendered to pixels, and the two are compared at a few points. The logo is
 * checked only as source text. Style sheet and logo are read below ONDRIX_SOURCE_DIR, so the
 * source tree must be there when the test runs.
 */
#include "shell/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "apps/desktop/icons/program_icon.hpp"

namespace ondrix::shell {
namespace {

TEST(DefaultWindowIcon, TheBuiltInDrawingLoadsAndGarbageIsRefused) {
  auto loaded = set_default_window_icon(main::program_icon_svg());
  EXPECT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(set_default_window_icon("not an image"));
  EXPECT_FALSE(set_default_window_icon(""));
}

// A file that cannot be opened yields an empty string instead of an error; the callers notice
// because their searches then find nothing.
std::string read_source(const std::string& path) {
  std::ifstream in(std::string(ONDRIX_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "#rgb" or "#rrggbb" as its three channels.
std::optional<std::array<int, 3>> hex_colour(std::string text) {
  // The short form doubles each digit, so "#1af" becomes "#11aaff" and goes through the same
  // parsing as a long one.
  if (text.size() == 4 && text[0] == '#') text = {'#', text[1], text[1], text[2], text[2], text[3], text[3]};
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<int, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    const std::string pair = text.substr(1 + 2 * static_cast<std::size_t>(i), 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is no hex digit: for "1g" it ends after one
    // character, and the whole colour is refused.
    if (end != pair.c_str() + 2) return std::nullopt;
    rgb[static_cast<std::size_t>(i)] = static_cast<int>(v);
  }
  return rgb;
}

// The value of `--accent` in the page's first `:root` block (the light scheme's).
std::optional<std::array<int, 3>> page_accent() {
  const std::string css = read_source("apps/desktop/ui/src/app.css");
  const auto root = css.find(":root {");
  if (root == std::string::npos) return std::nullopt;
  const auto block_end = css.find('}', root);
  const auto at = css.find("--accent:", root);
  // An accent found beyond the closing brace belongs to a later block, such as another colour
  // scheme, and does not count.
  if (at == std::string::npos || at > block_end) return std::nullopt;
  const auto value = at + std::string("--accent:").size();
  const auto semicolon = css.find(';', value);
  std::string text = css.substr(value, semicolon - value);
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return hex_colour(text);
}

// The window's and the tray's icon, the page's logo and its accent are one colour: the
// icon's face, drawn, is the page's accent, and the logo paints its face with it.
TEST(ProgramIcon, ItsFaceIsThePagesAccentAsTheLogosIs) {
  const auto accent = page_accent();
  ASSERT_TRUE(accent) << "no --accent colour in app.css's :root";

  const std::string_view svg = main::program_icon_svg();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  ASSERT_NE(loader, nullptr);
  gdk_pixbuf_loader_set_size(loader, 128, 128);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf, so it is kept while the pixels are read. Without an image it is
  // released here, because the ASSERT below leaves the function.
  if (!image) g_object_unref(loader);
  ASSERT_NE(image, nullptr) << "the icon does not draw";
  ASSERT_EQ(gdk_pixbuf_get_width(image), 128);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  // Points of the face away from the arrow and the rounded corners.
  for (const auto& [x, y] : {std::pair{16, 64}, std::pair{110, 64}, std::pair{64, 12}, std::pair{30, 110}}) {
    // Rows may be padded, so the row offset comes from the stride and not from width times
    // channels. With 4 channels and a stride of 512, point (16, 64) starts at byte 64 * 512 + 16 *
    // 4 = 32832.
    const guchar* p = pixels + y * stride + x * channels;
    const std::array<int, 3> drawn{p[0], p[1], p[2]};
    EXPECT_EQ(drawn, *accent) << "the icon's colour at " << x << "," << y;
    if (channels == 4) {
      EXPECT_EQ(p[3], 255) << "opaque at " << x << "," << y;
    }
  }
  g_object_unref(loader);

  const std::string logo = read_source("apps/desktop/ui/src/components/Logo.svelte");
  EXPECT_NE(logo.find("fill=\"var(--accent)\""), std::string::npos) << "the logo's face is the page's accent";
}

}  // namespace
}  // namespace ondrix::shell
