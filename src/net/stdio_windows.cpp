// The standard-stream bridge on Windows: console and pipe handles cannot join
// the I/O loop, so blocking threads copy through the Tunnel's own calls.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "net/tunnel.h"

namespace vx::net {

namespace {
constexpr size_t kRelayBuffer = 32 * 1024;  // per direction, as the other relays
}  // namespace

void stdioBridge(std::shared_ptr<Tunnel> tunnel, const RelayTimings& timings, int inFd, int outFd) {
  tunnel->setReadLimit(0);
  // A byte stream: no newline translation by the C runtime either way.
  ::_setmode(inFd, _O_BINARY);
  ::_setmode(outFd, _O_BINARY);
  DoneSignal done;
  std::promise<void> first;
  auto firstDone = first.get_future();
  std::atomic<bool> posted{false};
  auto post = [&] {
    if (!posted.exchange(true)) first.set_value();
  };
  std::thread keeper([tunnel, &done, timings] {
    (void)keepAliveEvery(*tunnel, done, timings.pingInterval, timings.pingTimeout);
  });
  std::thread input([tunnel, inFd, &post] {
    std::vector<char> buf(kRelayBuffer);
    for (;;) {
      int n = ::_read(inFd, buf.data(), unsigned(buf.size()));
      if (n <= 0) break;
      if (!tunnel->writeBinary(std::string_view(buf.data(), size_t(n)))) break;
    }
    (void)tunnel->close(kCloseNormal);
    post();
  });
  std::thread output([tunnel, outFd, &post] {
    for (;;) {
      auto msg = tunnel->read();
      if (!msg) break;
      if (msg->text) {
        (void)tunnel->close(kCloseUnsupportedData);
        break;
      }
      if (::_write(outFd, msg->data.data(), unsigned(msg->data.size())) < 0) break;
    }
    post();
  });
  firstDone.wait();
  tunnel->closeNow();
  done.close();
  keeper.join();
  input.detach();
  output.detach();
}

}  // namespace vx::net
