// The WebSocket tunnel: dial, blocking message calls, keep-alive, the relays
// (pump, stdioBridge), local TCP helpers and the forwarder server.
//
// Every relay is a handful of coroutines on one io_context: one reads the
// tunnel, one writes it, the keep-alive pings it and watches pongs itself
// (the WebSocket layer only reports them through the control callback). A
// dialled Tunnel owns its io_context and runs it on one private thread; the
// forwarder runs all its relays on the one thread that calls run().
#include "net/tunnel.h"

#include <array>
#include <future>
#include <span>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#else
#include <io.h>
#endif

#include "base/version.h"
#include "net/dial.h"

namespace vx::net {

using namespace detail;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr size_t kRelayBuffer = 32 * 1024;   // per direction: small reads cost 4-10x
constexpr size_t kWriteBuffer = 64 * 1024;   // client frames are masked through this buffer
constexpr size_t kDefaultReadLimit = 32768;  // for callers reading whole messages
constexpr std::chrono::seconds kCloseWait{10};          // for the peer's answer to our close
// After the close frames, the peer is expected to end the TCP connection: a
// server closes first so that it, not the client, keeps the TIME_WAIT state,
// and it does so within a round trip. Past this the peer is holding the
// connection open and we close it ourselves.
constexpr std::chrono::seconds kTeardownWait{3};
constexpr std::chrono::seconds kTcpKeepAlive{30};
constexpr std::chrono::seconds kHeaderReadLimit{15};    // forwarder: request headers
constexpr std::chrono::seconds kTargetDialLimit{10};    // forwarder: connect to the target

std::string showDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

Error closedConnError() { return Error("connection already closed", ErrorKind::closedConn); }

Error closeError(const websocket::close_reason& r) {
  std::string reason(r.reason.data(), r.reason.size());
  return Error::wsClose(int(r.code), reason, fmt::format("websocket: close {} {}", int(r.code), reason));
}

struct HostPort {
  std::string host, port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return failf("address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, std::string(addr.substr(colon + 1))};
}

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

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, ClosingLayer& layer, Handler&& handler) {
    layer.endConnection(role);
    asio::post(layer.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code()));
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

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
  // Handlers still queued when the stream goes away find this expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace

using PlainWs = websocket::stream<ClosingLayer<beast::tcp_stream>>;
using TlsWs = websocket::stream<ClosingLayer<beast::ssl_stream<beast::tcp_stream>>>;

// ---- Tunnel ---------------------------------------------------------------

struct Tunnel::Impl {
  asio::io_context io{1};
  std::shared_ptr<asio::ssl::context> tlsCtx;  // outlives the stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  PongWatch pongs;
  std::mutex writeMu;
  std::atomic<bool> dropped{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

  void start() {
    io.restart();
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }

  void drop() {
    dropped = true;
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
        lowest().close();
        tls.reset();
        plain.reset();
      });
      work.reset();
      thread.join();
    }
  }
};

namespace {

template <class Ws>
asio::awaitable<Result<Message>> readMessage(Ws& ws, Tunnel::Impl& impl) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
  if (ec == websocket::error::closed) co_return fail(closeError(ws.reason()));
  if (ec) co_return fail(impl.transport("read", ec));
  co_return Message{ws.got_text(), beast::buffers_to_string(buf.data())};
}

template <class Ws>
asio::awaitable<Result<>> writeMessage(Ws& ws, Tunnel::Impl& impl, std::string_view data, bool text) {
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
  if (ec) co_return fail(impl.transport("write", ec));
  co_return Result<>{};
}

template <class Ws>
asio::awaitable<Result<>> closeMessage(Ws& ws, Tunnel::Impl& impl, websocket::close_reason reason) {
  auto [ec] = co_await ws.async_close(reason, tuple_awaitable);
  if (ec) co_return fail(impl.transport("close", ec));
  co_return Result<>{};
}

