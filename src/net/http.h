// The HTTP(S) client every service call uses. Boost stays behind this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vx::net {

struct Header {
  std::string name;
  std::string value;
};

// Answers read into memory stop here: a service answer is a few hundred KiB at
// most, and an endless one must not take the machine's memory with it.
constexpr size_t kDefaultBodyLimit = size_t(32) << 20;
// A request without a timeout of its own ends when nothing has arrived for
// this long (connecting, waiting for the answer or reading it): there is no
// bound on the whole exchange, but a peer that accepts and then falls silent
// must not hold the caller for good.
constexpr std::chrono::seconds kIdleLimit{60};
// Longer header values are refused before sending; servers take far less.
constexpr size_t kMaxHeaderValue = size_t(16) << 10;

// Checks one outgoing header: a token name, and a value without control
// characters (CR or LF would split the request) of at most kMaxHeaderValue bytes.
Result<> checkHeader(std::string_view name, std::string_view value);

// Checks that the client could send to this URL: it parses, and it is
// absolute http:// or https://.
Result<> checkRequestUrl(std::string_view url);

enum class TlsFloor { tls12, tls13 };

struct HttpResponse;
class CancelToken;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::optional<std::string> body;  // no body (and no Content-Length) when empty optional
  // Bounds the whole exchange (connect, proxy, TLS, headers and body) when set;
  // without it the client's idle limit applies instead.
  std::optional<std::chrono::milliseconds> timeout;
  // Stop reading the body after this many bytes and keep what arrived (0: no cut).
  size_t maxBody = 0;
  // A body longer than this fails the request (0: no limit).
  size_t bodyLimit = kDefaultBodyLimit;
  // Trust only the certificates of this PEM text instead of the system roots.
  std::string caPEM;
  TlsFloor tlsFloor = TlsFloor::tls12;
  // When false, a redirect comes back as the response it is.
  bool followRedirects = true;
  // When set, the body of a 2xx answer goes here piece by piece as it arrives
  // instead of into `body` (bodyLimit does not apply: bound it with `timeout`).
  // An error from the sink ends the request with that error. Other answers
  // are read into `body` as usual.
  std::function<Result<>(std::string_view)> bodySink;
  // With bodySink: sees the status and headers of that 2xx answer before its
  // body (an announced length, say); an error ends the request with it.
  std::function<Result<>(const HttpResponse&)> onStreamHead;
  // When set, cancelling it ends the request at once (ErrorKind::cancelled),
  // even while no byte arrives.
  const CancelToken* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request, following redirects (at most 10). Transport failures are
  // errors; any HTTP status is a response. Credentials (Authorization, VX-Proof)
  // go only to the origin they were meant for, and a redirect from https to
  // http of a request that carries them is refused.
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;
};

// The real client: keeps connections alive between calls, takes proxies from
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY in `env` (never from the system's
// settings), verifies TLS against the system
// trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured). Safe for concurrent use.
std::shared_ptr<HttpClient> makeHttpClient(const Env& env);

// What a client applies to every request it sends, for a client that speaks
// to one server on its own terms rather than to the service.
struct ClientSettings {
  // Trust only the certificates of this PEM text (blocks that do not parse
  // are passed over) for requests that name no CA of their own.
  std::string caPEM;
  // Raises the floor of every request to at least this.
  TlsFloor tlsFloor = TlsFloor::tls12;
  // Bounds each request that sets no timeout of its own.
  std::optional<std::chrono::milliseconds> timeout;
  // Ends a request that has no timeout when nothing has arrived for this long
  // (ErrorKind::idle). Opening a connection counts as one wait.
  std::chrono::milliseconds idleLimit = kIdleLimit;
  // When false, no request follows a redirect, whatever it asks.
  bool followRedirects = true;
  // When true, a request that no proxy variable covers asks the system's own
  // proxy settings (Windows) as well. The service's client leaves them alone:
  // only the tunnel dial follows them.
  bool systemProxy = false;
};

// A client like the one above with its own settings; it shares nothing with
// other clients. Fails at once when `caPEM` holds no certificate.
Result<std::shared_ptr<HttpClient>> makeHttpClient(const Env& env, const ClientSettings& settings);

}  // namespace vx::net
