// What the tunnel's source files share: the WebSocket stream types under a
// Tunnel, its Impl, and the relay engine's pieces that the standard-stream
// bridge and the forwarder build on. Asio and Beast are visible here, so only
// vx_net's own sources include it; the public face is net/tunnel.h.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.h"
#include "base/trace.h"
#include "net/dial.h"
#include "net/stream_io.h"
#include "net/tunnel.h"

namespace vx::net::detail {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr size_t kRelayBuffer = 32 * 1024;   // per direction: small reads cost 4-10x
inline constexpr size_t kWriteBuffer = 64 * 1024;   // client frames are masked through this buffer
inline constexpr size_t kDefaultReadLimit = 32768;  // for callers reading whole messages
inline constexpr std::chrono::seconds kCloseWait{10};  // for the peer's answer to our close
// After the close frames, the peer is expected to end the TCP connection: a
// server closes first so that it, not the client, keeps the TIME_WAIT state,
// and it does so within a round trip. Past this the peer is holding the
// connection open and we close it ourselves.
inline constexpr std::chrono::seconds kTeardownWait{3};
inline constexpr std::chrono::seconds kTcpKeepAlive{30};
inline constexpr std::chrono::seconds kHeaderReadLimit{15};  // forwarder: request headers
inline constexpr std::chrono::seconds kTargetDialLimit{10};  // forwarder: connect to the target

inline std::string showDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

inline bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

inline Error closedConnError() {
  return Error("connection already closed", ErrorKind::closedConn);
}

inline Error closeError(const websocket::close_reason& r) {
  std::string reason(r.reason.data(), r.reason.size());
  return Error::wsClose(int(r.code), reason,
                        fmt::format("websocket: close {} {}", int(r.code), reason));
}

struct HostPort {
  std::string host, port;
};

// Splits "host:port" ("[v6]:port" too).
Result<HostPort> splitHostPort(std::string_view addr);

// Pongs seen on one WebSocket. The control callback runs on the I/O thread
// while a read is pending; waiters are either blocked threads (cv) or a relay's
// keep-alive coroutine on the I/O thread (waiter).
struct PongWatch {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t pongs = 0;
  asio::steady_timer* waiter = nullptr;

  void seen() {
    {
      std::lock_guard lock(mu);
      ++pongs;
    }
    cv.notify_all();
    if (waiter != nullptr) waiter->cancel();
  }
  uint64_t count() {
    std::lock_guard lock(mu);
    return pongs;
  }
};

// Settings of an open WebSocket, client or server side.
template <class Ws>
void tune(Ws& ws, PongWatch& pongs, bool client) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseWait;  // bounds the closing handshake too
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.auto_fragment(false);
  ws.binary(true);
  if (client) ws.write_buffer_bytes(kWriteBuffer);
  ws.control_callback([&pongs](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongs.seen();
  });
}

// Starts our closing handshake. The control callback goes first. With one
// set, a read that finds the peer's close frame already buffered defers itself
// once, holding the read side, before it marks that close as received; if the
// write of our close frame completes in that gap, our close waits for the read
// side and the read, now answering the close, waits for the write side that our
// close holds. Neither ever completes: the handshake's timeout only closes the
// socket, which wakes neither. Pongs no longer matter once we close.
template <class Ws>
auto startClose(Ws& ws, const websocket::close_reason& reason) {
  ws.control_callback();
  return ws.async_close(reason, kTupleAwaitable);
}

template <class Ws>
void dropWs(Ws& ws) {
  beast::get_lowest_layer(ws).close();
}