template <class Ws>
asio::awaitable<Result<>> pingMessage(Ws& ws, Tunnel::Impl& impl) {
  auto [ec] = co_await ws.async_ping({}, tuple_awaitable);
  if (ec) co_return fail(impl.transport("ping", ec));
  co_return Result<>{};
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tunnel::~Tunnel() = default;

Result<Message> Tunnel::read() {
  auto& i = *impl_;
  return i.tls ? i.call(readMessage(*i.tls, i)) : i.call(readMessage(*i.plain, i));
}

void Tunnel::setReadLimit(size_t bytes) {
  auto& i = *impl_;
  asio::post(i.io, [&i, bytes] {
    if (i.tls) {
      i.tls->read_message_max(bytes);
    } else {
      i.plain->read_message_max(bytes);
    }
  });
}

Result<> Tunnel::writeBinary(std::string_view data) {
  auto& i = *impl_;
  std::lock_guard lock(i.writeMu);
  return i.tls ? i.call(writeMessage(*i.tls, i, data, false)) : i.call(writeMessage(*i.plain, i, data, false));
}

Result<> Tunnel::writeText(std::string_view data) {
  auto& i = *impl_;
  std::lock_guard lock(i.writeMu);
  return i.tls ? i.call(writeMessage(*i.tls, i, data, true)) : i.call(writeMessage(*i.plain, i, data, true));
}

Result<> Tunnel::close(int code, std::string_view reason) {
  auto& i = *impl_;
  websocket::close_reason r(websocket::close_code(code), beast::string_view(reason.data(), reason.size()));
  return i.tls ? i.call(closeMessage(*i.tls, i, r)) : i.call(closeMessage(*i.plain, i, r));
}

void Tunnel::closeNow() { impl_->drop(); }

Result<> Tunnel::ping(milliseconds timeout) {
  auto& i = *impl_;
  uint64_t before = i.pongs.count();
  auto sent = i.tls ? i.call(pingMessage(*i.tls, i)) : i.call(pingMessage(*i.plain, i));
  if (!sent) return sent;
  std::unique_lock lock(i.pongs.mu);
  if (!i.pongs.cv.wait_for(lock, timeout, [&] { return i.pongs.pongs != before; })) {
    return fail(Error(fmt::format("websocket: no pong within {}", showDuration(timeout)), ErrorKind::deadline));
  }
  return {};
}

Result<> keepAliveEvery(Tunnel& tunnel, const DoneSignal& done, milliseconds interval, milliseconds pingTimeout) {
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

// ---- Dial -----------------------------------------------------------------

namespace {

template <class Ws>
asio::awaitable<Result<>> upgrade(Ws& ws, const Url& url, std::vector<Header> headers) {
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    req.set(http::field::user_agent, fmt::format("vx/{}", currentVersion()));
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.authority, url.target, tuple_awaitable);
  if (ec == websocket::error::upgrade_declined) {
    co_return failf("websocket: bad handshake: HTTP status {} {}", res.result_int(), std::string_view(res.reason()));
  }
  if (ec) co_return failf("websocket: handshake: {}", errorText(ec));
  co_return Result<>{};
}

asio::awaitable<Result<>> openTunnel(Tunnel::Impl& impl, Url url, std::optional<Proxy> proxy,
                                     std::vector<Header> headers, milliseconds connectLimit) {
  auto opened = co_await openConnection(impl.lowest(), url, proxy, true, connectLimit);
  if (!opened) co_return opened;
  setKeepAlive(impl.lowest(), kTcpKeepAlive);
  if (impl.tls) {
    auto secured = co_await handshakeTls(impl.tls->next_layer().next_layer(), url.host);
    if (!secured) co_return secured;
    co_return co_await upgrade(*impl.tls, url, std::move(headers));
  }
  co_return co_await upgrade(*impl.plain, url, std::move(headers));
}

}  // namespace

Result<std::shared_ptr<Tunnel>> dialWebSocket(const Env& env, std::string_view wsURL, std::vector<Header> headers,
                                              DialLimits limits, const CancelToken* cancel) {
  auto url = parseUrl(wsURL);
  if (!url) return fail(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") return failf("websocket: bad scheme {:?}", url->scheme);
  auto proxy = proxyFor(env, *url);
  if (!proxy) return fail(proxy.error());

  auto impl = std::make_unique<Tunnel::Impl>();
  if (url->tls()) {
    auto ctx = makeClientTls(env);
    if (!ctx) return fail(ctx.error());
    impl->tlsCtx = *ctx;
    impl->tls = std::make_unique<TlsWs>(impl->io, *impl->tlsCtx);
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->io);
  }

  // The opening runs on this thread, checked against the bound and the
  // cancellation between short slices.
  std::optional<Result<>> out;
  asio::co_spawn(impl->io, openTunnel(*impl, *url, *proxy, std::move(headers), limits.connect),
                 [&out](std::exception_ptr e, Result<> r) {
                   out = e ? Result<>(fail(Error("websocket: dial failed"))) : std::move(r);
                 });
  auto deadline = SteadyClock::now() + limits.open;
  while (!out) {
    auto now = SteadyClock::now();
    if (now >= deadline || (cancel != nullptr && cancel->cancelled())) break;
    impl->io.run_for(std::min<SteadyClock::duration>(milliseconds(50), deadline - now));
  }
  if (!out) {
    impl->lowest().close();
    impl->io.run();  // lets the opening unwind
    if (cancel != nullptr && cancel->cancelled()) return fail(Error("websocket: dial cancelled", ErrorKind::cancelled));
    return fail(Error(fmt::format("websocket: opening took longer than {}", showDuration(limits.open)),
                      ErrorKind::deadline));
  }
  if (!*out) return fail(out->error());
  if (impl->tls) {
    tune(*impl->tls, impl->pongs, true);
    impl->tls->read_message_max(kDefaultReadLimit);
  } else {
    tune(*impl->plain, impl->pongs, true);
    impl->plain->read_message_max(kDefaultReadLimit);
  }
  impl->start();
  return std::make_shared<Tunnel>(std::move(impl));
}

// ---- Relays ---------------------------------------------------------------

namespace {

// What the tasks of one relay share; lives in the relay's own coroutine frame.
struct RelayState {
  explicit RelayState(const asio::any_io_executor& ex) : wake(ex), keepTimer(ex), drainTimer(ex) {}
  asio::steady_timer wake;        // cancelled to wake the relay's main task
  asio::steady_timer keepTimer;
  asio::steady_timer drainTimer;
  int copiesDone = 0;
  int tasks = 0;                  // tasks still running
  bool drainExpired = false;
  bool finished = false;          // the relay is closing both sides itself
  bool closing = false;           // a closing handshake was started
  std::optional<Error> dropped;   // why the keep-alive dropped the tunnel

  void taskDone() {
    --tasks;
    wake.cancel();
  }
};

template <class Pred>
asio::awaitable<void> waitUntil(RelayState& st, Pred pred) {
  while (!pred()) {
    st.wake.expires_at(SteadyClock::time_point::max());
    co_await st.wake.async_wait(tuple_awaitable);
  }
}

Error streamError(const RelayState& st, std::string_view what, const boost::system::error_code& ec) {
  if (st.drainExpired) return Error(fmt::format("{}: i/o timeout", what), ErrorKind::deadline);
  if (st.dropped) return *st.dropped;
  if (st.finished) return closedConnError();
  return Error(fmt::format("{}: {}", what, errorText(ec)));
}

// The byte-stream view's reading of how the tunnel ended: 1000/1001 is end of stream.
template <class Ws>
std::optional<Error> tunnelEnd(Ws& ws, const RelayState& st, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    auto code = ws.reason().code;
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away) return std::nullopt;
    return closeError(ws.reason());
  }
  // After our own close 1000 the layer ends a pending or later read with
  // operation_aborted; the stream ended as the peer's answer says.
  if (ec == asio::error::operation_aborted && st.closing && !st.finished && !st.drainExpired && !st.dropped) {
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
  co_await ws.async_close(reason, tuple_awaitable);
}

// A text message is not part of a byte stream: close with 1003 and fail.
template <class Ws>
asio::awaitable<std::optional<Error>> refuseText(Ws& ws, RelayState& st) {
  co_await closeOnce(ws, st, websocket::close_reason(websocket::close_code::unknown_data));
  co_return Error("websocket: text message in a byte stream");
}

// The copy tasks' calls on the local side. The socket or descriptor is in
// non-blocking mode, so a call the kernel can serve at once is made directly and
// only one that would wait goes through the reactor: while bytes flow this saves
// a trip through the scheduler (and an epoll_wait) per buffer. Every copy loop
// still suspends on the tunnel once per turn, so no task starves the others.
template <class Stream>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> readLocal(Stream& s, asio::mutable_buffer b,
                                                                          const RelayState& st) {
  // Past the drain limit a direct read must not keep the copy going.
  if (st.drainExpired || st.finished) co_return std::tuple{make_error_code(asio::error::operation_aborted), 0};
  boost::system::error_code ec;
  size_t n = s.read_some(b, ec);
  if (!wouldBlock(ec)) co_return std::tuple{ec, n};
  co_return co_await s.async_read_some(b, tuple_awaitable);
}

template <class Stream>
asio::awaitable<boost::system::error_code> writeLocal(Stream& s, const char* p, size_t n, const RelayState& st) {
  if (st.drainExpired || st.finished) co_return make_error_code(asio::error::operation_aborted);
  boost::system::error_code ec;
  size_t done = s.write_some(asio::buffer(p, n), ec);
  if (wouldBlock(ec)) {
    ec = {};
    done = 0;
  }
  if (ec || done == n) co_return ec;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(p + done, n - done), tuple_awaitable);
  co_return wec;
}

