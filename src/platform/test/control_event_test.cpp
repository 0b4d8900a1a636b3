#include <gtest/gtest.h>

#include "platform/control_event.h"

namespace vx::platform {
namespace {

// The events that end the process once the handler returns must be held, or
// the command's clean-up (temporary files, console modes) never runs.
TEST(ControlDecision, EndingEventsAreHeldUntilTheCommandHasCleanedUp) {
  struct Case {
    uint32_t event;
    bool handled;
    int signal;
    bool hold;
  } cases[] = {
      {kCtrlCEvent, true, 2, false},
      {kCtrlBreakEvent, true, 2, false},
      {kCtrlCloseEvent, true, 1, true},
      {kCtrlLogoffEvent, true, 1, true},
      {kCtrlShutdownEvent, true, 1, true},
      {3, false, 0, false},
      {7, false, 0, false},
  };
  for (const auto& c : cases) {
    ControlDecision d = controlDecision(c.event);
    EXPECT_EQ(d.handled, c.handled) << c.event;
    EXPECT_EQ(d.signal, c.signal) << c.event;
    EXPECT_EQ(d.holdUntilExit, c.hold) << c.event;
  }
}

}  // namespace
}  // namespace vx::platform