// The layer under a tunnel's WebSocket: the TCP or TLS stream, plus the end of
// the connection after a closing handshake. The WebSocket layer asks for that
// end (its teardown) once close frames have been exchanged or when it fails the
// connection over a protocol error, and the read or close that got there
// completes only when the teardown does. The layer's own teardown waits for the
// peer to end TCP with no limit, so a peer that closes and then holds the
// connection open would keep that read, and the relay behind it, waiting for
// good. Here the teardown completes at once, so the close is seen as soon as it
// has arrived; the wait for the peer goes on beside it, kTeardownWait at most.
template <class Next>
class ClosingLayer {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit ClosingLayer(Args&&... args)
      : next_(std::forward<Args>(args)...), timer_(next_.get_executor()) {}
  ClosingLayer(const ClosingLayer&) = delete;
  ClosingLayer& operator=(const ClosingLayer&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  // Reads. Over plain TCP the WebSocket layer asks for a frame's head through
  // a small buffer of its own and then for the rest of the payload, so each
  // message would cost the kernel two reads (and the relay a third call to
  // see whether more has come). A small read here fills a read-ahead buffer
  // instead, and later reads are served from it while it holds bytes: one
  // system call then carries a message's head, its payload and what follows.
  // Large reads with nothing held go straight to the socket.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if constexpr (kTls) {
      return asyncReadSome(next_, buffers, std::forward<Token>(token));
    } else {
      return asio::async_initiate<Token, void(beast::error_code, size_t)>(
          [this](auto handler, asio::mutable_buffer b) {
            startRead(IoHandler(std::move(handler), get_executor()), b);
          },
          token, firstBuffer(buffers));
    }
  }

  // Bytes read ahead and not yet handed out.
  size_t buffered() const { return aheadEnd_ - aheadBegin_; }

  // Whether a read would find something without waiting: bytes read ahead,
  // or (over plain TCP) bytes or an ending that have already arrived, which
  // are then read ahead in the same system call. An error met here is kept
  // for the reads that follow. Over TLS, whether the socket holds bytes.
  bool readable() {
    if (buffered() > 0 || held_) return true;
    beast::error_code ec;
    if constexpr (kTls) {
      return socket().available(ec) > 0 && !ec;
    } else {
      if (!socket().non_blocking()) socket().non_blocking(true, ec);
      size_t got = ec ? 0 : socket().read_some(aheadSpace(), ec);
      if (ec) {
        if (wouldBlock(ec)) return false;
        held_ = ec;
        return true;
      }
      aheadBegin_ = 0;
      aheadEnd_ = got;
      return true;
    }
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asyncWriteSome(next_, buffers, std::forward<Token>(token));
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, ClosingLayer& layer, Handler&& handler) {
    layer.endConnection(role);
    asio::post(layer.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code()));
  }

 private:
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;
  static constexpr size_t kReadAhead = 64 * 1024;
  static constexpr int kInlineReads = 8;

  // The whole read-ahead buffer, to be filled from the socket.
  asio::mutable_buffer aheadSpace() {
    if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
    return asio::buffer(ahead_.get(), kReadAhead);
  }

  size_t takeAhead(const auto& b) {
    size_t n = asio::buffer_copy(b, asio::buffer(ahead_.get() + aheadBegin_, buffered()));
    aheadBegin_ += n;
    return n;
  }

  // A read into `b` (the first non-empty buffer the WebSocket layer gave).
  void startRead(IoHandler handler, asio::mutable_buffer b) {
    if (buffered() == 0 && held_ && b.size() > 0) {
      asio::post(get_executor(), beast::bind_front_handler(std::move(handler), held_, size_t{0}));
      return;
    }
    if (buffered() > 0 || b.size() == 0) {
      size_t n = takeAhead(b);
      // Served from memory, the read completes at once: posting it would cost
      // a turn of the I/O loop (a system call of its own) for each frame's head
      // and each payload. A completion that starts the next read nests inside
      // this one, so after kInlineReads nested completions one is posted, which
      // unwinds the stack: a buffer full of tiny frames cannot grow it without
      // bound.
      if (inlineReads_ < kInlineReads) {
        ++inlineReads_;
        std::weak_ptr alive(alive_);
        std::move(handler)(beast::error_code(), n);
        if (!alive.expired()) --inlineReads_;  // the completion may have ended the stream
        return;
      }
      asio::post(get_executor(),
                 beast::bind_front_handler(std::move(handler), beast::error_code(), n));
      return;
    }
    if (b.size() >= kReadAhead / 2) {
      readSome(next_, b, std::move(handler));
      return;
    }
    auto filled = [this, alive = std::weak_ptr(alive_), handler = std::move(handler), b](
                      beast::error_code ec, size_t got) mutable {
      // A stream destroyed meanwhile took `b` with it.
      if (alive.expired() || ec) {
        std::move(handler)(ec ? ec : asio::error::operation_aborted, 0);
        return;
      }
      aheadBegin_ = 0;
      aheadEnd_ = got;
      size_t n = takeAhead(b);
      std::move(handler)(ec, n);
    };
    readSome(next_, aheadSpace(), IoHandler(std::move(filled), get_executor()));
  }

  tcp::socket& socket() { return beast::get_lowest_layer(next_).socket(); }

  void endConnection(beast::role_type role) {
    beast::error_code ec;
    socket().non_blocking(true, ec);  // nothing below may wait
    // TLS: our close_notify goes out now; the peer's would be waited for, and
    // that wait stops at once on the non-blocking socket.
    if constexpr (kTls) next_.shutdown(ec);
    // The server side ends its half first (the client waits for that).
    if (role == beast::role_type::server) socket().shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(kTeardownWait);
    timer_.async_wait([this, alive = std::weak_ptr(alive_)](beast::error_code tec) {
      if (!alive.expired() && !tec) beast::get_lowest_layer(next_).close();
    });
    awaitPeerEnd();
  }

  // Discards what still arrives until the peer ends TCP, then closes.
  void awaitPeerEnd() {
    socket().async_wait(tcp::socket::wait_read,
                        [this, alive = std::weak_ptr(alive_)](beast::error_code ec) {
                          if (alive.expired()) return;  // the stream is gone
                          if (!ec) {
                            std::array<char, 4096> discard;
                            socket().read_some(asio::buffer(discard), ec);
                            if (!ec || wouldBlock(ec)) {
                              awaitPeerEnd();
                              return;
                            }
                          }
                          timer_.cancel();
                          beast::get_lowest_layer(next_).close();
                        });
  }

  Next next_;
  asio::steady_timer timer_;
  std::unique_ptr<char[]> ahead_;  // the read-ahead buffer, made on the first small read
  size_t aheadBegin_ = 0, aheadEnd_ = 0;
  beast::error_code held_;  // what a read found after the bytes read ahead: given to later reads
  int inlineReads_ = 0;     // reads completed inline that have not yet returned
  // Handlers still queued when the stream goes away find this expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