// Reads the next piece of the byte stream into `buf`. The layer reads a frame's
// head and the rest of its payload separately; while more of the same message
// has already arrived, it is gathered up to the buffer's size, so the local side
// gets one write per message instead of one per piece. Bytes still on their way
// are not waited for: what came is passed on at once. Bytes gathered before an
// error are returned with it, to be written before the error is acted on.
template <class Ws>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> readTunnel(Ws& ws, std::span<char> buf) {
  auto& sock = beast::get_lowest_layer(ws).socket();
  auto arrived = [&sock] {
    boost::system::error_code aec;
    return sock.available(aec) > 0 && !aec;
  };
  auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
  while (!ec && n > 0 && n < buf.size() && !ws.got_text() && !ws.is_message_done() && arrived()) {
    auto [mec, m] = co_await ws.async_read_some(asio::buffer(buf.data() + n, buf.size() - n), tuple_awaitable);
    ec = mec;
    n += m;
  }
  co_return std::tuple{ec, n};
}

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
asio::awaitable<void> tunnelToLocal(Ws& ws, tcp::socket& sock, RelayState& st) {
  std::array<char, kRelayBuffer> buf;
  std::optional<Error> end;
  for (;;) {
    auto [ec, n] = co_await readTunnel(ws, buf);
    if (ws.got_text()) {
      end = co_await refuseText(ws, st);
      break;
    }
    if (n > 0) {
      if (auto wec = co_await writeLocal(sock, buf.data(), n, st)) {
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
  ++st.copiesDone;
  st.taskDone();
}

template <class Ws>
asio::awaitable<void> localToTunnel(Ws& ws, tcp::socket& sock, RelayState& st) {
  std::array<char, kRelayBuffer> buf;
  std::optional<Error> end;
  for (;;) {
    auto [ec, n] = co_await readLocal(sock, asio::buffer(buf), st);
    if (ec == asio::error::eof) break;
    if (ec) {
      end = streamError(st, "read tcp", ec);
      break;
    }
    auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), tuple_awaitable);
    if (wec) {
      // The peer's close arrived first: the reading side reports how it ended,
      // and the layer is answering the close, so leave the connection to it.
      if (!ws.is_open() && !st.finished && !st.drainExpired && !st.dropped) break;
      end = streamError(st, "websocket: write", wec);
      break;
    }
  }
  if (cleanEnd(end ? &*end : nullptr)) {
    co_await closeOnce(ws, st, websocket::close_code::normal);
  } else {
    dropWs(ws);
  }
  ++st.copiesDone;
  st.taskDone();
}

// Pings on a fixed beat; a ping that fails or is not answered in time drops
// the tunnel so that both copies end.
template <class Ws>
asio::awaitable<void> relayKeepAlive(Ws& ws, PongWatch& pongs, RelayState& st, RelayTimings tm) {
  auto next = SteadyClock::now();
  while (!st.finished) {
    next += tm.pingInterval;
    st.keepTimer.expires_at(next);
    co_await st.keepTimer.async_wait(tuple_awaitable);
    if (st.finished) break;
    if (st.closing) continue;  // the closing handshake has its own bound
    uint64_t before = pongs.count();
    auto [ec] = co_await ws.async_ping({}, tuple_awaitable);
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
      co_await st.keepTimer.async_wait(tuple_awaitable);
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
asio::awaitable<void> pumpCore(Ws& ws, PongWatch& pongs, tcp::socket& sock, RelayTimings tm) {
  auto ex = co_await asio::this_coro::executor;
  RelayState st(ex);
  ws.read_message_max(0);  // the byte-stream view takes messages of any size
  ws.binary(true);
  boost::system::error_code nb;
  sock.non_blocking(true, nb);  // for readLocal and writeLocal
  st.tasks = 3;
  asio::co_spawn(ex, relayKeepAlive(ws, pongs, st, tm), asio::detached);
  asio::co_spawn(ex, tunnelToLocal(ws, sock, st), asio::detached);
  asio::co_spawn(ex, localToTunnel(ws, sock, st), asio::detached);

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
    co_await st.wake.async_wait(tuple_awaitable);
  }
}

asio::awaitable<void> pumpTunnel(Tunnel::Impl& impl, NativeSocket fd, RelayTimings tm) {
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(isIPv6Socket(fd) ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    closeSocket(fd);
    impl.lowest().close();
    co_return;
  }
  if (impl.tls) {
    co_await pumpCore(*impl.tls, impl.pongs, sock, tm);
  } else {
    co_await pumpCore(*impl.plain, impl.pongs, sock, tm);
  }
}

}  // namespace

void pump(std::shared_ptr<Tunnel> tunnel, TcpConn conn, const RelayTimings& timings) {
  auto& impl = tunnel->impl();
  asio::co_spawn(impl.io, pumpTunnel(impl, conn.release(), timings), asio::use_future).wait();
}

#ifndef _WIN32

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

template <class Ws>
asio::awaitable<void> inputToTunnel(Ws& ws, Descriptor& in, RelayState& st) {
  std::array<char, kRelayBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await readLocal(in, asio::buffer(buf), st);
    if (ec) break;
    auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), tuple_awaitable);
    if (wec) break;
  }
  if (!st.finished) co_await closeOnce(ws, st, websocket::close_code::normal);
  ++st.copiesDone;
  st.taskDone();
}

