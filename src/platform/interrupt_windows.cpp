// Interrupts turned into a callback: console control events (Ctrl+C,
// Ctrl+Break, closing the console, logging off, shutting down) arrive on a
// thread the system makes for the handler, which calls back and tells the
// system they were handled. The last three end the process as soon as the
// handler returns, so that handler holds on instead, and the command cleans
// up and ends through its usual exit (the system still ends it after a few
// seconds).
#include "base/win32.h"

#include <atomic>
#include <mutex>

#include "platform/control_event.h"
#include "platform/platform.h"

namespace vx::platform {

struct InterruptWatch::Impl {
  std::function<void()> onInterrupt;
  std::atomic<bool> fired{false};
  std::atomic<int> signal{0};
};

namespace {
std::mutex watchMu;
InterruptWatch::Impl* current = nullptr;

static_assert(kCtrlCEvent == CTRL_C_EVENT && kCtrlBreakEvent == CTRL_BREAK_EVENT &&
              kCtrlCloseEvent == CTRL_CLOSE_EVENT && kCtrlLogoffEvent == CTRL_LOGOFF_EVENT &&
              kCtrlShutdownEvent == CTRL_SHUTDOWN_EVENT);

BOOL WINAPI onControl(DWORD type) {
  ControlDecision d = controlDecision(type);
  if (!d.handled) return FALSE;
  {
    std::lock_guard lock(watchMu);
    if (current == nullptr) return FALSE;
    current->signal = d.signal;
    current->fired = true;
    if (current->onInterrupt) current->onInterrupt();
  }
  // Outside the lock: the watch may go away meanwhile.
  if (d.holdUntilExit) ::Sleep(INFINITE);
  return TRUE;
}
}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>()) {
  impl_->onInterrupt = std::move(onInterrupt);
  std::lock_guard lock(watchMu);
  current = impl_.get();
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard lock(watchMu);
  current = nullptr;
}

bool InterruptWatch::fired() const {
  return impl_->fired;
}

int InterruptWatch::signal() const {
  return impl_->signal;
}

}  // namespace vx::platform
