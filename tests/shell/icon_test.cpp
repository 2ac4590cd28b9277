#include "shell/icon.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/icons/program_icon.hpp"

namespace ondrix::shell {
namespace {

TEST(DefaultWindowIcon, TheBuiltInDrawingLoadsAndGarbageIsRefused) {
  auto loaded = set_default_window_icon(main::program_icon_svg());
  EXPECT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(set_default_window_icon("not an image"));
  EXPECT_FALSE(set_default_window_icon(""));
}

}  // namespace
}  // namespace ondrix::shell