template <class Ws>
asio::awaitable<void> tunnelToOutput(Ws& ws, Descriptor& out, RelayState& st) {
  std::array<char, kRelayBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await readTunnel(ws, buf);
    if (ws.got_text()) {
      co_await refuseText(ws, st);
      break;
    }
    if (n > 0 && co_await writeLocal(out, buf.data(), n, st)) break;
    if (ec) break;
  }
  ++st.copiesDone;
  st.taskDone();
}

template <class Ws>
asio::awaitable<void> bridgeCore(Ws& ws, PongWatch& pongs, int inFd, int outFd, RelayTimings tm) {
  auto ex = co_await asio::this_coro::executor;
  RelayState st(ex);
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
  asio::co_spawn(ex, relayKeepAlive(ws, pongs, st, tm), asio::detached);
  asio::co_spawn(ex, inputToTunnel(ws, in, st), asio::detached);
  asio::co_spawn(ex, tunnelToOutput(ws, out, st), asio::detached);

  co_await waitUntil(st, [&] { return st.copiesDone >= 1; });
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
}

asio::awaitable<void> bridgeTunnel(Tunnel::Impl& impl, int inFd, int outFd, RelayTimings tm) {
  if (impl.tls) {
    co_await bridgeCore(*impl.tls, impl.pongs, inFd, outFd, tm);
  } else {
    co_await bridgeCore(*impl.plain, impl.pongs, inFd, outFd, tm);
  }
}

}  // namespace

