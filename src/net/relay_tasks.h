// The relay engine's tasks (declared in tunnel_impl.h), templates on the
// WebSocket stream. Only relay_plain.cpp and relay_tls.cpp include this: each
// compiles them for one stream type, which halves what each file costs to
// build. Internal to vx_net.
#pragma once

#include <boost/asio/this_coro.hpp>

#include "net/tunnel_impl.h"

namespace vx::net::detail {

template <class Ws>
void spawnTask(Ws& ws, RelayState& st, asio::awaitable<void> task, std::function<void()> ended) {
  asio::co_spawn(ws.get_executor(), std::move(task),
                 [&ws, &st, ended = std::move(ended)](std::exception_ptr e) {
                   if (!e) return;
                   std::string what = "unknown exception";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     what = x.what();
                   } catch (...) {
                   }
                   if (!st.dropped) st.dropped = Error(fmt::format("relay: {}", what));
                   dropWs(ws);
                   if (ended) ended();
                   st.taskDone();
                 });
}

// The byte-stream view's reading of how the tunnel ended: 1000/1001 is end of stream.
template <class Ws>
std::optional<Error> tunnelEnd(Ws& ws, const RelayState& st, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    auto code = ws.reason().code;
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away)
      return std::nullopt;
    return closeError(ws.reason());
  }
  // After our own close 1000 the layer ends a pending or later read with
  // operation_aborted; the stream ended as the peer's answer says.
  if (ec == asio::error::operation_aborted && st.closing && !st.finished && !st.drainExpired &&
      !st.dropped) {
    auto code = ws.reason().code;
    if (code == websocket::close_code::none || code == websocket::close_code::normal ||
        code == websocket::close_code::going_away) {
      return std::nullopt;
    }
    return closeError(ws.reason());
  }
  return streamError(st, "websocket: read", ec);
}

template <class Ws>
asio::awaitable<void> closeOnce(Ws& ws, RelayState& st, websocket::close_reason reason) {
  if (st.closing) co_return;
  st.closing = true;
  if (st.trace != nullptr) st.trace->sent(reason);
  co_await startClose(ws, reason);
}

// A text message is not part of a byte stream: close with 1003 and fail.
template <class Ws>
asio::awaitable<std::optional<Error>> refuseText(Ws& ws, RelayState& st) {
  co_await closeOnce(ws, st, websocket::close_reason(websocket::close_code::unknown_data));
  co_return Error("websocket: text message in a byte stream");
}

// Reads the next piece of the byte stream into `buf`. The layer reads a frame's
// head and the rest of its payload separately; while more of the same message
// has already arrived, it is gathered up to the buffer's size, so the local side
// gets one write per message instead of one per piece. Bytes still on their way
// are not waited for: what came is passed on at once. Bytes gathered before an
// error are returned with it, to be written before the error is acted on.
template <class Ws>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> readTunnel(Ws& ws,
                                                                          std::span<char> buf) {
  auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf.data(), buf.size()), kTupleAwaitable);
  while (!ec && n > 0 && n < buf.size() && !ws.got_text() && !ws.is_message_done() &&
         ws.next_layer().readable()) {
    auto [mec, m] =
        co_await ws.async_read_some(asio::buffer(buf.data() + n, buf.size() - n), kTupleAwaitable);
    ec = mec;
    n += m;
  }
  co_return std::tuple{ec, n};
}

namespace {

void endTcpWrite(tcp::socket& s, const Error* err) {
  boost::system::error_code ec;
  if (cleanEnd(err)) {
    s.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  // Not clean: the local peer gets a reset, not an orderly end.
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

template <class Ws>
asio::awaitable<void> tunnelToLocal(Ws& ws, tcp::socket& sock, RelayState& st, TextMessages text) {
  std::array<char, kRelayBuffer> buf;
  std::optional<Error> end;
  for (;;) {
    auto [ec, n] = co_await readTunnel(ws, buf);
    if (ws.got_text() && text == TextMessages::refuse) {
      end = co_await refuseText(ws, st);
      break;
    }
    if (n > 0 && !ws.got_text()) {  // a skipped text message is read and dropped
      if (auto wec = co_await writeLocal(sock, buf.data(), n, st)) {
        st.localWriteFailed = !(st.drainExpired || st.dropped || st.finished);
        end = streamError(st, "write tcp", wec);
        break;
      }
    }
    if (ec) {
      end = tunnelEnd(ws, st, ec);
      break;
    }
  }
  endTcpWrite(sock, end ? &*end : nullptr);
  st.tunnelEnded = std::move(end);
  ++st.copiesDone;
  st.taskDone();
}

template <class Ws>
asio::awaitable<void> localToTunnel(Ws& ws, tcp::socket& sock, RelayState& st,
                                    LocalReadFailure onReadFailure) {
  std::array<char, kRelayBuffer> buf;
  std::optional<Error> end;
  for (;;) {
    auto [ec, n] = co_await readLocal(sock, asio::buffer(buf), st);
    if (ec == asio::error::eof) break;
    if (ec) {
      st.localReadFailed = !(st.drainExpired || st.dropped || st.finished);
      end = streamError(st, "read tcp", ec);
      break;
    }
    auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), kTupleAwaitable);
    if (wec) {
      // The peer's close arrived first: the reading side reports how it ended,
      // and the layer is answering the close, so leave the connection to it.
      if (!ws.is_open() && !st.finished && !st.drainExpired && !st.dropped) break;
      end = streamError(st, "websocket: write", wec);
      break;
    }
  }
  if (cleanEnd(end ? &*end : nullptr) ||
      (st.localReadFailed && onReadFailure == LocalReadFailure::close)) {
    co_await closeOnce(ws, st, websocket::close_code::normal);
  } else {
    dropWs(ws);
  }
  st.localFirst = st.copiesDone == 0;
  st.localEnded = std::move(end);
  ++st.copiesDone;
  st.taskDone();
}

}  // namespace

