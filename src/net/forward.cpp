// The forwarder: an HTTP server that accepts tunnels and pumps each to a TCP
// target. All its relays run on the one thread that calls run().
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/version.h"
#include "net/tunnel_impl.h"

namespace vx::net {

namespace http = beast::http;

// Declared before the acceptor, the io_context is also destroyed after it, as the acceptor needs.
// Only `stopping` is atomic, because stop() may set it from another thread while the loop reads
// it.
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
  // Browsers send Origin with WebSocket requests; clients that are not browsers usually leave it
  // out and are let through.
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  auto url = parseUrl(std::string(origin->value()));
  // Only host and port are compared, as written and ignoring case. An Origin of "null" does not
  // parse as a URL and is refused.
  return url && beast::iequals(url->authority, req[http::field::host]);
}

asio::awaitable<void> answer(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                             http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the line that fills it.
  res.prepare_payload();
  co_await http::async_write(stream, res, kTupleAwaitable);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The arguments are taken by value because the coroutine runs detached and outlives the accept
// loop's turn that started it.
asio::awaitable<void> serveTunnel(tcp::socket sock, std::string target, RelayTimings tm) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  stream.expires_after(kHeaderReadLimit);
  auto [rec, rn] = co_await http::async_read(stream, buf, req, kTupleAwaitable);
  // The limit is for reading the request only; left on, it would cut the tunnel later.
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
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, fmt::format("vx/{}", currentVersion()));
  }));
  // The upgrade request has already been read, so it is passed in instead of being awaited from
  // the peer again.
  auto [aec] = co_await ws.async_accept(req, kTupleAwaitable);
  if (aec) co_return;
  PongWatch pongs;
  tune(ws, pongs, false);
  // The target is dialed only after the upgrade, so a failure is told to the peer in a WebSocket
  // close frame, not as an HTTP status.
  auto dialed = co_await dialTarget(target, kTargetDialLimit);
  if (!dialed) {
    co_await startClose(
        ws, websocket::close_reason(websocket::close_code::internal_error, "dial target"));
    co_return;
  }
  (void)co_await pumpCore(ws, pongs, *dialed, RelayPolicy{.timings = tm});
}

asio::awaitable<void> acceptLoop(ForwardServer::Impl& s) {
  asio::steady_timer pause(s.io);
  for (;;) {
    auto [ec, sock] = co_await s.acc.async_accept(kTupleAwaitable);
    // Checked before the error, because stop() closes the acceptor and the aborted accept must not
    // be recorded as a failure.
    if (s.stopping) co_return;
    // These mean that the acceptor itself is gone, so trying again could not succeed.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      s.failure = Error(fmt::format("accept tcp {}: {}", s.bound, errorText(ec)));
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: wait a little, as servers do, and go on.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTupleAwaitable);
      continue;
    }
    asio::co_spawn(s.io, serveTunnel(std::move(sock), s.target, s.timings), asio::detached);
  }
}

}  // namespace

ForwardServer::ForwardServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ForwardServer::~ForwardServer() = default;
std::string ForwardServer::address() const {
  return impl_->bound;
}
// Asks the open socket, so it also gives the port the system chose when port 0 was requested. The
// acceptor must still be open: local_endpoint() throws otherwise.
uint16_t ForwardServer::port() const {
  return impl_->acc.local_endpoint().port();
}

// Blocks until stop() or until no work is left. After a failed accept, tunnels already running are
// still served to their end before the error is returned.
Result<> ForwardServer::run() {
  auto& s = *impl_;
  asio::co_spawn(s.io, acceptLoop(s), asio::detached);
  s.io.run();
  if (s.failure && !s.stopping) return fail(*s.failure);
  return {};
}

void ForwardServer::stop() {
  auto& s = *impl_;
  // Set before the close is posted, so that the accept loop sees it when its pending accept is
  // aborted.
  s.stopping = true;
  // The acceptor may only be touched on the thread in run(), so the close is queued there.
  // Stopping the io_context then ends run() without waiting for open tunnels; a stop() made before
  // run() stays queued and ends it at its start.
  asio::post(s.io, [&s] {
    boost::system::error_code ec;
    s.acc.close(ec);
    s.io.stop();
  });
}

// Binds at once, so a bad or busy address fails here and the bound address is known before run().
// The target is not contacted until a tunnel arrives.
Result<std::unique_ptr<ForwardServer>> listenForward(std::string_view listenAddr,
                                                     std::string_view targetAddr,
                                                     const RelayTimings& timings) {
  auto impl = std::make_unique<ForwardServer::Impl>();
  auto bound = listenOn(impl->acc, listenAddr);
  if (!bound) return fail(bound.error());
  impl->bound = *bound;
  impl->target = std::string(targetAddr);
  impl->timings = timings;
  return std::make_unique<ForwardServer>(std::move(impl));
}

// The server stays local, so nobody can call stop() on it: this blocks until accepting fails.
Result<> serveForward(std::string_view listenAddr, std::string_view targetAddr) {
  auto server = listenForward(listenAddr, targetAddr);
  if (!server) return fail(server.error());
  return (*server)->run();
}

}  // namespace vx::net