void stdioBridge(std::shared_ptr<Tunnel> tunnel, const RelayTimings& timings, int inFd, int outFd) {
  auto& impl = tunnel->impl();
  asio::co_spawn(impl.io, bridgeTunnel(impl, inFd, outFd, timings), asio::use_future).wait();
}

#else  // Windows: console and pipe handles cannot join the I/O loop; blocking threads instead.

void stdioBridge(std::shared_ptr<Tunnel> tunnel, const RelayTimings& timings, int inFd, int outFd) {
  tunnel->setReadLimit(0);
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

#endif

// ---- Local TCP ------------------------------------------------------------

struct TcpListener::Impl {
  asio::io_context io{1};
  tcp::acceptor acc{io};
  std::mutex acceptMu;
  std::atomic<bool> closed{false};
  std::string bound;
  uint16_t port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() = default;
uint16_t TcpListener::port() const { return impl_->port; }
std::string TcpListener::address() const { return impl_->bound; }

Result<TcpConn> TcpListener::accept() {
  auto& i = *impl_;
  std::lock_guard lock(i.acceptMu);
  if (i.closed) return fail(closedConnError());
  std::optional<Result<TcpConn>> out;
  i.acc.async_accept([&out, &i](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      out = i.closed ? fail(closedConnError()) : failf("accept tcp {}: {}", i.bound, errorText(ec));
    } else {
      NativeSocket fd = s.release();
      makeBlocking(fd);
      out = TcpConn(fd);
    }
  });
  i.io.restart();
  i.io.run();
  if (!out) return fail(closedConnError());
  return std::move(*out);
}

void TcpListener::close() {
  auto& i = *impl_;
  i.closed = true;
  asio::post(i.io, [&i] {
    boost::system::error_code ec;
    i.acc.close(ec);
  });
}

namespace {

// Opens a listening socket on "host:port" ("" or "0.0.0.0" for all IPv4 addresses).
Result<std::string> listenOn(tcp::acceptor& acc, std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  boost::system::error_code ec;
  tcp::resolver resolver(acc.get_executor());
  auto results = resolver.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return failf("listen tcp {}: {}", addr, errorText(ec));
  tcp::endpoint ep = results.begin()->endpoint();
  if (acc.open(ep.protocol(), ec); ec) return failf("listen tcp {}: socket: {}", addr, errorText(ec));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return failf("listen tcp {}: bind: {}", addr, errorText(ec));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return failf("listen tcp {}: {}", addr, errorText(ec));
  }
  auto local = acc.local_endpoint(ec);
  return local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                 : fmt::format("{}:{}", local.address().to_string(), local.port());
}

asio::awaitable<Result<tcp::socket>> dialTarget(std::string addr, milliseconds limit) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return fail(hp.error());
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  Url url;
  url.host = hp->host;
  url.port = hp->port;
  auto r = co_await openConnection(stream, url, std::nullopt, false, limit);
  if (!r) co_return fail(r.error());
  co_return stream.release_socket();
}

}  // namespace

