// Connection opening shared by the HTTP client and the tunnel dial.
#include "net/dial.h"
#include "base/text.h"
#include "base/trace.h"
#include "net/socket_ops.h"
#include "net/system.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace vx::net::detail {

namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Hosts reach this without a port, so a colon can only belong to an IPv6 literal.
bool isIPv6(std::string_view host) {
  return host.find(':') != std::string_view::npos;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (isIPv6(host)) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A variable that is set but empty counts as unset, so an empty upper-case one lets the lower-case
// one decide.
std::string firstEnv(const Env& env, std::string_view upper, std::string_view lowerName) {
  if (auto v = env.lookup(upper); v && !v->empty()) return *v;
  return env.get(lowerName);
}

std::string base64(std::string_view in) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a final
  // NUL, which its result does not count. 5 bytes need 4 * 2 + 1 = 9, and the resize below leaves
  // 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

}  // namespace

std::string Url::hostPort() const {
  return joinHostPort(host, port);
}
std::string Proxy::hostPort() const {
  return joinHostPort(host, port);
}

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec == beast::error::timeout) text = "i/o timeout";
  // The cast matters: tolower is undefined for a negative char, which a translated system message
  // may start with.
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<Url> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return failf("parse {:?}: {}", text, parsed.error().message());
  const auto& u = *parsed;
  Url out;
  out.scheme = toLower(u.scheme());
  out.host = u.host_address();  // IPv6 literals come without brackets
  if (out.host.empty()) return failf("parse {:?}: missing host", text);
  out.authority = u.encoded_host_and_port();
  if (u.has_port()) {
    out.port = u.port();
  } else if (out.scheme == "https" || out.scheme == "wss") {
    out.port = "443";
  } else {
    out.port = "80";
  }
  out.target = u.encoded_path();
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) out.userinfo = u.userinfo();
  return out;
}

void traceProxy(const std::optional<Proxy>& proxy, bool tunnel) {
  if (!proxy) {
    trace::line("  no proxy");
    return;
  }
  trace::linef("  proxy {}{}{}", proxy->hostPort(), tunnel ? " (CONNECT)" : "",
               proxy->authorization.empty() ? "" : " with Proxy-Authorization: [redacted]");
}

// Entries are tried from left to right and the first match decides. The port is compared as text,
// so callers pass the one parseUrl filled in, default included.
bool bypassProxy(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = toLower(hostIn);
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = toLower(noProxy.substr(pos, comma - pos));
    pos = comma + 1;
    // For an entry of blanks only, the search gives npos and this erases all of it; the next line
    // then computes npos + 1 = 0, which is harmless on the empty text.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry with a port matches that port only.
    std::string entryPort;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        entryPort = entry.substr(close + 2);
      }
      // "[::1]:8080" has its closing bracket at index 4, so the port is "8080" and the entry
      // becomes the 3 characters "::1", the form without brackets that the host has too.
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entryPort = entry.substr(entry.find(':') + 1);
      entry.resize(entry.find(':'));
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.front() == '.') {
      // ".example.com" matches the subdomains only.
      if (host.size() > entry.size() && host.ends_with(entry)) return true;
      continue;
    }
    if (host == entry) return true;
    // A plain name also covers its subdomains, but only at a dot. For "example.com", the host
    // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches; "badexample.com" has a "d"
    // at index 2 and does not.
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An empty optional means a direct connection, while an error means that a proxy was configured
// but cannot be used. The two stay apart so that a bad setting stops the request instead of
// silently going around the proxy.
Result<std::optional<Proxy>> proxyFor(const Env& env, const Url& dest, bool systemProxy) {
  std::string raw = dest.tls() ? firstEnv(env, "HTTPS_PROXY", "https_proxy")
                               : firstEnv(env, "HTTP_PROXY", "http_proxy");
  if (raw.empty() && systemProxy) {
    // Without a variable, the system's settings (Windows), which never
    // apply to this machine's own addresses.
    if (isLoopbackHost(dest.host)) return std::nullopt;
    // The system lookup is asked with an http or https URL even for ws and wss destinations.
    std::string lookupUrl = (dest.tls() ? "https://" : "http://") + dest.authority + dest.target;
    auto sys = detail::systemProxy(lookupUrl);
    if (!sys || bypassedBySystem(sys->bypass, dest.host)) return std::nullopt;
    raw = proxyFromList(sys->proxies, dest.tls());
  }
  if (raw.empty()) return std::nullopt;
  // This comes after both sources, so the exemption list also applies to a proxy from the system's
  // settings.
  if (bypassProxy(firstEnv(env, "NO_PROXY", "no_proxy"), dest.host, dest.port)) return std::nullopt;
  // A proxy given as host:port means http://host:port.
  std::string withScheme = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto url = parseUrl(withScheme);
  if (!url) return failf("invalid proxy address {:?}", raw);
  if (url->scheme != "http") return failf("unsupported proxy scheme {:?}", url->scheme);
  Proxy p{url->host, url->port, ""};
  // Basic authorization encodes the raw "user:password", which is why parseUrl keeps the user info
  // percent-decoded.
  if (!url->userinfo.empty()) p.authorization = "Basic " + base64(url->userinfo);
  return p;
}

