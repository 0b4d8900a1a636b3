// The relay engine: the byte-stream view of a tunnel (binary messages of any
// size, close 1000/1001 as end of stream, which cleanEnd tells from a failure),
// its keep-alive, and pump, which copies both ways between a tunnel and a
// local TCP connection. The engine's tasks, templates on the WebSocket stream,
// are in relay_tasks.h, compiled once per stream type (relay_plain.cpp,
// relay_tls.cpp).
#include <boost/asio/this_coro.hpp>

#include "net/tunnel_impl.h"

namespace vx::net::detail {

Error streamError(const RelayState& st, std::string_view what,
                  const boost::system::error_code& ec) {
  if (st.drainExpired) return Error(fmt::format("{}: i/o timeout", what), ErrorKind::deadline);
  if (st.dropped) return *st.dropped;
  if (st.finished) return closedConnError();
  return Error(fmt::format("{}: {}", what, errorText(ec)));
}

namespace {

asio::awaitable<RelayEnd> pumpTunnel(Tunnel::Impl& impl, NativeSocket fd, RelayPolicy policy) {
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(isIPv6Socket(fd) ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    closeSocket(fd);
    impl.lowest().close();
    co_return RelayEnd{Error(fmt::format("relay: {}", errorText(ec))), true};
  }
  auto end = co_await impl.withWs(
      [&](auto& ws) { return pumpCore(ws, impl.pongs, sock, std::move(policy), &impl.trace); });
  impl.withWs([&](auto& ws) { impl.trace.end(ws); });
  co_return end;
}

}  // namespace

}  // namespace vx::net::detail

namespace vx::net {

bool cleanEnd(const Error* err) {
  if (err == nullptr) return true;
  if (err->is(ErrorKind::closedConn) || err->is(ErrorKind::cancelled)) return true;
  const Error* ws = err->find(ErrorKind::wsClose);
  return ws != nullptr && (ws->closeCode() == kCloseNormal || ws->closeCode() == kCloseGoingAway);
}

RelayEnd pump(std::shared_ptr<Tunnel> tunnel, TcpConn conn, const RelayPolicy& policy) {
  auto& impl = tunnel->impl();
  auto done = asio::co_spawn(impl.io, pumpTunnel(impl, conn.release(), policy), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    tunnel->closeNow();
    return RelayEnd{Error(fmt::format("relay: {}", e.what()))};
  }
}

void pump(std::shared_ptr<Tunnel> tunnel, TcpConn conn, const RelayTimings& timings) {
  (void)pump(std::move(tunnel), std::move(conn), RelayPolicy{.timings = timings});
}

Result<> keepAliveEvery(Tunnel& tunnel, const DoneSignal& done, milliseconds interval,
                        milliseconds pingTimeout) {
  auto next = SteadyClock::now();
  for (;;) {
    next += interval;
    auto wait = std::chrono::duration_cast<milliseconds>(next - SteadyClock::now());
    if (done.waitFor(std::max(wait, milliseconds(0)))) return {};
    if (auto r = tunnel.ping(pingTimeout); !r) {
      tunnel.closeNow();
      return r;
    }
  }
}

Result<> keepAlive(Tunnel& tunnel, const DoneSignal& done) {
  return keepAliveEvery(tunnel, done, std::chrono::seconds(20), std::chrono::seconds(10));
}

}  // namespace vx::net