// Pings on a fixed beat; a ping that fails or is not answered in time drops
// the tunnel so that both copies end.
template <class Ws>
asio::awaitable<void> relayKeepAlive(Ws& ws, PongWatch& pongs, RelayState& st, RelayTimings tm) {
  auto next = SteadyClock::now();
  while (!st.finished) {
    next += tm.pingInterval;
    st.keepTimer.expires_at(next);
    co_await st.keepTimer.async_wait(kTupleAwaitable);
    if (st.finished) break;
    if (st.closing) continue;  // the closing handshake has its own bound
    uint64_t before = pongs.count();
    auto [ec] = co_await ws.async_ping({}, kTupleAwaitable);
    if (st.finished) break;
    if (ec) {
      if (st.closing) continue;
      st.dropped = Error(fmt::format("websocket: ping: {}", errorText(ec)));
      dropWs(ws);
      break;
    }
    auto until = SteadyClock::now() + tm.pingTimeout;
    pongs.waiter = &st.keepTimer;
    while (pongs.count() == before && !st.finished && SteadyClock::now() < until) {
      st.keepTimer.expires_at(until);
      co_await st.keepTimer.async_wait(kTupleAwaitable);
    }
    pongs.waiter = nullptr;
    if (st.finished) break;
    if (pongs.count() == before) {
      st.dropped = Error(fmt::format("websocket: no pong within {}", showDuration(tm.pingTimeout)),
                         ErrorKind::deadline);
      dropWs(ws);
      break;
    }
  }
  st.taskDone();
}

template <class Ws>
asio::awaitable<RelayEnd> pumpCore(Ws& ws, PongWatch& pongs, tcp::socket& sock, RelayPolicy policy,
                                   TunnelTrace* trace) {
  auto ex = co_await asio::this_coro::executor;
  RelayState st(ex);
  st.trace = trace;
  const RelayTimings& tm = policy.timings;
  ws.read_message_max(policy.readLimit);  // 0: messages of any size
  ws.binary(true);
  boost::system::error_code nb;
  sock.non_blocking(true, nb);  // for readLocal and writeLocal
  st.tasks = 3;
  auto copyEnded = [&st] { ++st.copiesDone; };
  spawnTask(ws, st, relayKeepAlive(ws, pongs, st, tm));
  spawnTask(ws, st, tunnelToLocal(ws, sock, st, policy.text), copyEnded);
  spawnTask(ws, st, localToTunnel(ws, sock, st, policy.localReadFailure), copyEnded);

  co_await waitUntil(st, [&] { return st.copiesDone >= 1; });
  // One direction is over: the other gets a bounded time to drain.
  st.drainTimer.expires_after(tm.drain);
  st.drainTimer.async_wait([&st, &ws, &sock](boost::system::error_code ec) {
    if (ec || st.copiesDone >= 2) return;
    st.drainExpired = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
    beast::get_lowest_layer(ws).socket().cancel(ignored);
  });
  co_await waitUntil(st, [&] { return st.copiesDone >= 2; });

  st.finished = true;
  st.keepTimer.cancel();
  dropWs(ws);
  boost::system::error_code ec;
  sock.close(ec);
  co_await waitUntil(st, [&] { return st.tasks == 0; });
  // The drain timer's handler refers to this frame: make sure it has run.
  if (st.drainTimer.cancel() > 0) {
    st.wake.expires_after(std::chrono::milliseconds(0));
    co_await st.wake.async_wait(kTupleAwaitable);
  }
  // A tunnel that broke because the local side failed first (the tunnel was
  // dropped for it) ended for a local reason too.
  if (st.tunnelEnded && !cleanEnd(&*st.tunnelEnded)) {
    co_return RelayEnd{std::move(*st.tunnelEnded),
                       st.localWriteFailed || (st.localReadFailed && st.localFirst)};
  }
  if (st.localEnded && !cleanEnd(&*st.localEnded))
    co_return RelayEnd{std::move(*st.localEnded), st.localReadFailed};
  co_return RelayEnd{};
}

}  // namespace vx::net::detail
