// Local TCP for the relays: the loopback listener, connecting to a target
// within a limit, and the listening socket the forwarder shares.
#include <boost/asio/use_future.hpp>

#include "net/tunnel_impl.h"

namespace vx::net {

namespace detail {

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
  auto results = resolver.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return failf("listen tcp {}: {}", addr, errorText(ec));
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
  co_return stream.release_socket();
}

}  // namespace detail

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
uint16_t TcpListener::port() const {
  return impl_->port;
}
std::string TcpListener::address() const {
  return impl_->bound;
}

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

}  // namespace vx::net