namespace {

// The limit covers the connect only: the name lookup runs before the timer is set, and a limit of
// zero sets none.
asio::awaitable<Result<>> connectTcp(beast::tcp_stream& stream, const std::string& host,
                                     const std::string& port, std::chrono::milliseconds limit) {
  std::string where = joinHostPort(host, port);
  tcp::resolver resolver(stream.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTupleAwaitable);
  if (rec) {
    co_return fail(
        Error(fmt::format("dial tcp: lookup {}: {}", host, errorText(rec)), ErrorKind::nameLookup));
  }
  if (limit.count() > 0) stream.expires_after(limit);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTupleAwaitable);
  // The stream's timer would otherwise go on to cut off later reads and writes on a connection
  // that was made in time.
  stream.expires_never();
  if (cec) {
    // A timeout gets its own kind so that callers can tell it from a refusal without reading the
    // text.
    auto kind = cec == beast::error::timeout ? ErrorKind::deadline : ErrorKind::plain;
    co_return fail(Error(fmt::format("dial tcp {}: {}", where, errorText(cec)), kind));
  }
  // Failing to turn off send coalescing costs only latency, so the connection is kept.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<>> openConnection(beast::tcp_stream& stream, const Url& dest,
                                         const std::optional<Proxy>& proxy, bool tunnel,
                                         std::chrono::milliseconds connectLimit) {
  if (!proxy) co_return co_await connectTcp(stream, dest.host, dest.port, connectLimit);

  auto connected = co_await connectTcp(stream, proxy->host, proxy->port, connectLimit);
  if (!connected)
    co_return fail(wrapf(connected.error(), "proxyconnect tcp: {}", connected.error()));
  // Without a tunnel the caller sends its request to the proxy itself, with the full URL as the
  // target, as the HTTP client does for http destinations.
  if (!tunnel) co_return Result<>{};

  // The target of a CONNECT is host and port, never a path, and the port is always written out:
  // "example.com:443".
  http::request<http::empty_body> req{http::verb::connect, dest.hostPort(), 11};
  req.set(http::field::host, dest.hostPort());
  if (!proxy->authorization.empty())
    req.set(http::field::proxy_authorization, proxy->authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, kTupleAwaitable);
  if (wec) co_return failf("proxyconnect tcp: {}", errorText(wec));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body to wait for
  auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, kTupleAwaitable);
  if (rec) co_return failf("proxyconnect tcp: {}", errorText(rec));
  const auto& res = parser.get();
  // Any 2xx opens the tunnel. A 407 gives 4 here and is reported with the proxy's own reason
  // phrase.
  if (res.result_int() / 100 != 2) {
    co_return failf("proxy CONNECT {}: {} {}", dest.hostPort(), res.result_int(),
                    std::string_view(res.reason()));
  }
  co_return Result<>{};
}

