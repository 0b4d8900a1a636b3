// Local TCP for the relays: the loopback listener, connecting to a target
// within a limit, and the listening socket the forwarder shares.
#include <boost/asio/use_future.hpp>

#include "net/socket_ops.h"
#include "net/tunnel_impl.h"

namespace vx::net {

namespace detail {

// The last colon splits, so "[::1]:80" gives host "::1" and port "80", while a bare "::1" would
// give ":" and "1". Neither part is checked: "host:" gives an empty port.
Result<HostPort> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return failf("address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{host, std::string(addr.substr(colon + 1))};
}

// Opens a listening socket on "host:port" ("" or "0.0.0.0" for all IPv4 addresses).
Result<std::string> listenOn(tcp::acceptor& acc, std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  boost::system::error_code ec;
  tcp::resolver resolver(acc.get_executor());
  // numeric_service takes the port as a number only; a service name such as "http" fails here.
  auto results = resolver.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return failf("listen tcp {}: {}", addr, errorText(ec));
  // Only the first address found is bound, even when a name resolves to several.
  tcp::endpoint ep = results.begin()->endpoint();
  if (acc.open(ep.protocol(), ec); ec)
    return failf("listen tcp {}: socket: {}", addr, errorText(ec));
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
  // The socket leaves the stream, whose destructor would otherwise close it.
  co_return stream.release_socket();
}

}  // namespace detail

struct TcpListener::Impl {
  // Nothing here runs this context; the acceptor needs it to exist, and waiting goes through
  // ListenWait instead.
  asio::io_context io{1};
  tcp::acceptor acc{io};
  std::unique_ptr<ListenWait> waiter;  // declared after acc: ends while the listener is open
  // Held for a whole accept, so that one thread at a time pairs wait with take. close must not
  // lock it: a blocked accept would keep it waiting.
  std::mutex acceptMu;
  std::atomic<bool> closed{false};
  std::string bound;
  uint16_t port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() = default;
uint16_t TcpListener::port() const {
  return impl_->port;
}
std::string TcpListener::address() const {
  return impl_->bound;
}

Result<TcpConn> TcpListener::accept() {
  auto& i = *impl_;
  std::lock_guard lock(i.acceptMu);
  for (;;) {
    if (i.closed) return fail(closedConnError());
    auto ready = i.waiter->wait();
    if (!ready) return fail(wrapf(ready.error(), "accept tcp {}: {}", i.bound, ready.error()));
    if (!*ready || i.closed) return fail(closedConnError());
    auto s = i.waiter->take();
    if (!s) return fail(wrapf(s.error(), "accept tcp {}: {}", i.bound, s.error()));
    // An invalid socket without an error means the connection vanished between wait and take; the
    // loop waits for the next one.
    if (*s != TcpConn::kInvalid) return TcpConn(*s);
  }
}

// The flag is set before the wake, so an accept that wakes, or one that starts later, finds it.
// The listening socket itself stays open until Impl is destroyed.
void TcpListener::close() {
  impl_->closed = true;
  impl_->waiter->wake();
}

Result<std::unique_ptr<TcpListener>> listenTCP(std::string_view addr) {
  auto impl = std::make_unique<TcpListener::Impl>();
  auto bound = listenOn(impl->acc, addr);
  if (!bound) return fail(bound.error());
  auto waiter = ListenWait::watch(impl->acc.native_handle());
  if (!waiter) return fail(wrapf(waiter.error(), "listen tcp {}: {}", addr, waiter.error()));
  impl->waiter = std::move(*waiter);
  impl->bound = *bound;
  impl->port = impl->acc.local_endpoint().port();
  return std::make_unique<TcpListener>(std::move(impl));
}

namespace {
asio::awaitable<Result<TcpConn>> dialConn(std::string addr, milliseconds limit) {
  auto s = co_await dialTarget(addr, limit);
  if (!s) co_return fail(s.error());
  boost::system::error_code ec;
  NativeSocket fd = s->release(ec);
  if (ec) co_return failf("dial tcp {}: {}", addr, errorText(ec));
  // Asio may have left the descriptor non-blocking, and TcpConn's read and writeAll would then
  // fail instead of waiting.
  makeBlocking(fd);
  co_return TcpConn(fd);
}
}  // namespace

// Blocks the calling thread: a private context runs the coroutine there, and run returns once it
// has finished, so the future is ready when get is called.
Result<TcpConn> dialTCP(std::string_view addr, milliseconds timeout) {
  asio::io_context io{1};
  auto done = asio::co_spawn(io, dialConn(std::string(addr), timeout), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace vx::net
