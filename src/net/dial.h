// Opening connections, shared by the HTTP client and the tunnel dial: URL
// splitting, proxy choice from the environment, TCP connect with a limit,
// HTTP CONNECT through a proxy, and TLS settings. Internal to vx_net.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vx::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The completion token of every awaited operation: the results as a tuple,
// errors included, instead of an exception.
inline constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// An absolute URL cut into what a connection needs.
struct Url {
  std::string scheme;     // lower case: http, https, ws, wss
  std::string host;       // without brackets for IPv6 literals
  std::string port;       // explicit or the scheme's default
  std::string authority;  // host[:port] as written in the URL (the Host header)
  std::string target;     // path and query, "/" at least
  std::string userinfo;   // decoded "user:password", only for proxy URLs
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  std::string hostPort() const;  // host:port, brackets around IPv6 literals
};
Result<Url> parseUrl(std::string_view text);

// The proxy to use for one destination.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." from the proxy URL's user info, or ""
  std::string hostPort() const;
};

// Whether NO_PROXY-style list `noProxy` exempts host:port.
bool bypassProxy(std::string_view noProxy, std::string_view host, std::string_view port);
// The proxy for a destination: HTTPS_PROXY/https_proxy for https and wss,
// HTTP_PROXY/http_proxy for http and ws, unless NO_PROXY/no_proxy exempts it;
// without a variable, the system's settings when `systemProxy` allows them
// (the tunnel dial does; the HTTP clients do not).
Result<std::optional<Proxy>> proxyFor(const Env& env, const Url& dest, bool systemProxy);

// Tells the trace which proxy a connection goes through ("  no proxy" without
// one); `tunnel` when it is asked for a CONNECT tunnel. Its credentials are
// never shown.
void traceProxy(const std::optional<Proxy>& proxy, bool tunnel);

// Resolves and connects `stream` to the proxy when there is one, else to the
// destination; each connect attempt is limited to `connectLimit`. With a proxy
// and `tunnel`, asks it for a CONNECT tunnel to the destination first.
// Error texts read like "dial tcp 127.0.0.1:9: connection refused".
asio::awaitable<Result<>> openConnection(beast::tcp_stream& stream, const Url& dest,
                                         const std::optional<Proxy>& proxy, bool tunnel,
                                         std::chrono::milliseconds connectLimit);

// A client TLS context with peer verification: against the system roots
// (SSL_CERT_FILE / SSL_CERT_DIR from `env` honoured), or only against the
// certificates of `caPEM` when it is not empty; `minVersion` is an OpenSSL
// protocol version (TLS1_2_VERSION unless a caller asks for more).
Result<std::shared_ptr<asio::ssl::context>> makeClientTls(const Env& env,
                                                          std::string_view caPEM = {},
                                                          int minVersion = 0);

// The TLS handshake as a client of `host`: SNI for names, host-name or IP check.
asio::awaitable<Result<>> handshakeTls(beast::ssl_stream<beast::tcp_stream>& stream,
                                       const std::string& host);

// Turns TCP keep-alive on with the given period where the platform allows it.
void setKeepAlive(beast::tcp_stream& stream, std::chrono::seconds period);

// The text of a system or library error, starting in lower case.
std::string errorText(const boost::system::error_code& ec);

}  // namespace vx::net::detail

#include "net/socket_ops.h"
