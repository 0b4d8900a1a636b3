// The standard-stream bridge on Windows: console and pipe handles cannot join
// the I/O loop, so blocking threads copy through the Tunnel's own calls.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "net/tunnel.h"

namespace vx::net {

namespace {
constexpr size_t kBridgeBuffer = 32 * 1024;  // per direction, as the other relays
}  // namespace

std::optional<Error> stdioBridge(std::shared_ptr<Tunnel> tunnel, const RelayTimings& timings,
                                 int inFd, int outFd) {
  tunnel->setReadLimit(0);
  // A byte stream: no newline translation by the C runtime either way.
  ::_setmode(inFd, _O_BINARY);
  ::_setmode(outFd, _O_BINARY);
  // The first end of the bridge and how it came; shared with the copy threads,
  // which may outlive this call.
  struct Ending {
    std::mutex mu;
    std::promise<void> first;
    bool posted = false;
    std::optional<Error> why;
    // Our input ended and our close is under way: the pending read then ends
    // with the close (aborted or closed), and the close itself tells how the
    // bridge ended.
    std::atomic<bool> inputEnded{false};
    void post(std::optional<Error> e) {
      std::lock_guard lock(mu);
      if (posted) return;
      posted = true;
      why = std::move(e);
      first.set_value();
    }
  };
  auto ending = std::make_shared<Ending>();
  auto firstDone = ending->first.get_future();
  DoneSignal done;
  std::thread keeper([tunnel, &done, timings, ending] {
    // A failed ping drops the tunnel: the copies then see only our own drop.
    try {
      auto r = keepAliveEvery(*tunnel, done, timings.pingInterval, timings.pingTimeout);
      if (!r) ending->post(r.error());
    } catch (const std::exception& e) {
      tunnel->closeNow();
      ending->post(Error(fmt::format("relay: {}", e.what())));
    }
  });
  std::thread input([tunnel, inFd, ending] {
    try {
      std::vector<char> buf(kBridgeBuffer);
      for (;;) {
        int n = ::_read(inFd, buf.data(), unsigned(buf.size()));
        if (n <= 0) break;
        // A failed write: the tunnel's reading side tells how it ended.
        if (!tunnel->writeBinary(std::string_view(buf.data(), size_t(n)))) return;
      }
      ending->inputEnded = true;
      (void)tunnel->close(kCloseNormal);
      ending->post(std::nullopt);
    } catch (const std::exception& e) {
      tunnel->closeNow();
      ending->post(Error(fmt::format("relay: {}", e.what())));
    }
  });
  std::thread output([tunnel, outFd, ending] {
    try {
      for (;;) {
        auto msg = tunnel->read();
        if (!msg) {
          // Our own drop (the keep-alive's or the end of the bridge) is told by
          // whoever dropped the tunnel.
          if (msg.error().is(ErrorKind::closedConn) || ending->inputEnded) return;
          ending->post(cleanEnd(&msg.error()) ? std::nullopt : std::optional(msg.error()));
          return;
        }
        if (msg->text) {
          (void)tunnel->close(kCloseUnsupportedData);
          ending->post(Error("websocket: text message in a byte stream"));
          return;
        }
        if (::_write(outFd, msg->data.data(), unsigned(msg->data.size())) < 0) break;
      }
      ending->post(std::nullopt);  // the reader of our output went away
    } catch (const std::exception& e) {
      tunnel->closeNow();
      ending->post(Error(fmt::format("relay: {}", e.what())));
    }
  });
  firstDone.wait();
  tunnel->closeNow();
  done.close();
  keeper.join();
  input.detach();
  output.detach();
  std::lock_guard lock(ending->mu);
  return ending->why;
}

}  // namespace vx::net