Result<std::unique_ptr<TcpListener>> listenTCP(std::string_view addr) {
  auto impl = std::make_unique<TcpListener::Impl>();
  auto bound = listenOn(impl->acc, addr);
  if (!bound) return fail(bound.error());
  impl->bound = *bound;
  impl->port = impl->acc.local_endpoint().port();
  return std::make_unique<TcpListener>(std::move(impl));
}

namespace {
asio::awaitable<Result<TcpConn>> dialConn(std::string addr, milliseconds limit) {
  auto s = co_await dialTarget(std::move(addr), limit);
  if (!s) co_return fail(s.error());
  NativeSocket fd = s->release();
  makeBlocking(fd);
  co_return TcpConn(fd);
}
}  // namespace

Result<TcpConn> dialTCP(std::string_view addr, milliseconds timeout) {
  asio::io_context io{1};
  auto done = asio::co_spawn(io, dialConn(std::string(addr), timeout), asio::use_future);
  io.run();
  return done.get();
}

// ---- Forwarder ------------------------------------------------------------

struct ForwardServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acc{io};
  std::string target;
  RelayTimings timings;
  std::string bound;
  std::optional<Error> failure;
  std::atomic<bool> stopping{false};
};

namespace {

// A request whose Origin names another host than the one it was sent to is
// refused (a page in a browser must not reach the target through us).
bool sameOrigin(const http::request<http::string_body>& req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  auto url = parseUrl(std::string(origin->value()));
  return url && beast::iequals(url->authority, req[http::field::host]);
}

asio::awaitable<void> answer(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                             http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple_awaitable);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serveTunnel(tcp::socket sock, std::string target, RelayTimings tm) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  stream.expires_after(kHeaderReadLimit);
  auto [rec, rn] = co_await http::async_read(stream, buf, req, tuple_awaitable);
  stream.expires_never();
  if (rec) co_return;
  if (!websocket::is_upgrade(req)) {
    co_await answer(stream, req, http::status::upgrade_required, "websocket upgrade required\n");
    co_return;
  }
  if (!sameOrigin(req)) {
    co_await answer(stream, req, http::status::forbidden, "request origin not allowed\n");
    co_return;
  }
  PlainWs ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, fmt::format("vx/{}", currentVersion())); }));
  auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
  if (aec) co_return;
  PongWatch pongs;
  tune(ws, pongs, false);
  auto dialed = co_await dialTarget(target, kTargetDialLimit);
  if (!dialed) {
    co_await ws.async_close(websocket::close_reason(websocket::close_code::internal_error, "dial target"),
                            tuple_awaitable);
    co_return;
  }
  co_await pumpCore(ws, pongs, *dialed, tm);
}

