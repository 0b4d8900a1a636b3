// The standard-stream bridge on POSIX: the descriptors join the tunnel's I/O
// loop as stream descriptors (non-blocking while the bridge runs), and the
// relay engine copies between them and the tunnel.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/tunnel_impl.h"

namespace vx::net {

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Adopts a copy of `fd`. Files and devices that cannot be polled (a regular
// file, /dev/null) are fed through a pipe by a helper thread instead.
Descriptor adopt(const asio::any_io_executor& ex, int fd, bool reading, std::thread& helper) {
  Descriptor d(ex);
  boost::system::error_code ec;
  int copy = ::dup(fd);
  d.assign(copy, ec);
  if (!ec) return d;
  if (copy >= 0) ::close(copy);
  int p[2];
  if (::pipe(p) != 0) return d;
  int mine = reading ? p[0] : p[1];
  int theirs = reading ? p[1] : p[0];
  helper = std::thread([fd, theirs, reading] {
    std::array<char, kRelayBuffer> buf;
    int from = reading ? fd : theirs;
    int to = reading ? theirs : fd;
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf.data() + off, size_t(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(theirs);
          return;
        }
        off += w;
      }
    }
    ::close(theirs);
  });
  d.assign(mine, ec);
  return d;
}

// How each direction of the bridge ended.
struct BridgeEnd {
  bool inputDone = false, outputDone = false;
  bool inputWriteFailed = false;  // the tunnel failed under a write: the reading side reports it
  std::optional<Error> input, output;
};

template <class Ws>
asio::awaitable<void> inputToTunnel(Ws& ws, Descriptor& in, RelayState& st, BridgeEnd& end) {
  std::array<char, kRelayBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await readLocal(in, asio::buffer(buf), st);
    if (ec) break;
    auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), kTupleAwaitable);
    if (wec) {
      end.inputWriteFailed = true;
      // A close from the peer that came first is read by the other direction;
      // any other failure is this write's, and the drop ends that read with it.
      if (ws.is_open() && !st.finished && !st.dropped) {
        st.dropped = streamError(st, "websocket: write", wec);
        dropWs(ws);
      }
      break;
    }
  }
  if (!end.inputWriteFailed && !st.finished) {
    co_await closeOnce(ws, st, websocket::close_code::normal);
    // The peer answered the end of input with a close that is not clean:
    // something failed on its side.
    auto code = ws.reason().code;
    if (!st.finished && code != websocket::close_code::none &&
        code != websocket::close_code::normal && code != websocket::close_code::going_away) {
      end.input = closeError(ws.reason());
    }
  }
  end.inputDone = true;
  st.taskDone();
}

template <class Ws>
asio::awaitable<void> tunnelToOutput(Ws& ws, Descriptor& out, RelayState& st, BridgeEnd& end) {
  std::array<char, kRelayBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await readTunnel(ws, buf);
    // got_text() tells the kind of the last message read; a close that comes
    // before any message leaves it at its first value, which says text.
    if ((n > 0 || !ec) && ws.got_text()) {
      end.output = co_await refuseText(ws, st);
      break;
    }
    // Output that cannot be written: the reader went away, nobody to tell.
    if (n > 0 && co_await writeLocal(out, buf.data(), n, st)) break;
    if (ec) {
      if (!st.finished) end.output = tunnelEnd(ws, st, ec);
      break;
    }
  }
  end.outputDone = true;
  st.taskDone();
}

template <class Ws>
asio::awaitable<std::optional<Error>> bridgeCore(Ws& ws, PongWatch& pongs, int inFd, int outFd,
                                                 RelayTimings tm, TunnelTrace& trace) {
  auto ex = co_await asio::this_coro::executor;
  RelayState st(ex);
  st.trace = &trace;
  BridgeEnd end;
  int inFlags = ::fcntl(inFd, F_GETFL);
  int outFlags = ::fcntl(outFd, F_GETFL);
  std::thread inHelper, outHelper;
  Descriptor in = adopt(ex, inFd, true, inHelper);
  Descriptor out = adopt(ex, outFd, false, outHelper);
  ws.read_message_max(0);
  ws.binary(true);
  boost::system::error_code nb;
  in.non_blocking(true, nb);  // for readLocal and writeLocal; the flags are put back below
  out.non_blocking(true, nb);
  st.tasks = 3;
  spawnTask(ws, st, relayKeepAlive(ws, pongs, st, tm));
  spawnTask(ws, st, inputToTunnel(ws, in, st, end), [&end] { end.inputDone = true; });
  spawnTask(ws, st, tunnelToOutput(ws, out, st, end), [&end] { end.outputDone = true; });

  // The bridge ends with the first direction, except a write that failed:
  // the tunnel's reading side then tells how the tunnel ended.
  co_await waitUntil(st,
                     [&] { return end.outputDone || (end.inputDone && !end.inputWriteFailed); });
  std::optional<Error> ended = end.outputDone ? end.output : end.input;
  if (end.outputDone && !end.output && st.dropped) ended = st.dropped;  // a task failed
  st.finished = true;
  dropWs(ws);
  st.keepTimer.cancel();
  boost::system::error_code ec;
  in.cancel(ec);
  out.cancel(ec);
  co_await waitUntil(st, [&] { return st.tasks == 0; });
  in.close(ec);
  out.close(ec);
  // Output written through the helper pipe is flushed before returning;
  // a helper still waiting for input is left to the process's exit.
  if (outHelper.joinable()) outHelper.join();
  if (inHelper.joinable()) inHelper.detach();
  if (inFlags >= 0) ::fcntl(inFd, F_SETFL, inFlags);
  if (outFlags >= 0) ::fcntl(outFd, F_SETFL, outFlags);
  if (ended && cleanEnd(&*ended)) ended.reset();
  co_return ended;
}

asio::awaitable<std::optional<Error>> bridgeTunnel(Tunnel::Impl& impl, int inFd, int outFd,
                                                   RelayTimings tm) {
  auto ended = co_await impl.withWs(
      [&](auto& ws) { return bridgeCore(ws, impl.pongs, inFd, outFd, tm, impl.trace); });
  impl.withWs([&](auto& ws) { impl.trace.end(ws); });
  co_return ended;
}

}  // namespace

std::optional<Error> stdioBridge(std::shared_ptr<Tunnel> tunnel, const RelayTimings& timings,
                                 int inFd, int outFd) {
  auto& impl = tunnel->impl();
  auto done = asio::co_spawn(impl.io, bridgeTunnel(impl, inFd, outFd, timings), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    tunnel->closeNow();
    return Error(fmt::format("relay: {}", e.what()));
  }
}

}  // namespace vx::net