using PlainWs = websocket::stream<ClosingLayer<beast::tcp_stream>>;
using TlsWs = websocket::stream<ClosingLayer<TlsStream>>;

// What the trace (VX_DEBUG=1) tells about one tunnel: the close we send and,
// once, how the tunnel ended. Used on the tunnel's I/O thread only.
struct TunnelTrace {
  bool on = false;
  std::string label;  // the tunnel's URL as the trace shows it
  SteadyClock::time_point opened;
  bool ended = false;

  void sent(const websocket::close_reason& r) const {
    if (!on) return;
    trace::linef("websocket {}: close {} {} sent", label, int(r.code),
                 quote(std::string_view(r.reason.data(), r.reason.size())));
  }
  template <class Ws>
  void end(const Ws& ws) {
    if (!on || ended) return;
    ended = true;
    const auto& r = ws.reason();
    auto after = trace::took(SteadyClock::now() - opened);
    if (r.code == websocket::close_code::none) {
      trace::linef("websocket {}: ended after {}, no close from the peer", label, after);
      return;
    }
    trace::linef("websocket {}: ended after {}, close {} {} from the peer", label, after,
                 int(r.code), quote(std::string_view(r.reason.data(), r.reason.size())));
  }
};

// ---- Relay engine (relay.cpp, relay_tasks.h) --------------------------------
//
// Every relay is a handful of coroutines on one io_context: one reads the
// tunnel, one writes it, the keep-alive pings it and watches pongs itself
// (the WebSocket layer only reports them through the control callback).
// The templates below on Ws exist for PlainWs and TlsWs.

// What the tasks of one relay share; lives in the relay's own coroutine frame.
struct RelayState {
  explicit RelayState(const asio::any_io_executor& ex) : wake(ex), keepTimer(ex), drainTimer(ex) {}
  asio::steady_timer wake;  // cancelled to wake the relay's main task
  asio::steady_timer keepTimer;
  asio::steady_timer drainTimer;
  int copiesDone = 0;
  int tasks = 0;  // tasks still running
  bool drainExpired = false;
  bool finished = false;         // the relay is closing both sides itself
  bool closing = false;          // a closing handshake was started
  std::optional<Error> dropped;  // why the keep-alive dropped the tunnel
  TunnelTrace* trace = nullptr;  // told of the close the relay sends
  // How each direction ended; none for a clean end.
  std::optional<Error> tunnelEnded, localEnded;
  // A write (in the tunnel-to-local copy) or a read (in the other) on the
  // local connection failed, not because of a drain or a drop.
  bool localWriteFailed = false, localReadFailed = false;
  bool localFirst = false;  // the local-to-tunnel copy ended before the other

  void taskDone() {
    --tasks;
    wake.cancel();
  }
};

template <class Pred>
asio::awaitable<void> waitUntil(RelayState& st, Pred pred) {
  while (!pred()) {
    st.wake.expires_at(SteadyClock::time_point::max());
    co_await st.wake.async_wait(kTupleAwaitable);
  }
}

Error streamError(const RelayState& st, std::string_view what, const boost::system::error_code& ec);

// The copy tasks' calls on the local side. The socket or descriptor is in
// non-blocking mode, so a call the kernel can serve at once is made directly and
// only one that would wait goes through the reactor: while bytes flow this saves
// a trip through the scheduler (and an epoll_wait) per buffer. Every copy loop
// still suspends on the tunnel once per turn, so no task starves the others.
template <class Stream>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> readLocal(Stream& s,
                                                                         asio::mutable_buffer b,
                                                                         const RelayState& st) {
  // Past the drain limit a direct read must not keep the copy going.
  if (st.drainExpired || st.finished)
    co_return std::tuple{make_error_code(asio::error::operation_aborted), 0};
  boost::system::error_code ec;
  size_t n = s.read_some(b, ec);
  if (!wouldBlock(ec)) co_return std::tuple{ec, n};
  co_return co_await s.async_read_some(b, kTupleAwaitable);
}

