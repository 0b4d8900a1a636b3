// Opening a tunnel: connect (through a proxy when one applies), TLS, and the
// WebSocket upgrade with the caller's headers, under one bound.
#include <boost/beast/http.hpp>

#include "base/version.h"
#include "net/tunnel_impl.h"

// GCC 12 takes a coroutine frame's own operator delete for a mismatch with its
// operator new when the dial's coroutines are inlined into one another (a false
// positive on coroutine frames: the frame allocates and frees through the same
// awaitable_frame_base).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vx::net {

namespace http = beast::http;

namespace {

// Runs on a stream whose lower layers are already connected. `url` is a reference into the frame
// of openTunnel, which stays alive while it awaits this.
template <class Ws>
asio::awaitable<Result<>> upgrade(Ws& ws, const Url& url, std::vector<Header> headers) {
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::request_type& req) {
        req.set(http::field::user_agent, fmt::format("vx/{}", currentVersion()));
        // set() replaces a field of the same name, so a caller's User-Agent wins over the one
        // above, and of two headers with one name the later stays.
        for (const auto& h : headers) req.set(h.name, h.value);
      }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.authority, url.target, kTupleAwaitable);
  // The server answered, but not with 101. `res` then holds its answer, so a 403 reads "HTTP
  // status 403" plus the reason sent.
  if (ec == websocket::error::upgrade_declined) {
    co_return failf("websocket: bad handshake: HTTP status {} {}", res.result_int(),
                    std::string_view(res.reason()));
  }
  if (ec) co_return failf("websocket: handshake: {}", errorText(ec));
  co_return Result<>{};
}

// Everything but `impl` is taken by value and so lives in the coroutine frame; `impl` must outlive
// the coroutine.
asio::awaitable<Result<>> openTunnel(Tunnel::Impl& impl, Url url, std::optional<Proxy> proxy,
                                     std::vector<Header> headers, milliseconds connectLimit) {
  auto opened = co_await openConnection(impl.lowest(), url, proxy, true, connectLimit);
  if (!opened) co_return opened;
  setKeepAlive(impl.lowest(), kTcpKeepAlive);
  if (impl.tls) {
    // Two layers down from the WebSocket, past ClosingLayer, is the TLS stream itself.
    auto secured = co_await handshakeTls(impl.tls->next_layer().next_layer(), url.host);
    if (!secured) co_return secured;
    co_return co_await upgrade(*impl.tls, url, std::move(headers));
  }
  co_return co_await upgrade(*impl.plain, url, std::move(headers));
}

}  // namespace

Result<std::shared_ptr<Tunnel>> dialWebSocket(const Env& env, std::string_view wsURL,
                                              std::vector<Header> headers, DialLimits limits,
                                              const CancelToken* cancel) {
  auto url = parseUrl(wsURL);
  if (!url) return fail(url.error());
  // http and https are refused here; toWSS or sessionURL converts them beforehand.
  if (url->scheme != "ws" && url->scheme != "wss")
    return failf("websocket: bad scheme {:?}", url->scheme);
  TunnelTrace trace{
      .on = trace::requested(env), .label = trace::url(wsURL), .opened = SteadyClock::now()};
  if (trace.on) {
    trace::linef("websocket GET {}", trace.label);
    for (const auto& h : headers) trace::linef("  > {}", trace::header(h.name, h.value));
  }
  auto proxy = proxyFor(env, *url, /*systemProxy=*/true);
  if (!proxy) return fail(proxy.error());
  if (trace.on) traceProxy(*proxy, true);

  auto impl = std::make_unique<Tunnel::Impl>();
  // Exactly one of `tls` and `plain` gets set, before anything calls withWs() or lowest(): both
  // test `tls` and otherwise dereference `plain`.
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
  // The bound starts here, after the proxy lookup and TLS setup, while the traced times count from
  // `trace.opened`.
  auto deadline = SteadyClock::now() + limits.open;
  while (!out) {
    auto now = SteadyClock::now();
    if (now >= deadline || (cancel != nullptr && cancel->cancelled())) break;
    // With 20 ms left the slice is 20 ms, otherwise 50 ms, which is about how late a cancellation
    // can be noticed.
    impl->io.run_for(std::min<SteadyClock::duration>(milliseconds(50), deadline - now));
  }
  auto failed = [&trace](const Error& e) {
    if (trace.on) {
      trace::linef("  failed after {}: {}", trace::took(SteadyClock::now() - trace.opened),
                   e.message());
    }
    return fail(e);
  };
  if (!out) {
    // Closing the socket fails the pending operation. The coroutine refers to `*impl` and its
    // completion writes `out`, so both must still exist while it finishes.
    impl->lowest().close();
    impl->io.run();  // lets the opening unwind
    // Cancellation is tested first, so it is the error reported even when the deadline has passed
    // too.
    if (cancel != nullptr && cancel->cancelled())
      return failed(Error("websocket: dial cancelled", ErrorKind::cancelled));
    return failed(
        Error(fmt::format("websocket: opening took longer than {}", showDuration(limits.open)),
              ErrorKind::deadline));
  }
  if (!*out) return failed(out->error());
  if (trace.on) {
    trace::linef("  < HTTP 101 ({})", trace::took(SteadyClock::now() - trace.opened));
  }
  impl->trace = std::move(trace);
  // Done before start(), while no other thread touches the stream.
  impl->withWs([&](auto& ws) {
    tune(ws, impl->pongs, true);
    ws.read_message_max(kDefaultReadLimit);
  });
  // The loop may have stopped when the opening left it without work; start() restarts it and keeps
  // it running on the tunnel's own thread.
  impl->start();
  return std::make_shared<Tunnel>(std::move(impl));
}

}  // namespace vx::net