namespace {

// Trusts every certificate of the PEM text; blocks that are not certificates
// or do not parse are passed over, and a text without one certificate fails.
Result<> addCertificates(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  if (!bio) return failf("tls: load the given CA certificates: out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (;;) {
    // Errors left in the thread's queue by earlier calls would be mistaken below for the outcome
    // of this read.
    ERR_clear_error();
    size_t before = BIO_pending(bio.get());
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (cert) {
      // The store takes its own reference, so the unique_ptr still releases the one it holds.
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
      continue;
    }
    unsigned long err = ERR_peek_last_error();
    // Finding no further start line is how PEM reading reports the normal end of the text.
    bool end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    // A broken block is skipped, as long as reading it moved on.
    if (end || size_t(BIO_pending(bio.get())) >= before) break;
  }
  // The loop ends with an error still queued, which a later OpenSSL check on this thread could
  // take for its own.
  ERR_clear_error();
  if (added == 0) return failf("tls: load the given CA certificates: no certificate in the text");
  return {};
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> makeClientTls(const Env& env, std::string_view caPEM,
                                                          int minVersion) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // The caller can raise the floor but not lower it: the default of 0 ends up as TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), std::max(minVersion, TLS1_2_VERSION));
  boost::system::error_code ec;
  // Given certificates replace the system roots: this branch returns before any of those are
  // loaded.
  if (!caPEM.empty()) {
    if (auto added = addCertificates(ctx->native_handle(), caPEM); !added)
      return fail(added.error());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }
  ctx->set_default_verify_paths(ec);
  if (ec) return failf("tls: load system roots: {}", errorText(ec));
  addSystemRoots(ctx->native_handle());
  // The environment given to the program may differ from the process's own.
  if (auto file = env.lookup("SSL_CERT_FILE"); file && !file->empty()) {
    // The file adds to the roots loaded above. Since it was named explicitly, failing to read it
    // fails the whole context.
    ctx->load_verify_file(*file, ec);
    if (ec) return failf("tls: load {}: {}", *file, errorText(ec));
  }
  if (auto dir = env.lookup("SSL_CERT_DIR"); dir && !dir->empty()) {
    ctx->add_verify_path(*dir, ec);
  }
  // Without this, a client handshake would go through whatever certificate the server shows.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

asio::awaitable<Result<>> handshakeTls(beast::ssl_stream<beast::tcp_stream>& stream,
                                       const std::string& host) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  // The parse serves only to tell an address from a name; the address itself is not used.
  asio::ip::make_address(host, ec);
  bool isIP = !ec;
  if (isIP) {
    // An address is checked against the certificate's IP entries, and no SNI is sent, since SNI
    // carries only names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // Chain verification alone would accept a valid certificate issued for some other name. This
    // has to be set before the handshake, which does the check.
    SSL_set1_host(ssl, host.c_str());
  }
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTupleAwaitable);
  if (hec) {
    // The handshake error itself is generic; the verify result says why a certificate was refused.
    // When it is OK, the failure had another cause and the plain text is used.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return fail(Error(fmt::format("tls: failed to verify certificate: {}",
                                       X509_verify_cert_error_string(verify)),
                           ErrorKind::certificate));
    }
    co_return failf("tls: {}", errorText(hec));
  }
  co_return Result<>{};
}

// Best effort: a failure to set the option is ignored and the connection goes on without
// keep-alive.
void setKeepAlive(beast::tcp_stream& stream, std::chrono::seconds period) {
  boost::system::error_code ec;
  auto& sock = stream.socket();
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  setKeepAliveTimes(std::intptr_t(sock.native_handle()), period);
}

}  // namespace vx::net::detail