template <class Stream>
asio::awaitable<boost::system::error_code> writeLocal(Stream& s, const char* p, size_t n,
                                                      const RelayState& st) {
  if (st.drainExpired || st.finished) co_return make_error_code(asio::error::operation_aborted);
  boost::system::error_code ec;
  size_t done = s.write_some(asio::buffer(p, n), ec);
  if (wouldBlock(ec)) {
    ec = {};
    done = 0;
  }
  if (ec || done == n) co_return ec;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(p + done, n - done), kTupleAwaitable);
  co_return wec;
}

// Starts one task of a relay. An exception that escapes the task becomes the
// relay's error (st.dropped) instead of vanishing: the tunnel is dropped so
// the other tasks end too, `ended` marks what the task would have marked on
// its way out, and the task counts as done, so the relay never waits for it.
template <class Ws>
void spawnTask(Ws& ws, RelayState& st, asio::awaitable<void> task,
               std::function<void()> ended = {});
// How the tunnel side of a byte stream ended after a failed read: none for end
// of stream (close 1000/1001, or the answer to our own close 1000).
template <class Ws>
std::optional<Error> tunnelEnd(Ws& ws, const RelayState& st, const boost::system::error_code& ec);
// The next piece of the byte stream (see relay_tasks.h).
template <class Ws>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> readTunnel(Ws& ws,
                                                                          std::span<char> buf);
// Starts the closing handshake unless one was started.
template <class Ws>
asio::awaitable<void> closeOnce(Ws& ws, RelayState& st, websocket::close_reason reason);
// A text message is not part of a byte stream: close with 1003 and fail.
template <class Ws>
asio::awaitable<std::optional<Error>> refuseText(Ws& ws, RelayState& st);
// Pings on a fixed beat; a ping that fails or is not answered in time drops
// the tunnel so that both copies end.
template <class Ws>
asio::awaitable<void> relayKeepAlive(Ws& ws, PongWatch& pongs, RelayState& st, RelayTimings tm);
// Relays between `ws` and a TCP socket until both directions end; how it ended.
template <class Ws>
asio::awaitable<RelayEnd> pumpCore(Ws& ws, PongWatch& pongs, tcp::socket& sock, RelayPolicy policy,
                                   TunnelTrace* trace = nullptr);

// ---- Local TCP (tcp.cpp) ----------------------------------------------------

// Opens a listening socket on "host:port" ("" or "0.0.0.0" for all IPv4 addresses).
Result<std::string> listenOn(tcp::acceptor& acc, std::string_view addr);
// Connects to "host:port" within `limit`.
asio::awaitable<Result<tcp::socket>> dialTarget(std::string addr, milliseconds limit);

}  // namespace vx::net::detail

namespace vx::net {

using namespace detail;

// ---- Tunnel ------------------------------------------------------------------

struct Tunnel::Impl {
  using PlainWs = detail::PlainWs;
  using TlsWs = detail::TlsWs;
  using PongWatch = detail::PongWatch;
  asio::io_context io{1};
  std::shared_ptr<asio::ssl::context> tlsCtx;  // outlives the stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  PongWatch pongs;
  TunnelTrace trace;
  std::timed_mutex writeMu;
  std::atomic<bool> dropped{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // Calls `f` with the WebSocket stream, plain or TLS: the one place that
  // tells the two apart. `f` gives the same type for both.
  template <class F>
  decltype(auto) withWs(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }

  beast::tcp_stream& lowest() {
    return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain);
  }

  void start() {
    io.restart();
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }

  void drop() {
    dropped = true;
    {
      std::lock_guard lock(pongs.mu);  // a ping waiting for its pong sees the drop
    }
    pongs.cv.notify_all();
    asio::post(io, [this] { lowest().close(); });
  }

  // Runs `op` on the I/O thread and waits for it.
  template <class T>
  T call(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }

  Error transport(std::string_view what, const boost::system::error_code& ec) const {
    if (dropped) return closedConnError();
    return Error(fmt::format("websocket: {}: {}", what, errorText(ec)));
  }

  ~Impl() {
    if (thread.joinable()) {
      // Destroying the stream on its own thread also ends the layer's timers,
      // so the loop runs out of work at once.
      asio::post(io, [this] {
        withWs([this](auto& ws) { trace.end(ws); });
        lowest().close();
        tls.reset();
        plain.reset();
      });
      work.reset();
      thread.join();
    }
  }
};

}  // namespace vx::net