asio::awaitable<void> acceptLoop(ForwardServer::Impl& s) {
  asio::steady_timer pause(s.io);
  for (;;) {
    auto [ec, sock] = co_await s.acc.async_accept(tuple_awaitable);
    if (s.stopping) co_return;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      s.failure = Error(fmt::format("accept tcp {}: {}", s.bound, errorText(ec)));
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: wait a little, as servers do, and go on.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    asio::co_spawn(s.io, serveTunnel(std::move(sock), s.target, s.timings), asio::detached);
  }
}

}  // namespace

ForwardServer::ForwardServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ForwardServer::~ForwardServer() = default;
std::string ForwardServer::address() const { return impl_->bound; }
uint16_t ForwardServer::port() const { return impl_->acc.local_endpoint().port(); }

Result<> ForwardServer::run() {
  auto& s = *impl_;
  asio::co_spawn(s.io, acceptLoop(s), asio::detached);
  s.io.run();
  if (s.failure && !s.stopping) return fail(*s.failure);
  return {};
}

void ForwardServer::stop() {
  auto& s = *impl_;
  s.stopping = true;
  asio::post(s.io, [&s] {
    boost::system::error_code ec;
    s.acc.close(ec);
    s.io.stop();
  });
}

Result<std::unique_ptr<ForwardServer>> listenForward(std::string_view listenAddr, std::string_view targetAddr,
                                                     const RelayTimings& timings) {
  auto impl = std::make_unique<ForwardServer::Impl>();
  auto bound = listenOn(impl->acc, listenAddr);
  if (!bound) return fail(bound.error());
  impl->bound = *bound;
  impl->target = std::string(targetAddr);
  impl->timings = timings;
  return std::make_unique<ForwardServer>(std::move(impl));
}

Result<> serveForward(std::string_view listenAddr, std::string_view targetAddr) {
  auto server = listenForward(listenAddr, targetAddr);
  if (!server) return fail(server.error());
  return (*server)->run();
}

}  // namespace vx::net
