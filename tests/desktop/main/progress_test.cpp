/*
 * Checks that open_progress answers with an error when it cannot open its window. The three steps
 * share one bench and their order matters: the WindowHandle added for the last step would still be
 * registered if the step that needs none came after it.
 */
#include "apps/desktop/main/progress.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/main/window_handle.hpp"
#include "tests/desktop/commands/bench.hpp"

namespace ondrix::main {
namespace {

class ProgressCommand : public testing::CommandBench {
 protected:
  ProgressCommand() { add_progress_commands(table); }
};

// Without a shell to open the window in, the page gets an answer (not a hung call).
TEST_F(ProgressCommand, AnswersWithAnErrorWhenTheShellCannotOpenTheWindow) {
  start();
  {
    SCOPED_TRACE("no id");
    const auto o = call("open_progress", json::Value::object());
    ASSERT_TRUE(o.found);
    EXPECT_FALSE(o.ok());
    EXPECT_NE(o.error(), "<no error>");
  }
  {
    SCOPED_TRACE("no window shell in the program's state");
    const auto o = call("open_progress", {{"id", 3}});
    EXPECT_EQ(o.error(), "the window shell is gone");
  }
  {
    SCOPED_TRACE("the shell went away: the posted work is dropped unrun");
    registry->manage(std::make_shared<WindowHandle>(nullptr));
    // The id is valid and a handle is registered, so the command gets past both earlier failures
    // and reaches the posted work.
    const auto o = call("open_progress", {{"id", 3}}, "main", std::chrono::seconds(10));
    ASSERT_TRUE(o.reply.has_value()) << "the call must be answered";
    EXPECT_EQ(o.error(), "the window shell is gone");
  }
}

}  // namespace
}  // namespace ondrix::main
