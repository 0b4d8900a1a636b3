// Interrupts turned into a callback: the signal handler only writes a byte to
// a pipe, and a thread of the watch's own reads it and calls back, where any
// code may run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/platform.h"

namespace vx::platform {

namespace {
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char kStop = 0;  // any other byte is the number of a signal
std::atomic<int> wakeFd{-1};

void onSignal(int sig) {
  int saved = errno;
  char c = char(sig);
  int fd = wakeFd.load();
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved;
}
}  // namespace

struct InterruptWatch::Impl {
  int fds[2] = {-1, -1};
  struct sigaction old[std::size(kSignals)] = {};
  std::atomic<bool> fired{false};
  std::atomic<int> signal{0};
  std::thread reader;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  if (::pipe2(i.fds, O_CLOEXEC) != 0) return;  // without a pipe, interrupts keep their default
  wakeFd = i.fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &sa, &i.old[k]);
  i.reader = std::thread([&i, cb = std::move(onInterrupt)] {
    for (;;) {
      char c;
      ssize_t n = ::read(i.fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kStop) return;
      i.signal = int(c);
      i.fired = true;
      if (cb) cb();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  Impl& i = *impl_;
  if (i.fds[0] < 0) return;
  for (size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &i.old[k], nullptr);
  wakeFd = -1;
  char c = kStop;
  (void)!::write(i.fds[1], &c, 1);
  i.reader.join();
  ::close(i.fds[0]);
  ::close(i.fds[1]);
}

bool InterruptWatch::fired() const {
  return impl_->fired;
}

int InterruptWatch::signal() const {
  return impl_->signal;
}

}  // namespace vx::platform
