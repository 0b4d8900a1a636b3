// What the console control handler of an InterruptWatch does with each
// console event. Kept apart from the system calls so that every build
// compiles it and its tests run everywhere.
#pragma once

#include <cstdint>

namespace vx::platform {

// The console control events, with the values of the Windows headers.
inline constexpr uint32_t kCtrlCEvent = 0, kCtrlBreakEvent = 1, kCtrlCloseEvent = 2,
                          kCtrlLogoffEvent = 5, kCtrlShutdownEvent = 6;

struct ControlDecision {
  // Taken as an interrupt; otherwise passed on to the next handler and at
  // last to the system's, which ends the process.
  bool handled = false;
  // What InterruptWatch::signal() then reports: 2 for Ctrl-C and Ctrl-Break,
  // 1 for the console or the session ending.
  int signal = 0;
  // The system ends the process as soon as the handler returns from this
  // event (after a few seconds at the latest): the handler holds on, so that
  // the command cleans up and leaves through its usual exit first.
  bool holdUntilExit = false;
};

constexpr ControlDecision controlDecision(uint32_t event) {
  switch (event) {
    case kCtrlCEvent:
    case kCtrlBreakEvent:
      return {true, 2, false};
    case kCtrlCloseEvent:
    case kCtrlLogoffEvent:
    case kCtrlShutdownEvent:
      return {true, 1, true};
    default:
      return {};
  }
}

}  // namespace vx::platform
