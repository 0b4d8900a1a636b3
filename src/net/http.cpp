// The HTTP(S) client: a keep-alive pool of connections, each with its own
// io_context that the calling thread runs for the length of one exchange, so
// any number of threads can send at once without a shared event loop.
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/trace.h"
#include "base/version.h"
#include "net/dial.h"
#include "net/stream_io.h"
#include "net/tunnel.h"

namespace vx::net {

Result<> checkHeader(std::string_view name, std::string_view value) {
  auto tokenChar = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
  };
  if (name.empty() || !std::ranges::all_of(name, tokenChar)) {
    return failf("bad header name {:?}", name);
  }
  if (value.size() > kMaxHeaderValue) {
    return failf("header {} is too long to send ({} bytes, at most {})", name, value.size(),
                 kMaxHeaderValue);
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return failf("header {} holds a control character", name);
    }
  }
  return {};
}

Result<> checkRequestUrl(std::string_view url) {
  auto parsed = detail::parseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return failf("unsupported protocol scheme {:?}", parsed->scheme);
  }
  return {};
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (boost::beast::iequals(h.name, name)) return h.value;
  }
  return "";
}

namespace {

using namespace detail;
namespace http = beast::http;
using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::seconds kConnectLimit{30};
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdlePerKey = 4;

// One connection to an origin (or through a proxy); used by one thread at a time.
struct Conn {
  asio::io_context io{1};
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buf;
  bool open = false;
  // When the exchange last moved: a read or write began, or bytes went through.
  SteadyClock::time_point progress;

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
  void close() {
    boost::system::error_code ec;
    lowest().socket().close(ec);
    open = false;
  }
  // An idle connection the server has closed meanwhile is not worth a try.
  bool looksAlive() {
    if (!open || !lowest().socket().is_open()) return false;
    return idleSocketUsable(std::intptr_t(lowest().socket().native_handle()));
  }
};

// The connection's stream as the exchange sees it: every read and write notes
// the time in `progress`, so that the idle limit counts only the time spent
// waiting for the peer, not the time the caller spends on what arrived.
template <class Next>
class Watched {
 public:
  using executor_type = typename Next::executor_type;
  Watched(Next& next, SteadyClock::time_point& progress) : next_(next), progress_(progress) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    progress_ = SteadyClock::now();
    return asyncReadSome(next_, buffers, noting(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    progress_ = SteadyClock::now();
    return asyncWriteSome(next_, buffers, noting(std::forward<Handler>(handler)));
  }

 private:
  // The handler, run on its own executor, after noting bytes that went through.
  template <class Handler>
  auto noting(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    return asio::bind_executor(ex, [h = std::forward<Handler>(handler), &progress = progress_](
                                       boost::system::error_code ec, size_t n) mutable {
      if (n > 0) progress = SteadyClock::now();
      std::move(h)(ec, n);
    });
  }

  Next& next_;
  SteadyClock::time_point& progress_;
};

struct Outcome {
  Result<HttpResponse> response;
  bool reusable = false;
  bool answered = false;  // some of the answer arrived
};

std::string methodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = char(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string sizeText(size_t bytes) {
  if (bytes >= (size_t(1) << 20) && bytes % (size_t(1) << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// Hands the rest of a 2xx body to the sink as it arrives.
template <class Stream>
asio::awaitable<Result<>> streamBody(Stream& s, beast::flat_buffer& buf,
                                     http::response_parser<http::string_body>& headed,
                                     const std::function<Result<>(std::string_view)>& sink) {
  // Bytes that arrived with the header are already in the string body.
  if (!headed.get().body().empty()) {
    if (auto r = sink(headed.get().body()); !r) co_return r;
    headed.get().body().clear();
  }
  http::response_parser<http::buffer_body> parser(std::move(headed));
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(s, buf, parser, kTupleAwaitable);
    if (ec == http::error::need_buffer) ec = {};
    bool ended = ec == http::error::end_of_stream && parser.need_eof();
    if (ec && !ended) co_return failf("read body: {}", errorText(ec));
    size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      if (auto r = sink(std::string_view(chunk.data(), got)); !r) co_return r;
    }
    if (ended) break;
  }
  co_return Result<>{};
}

// The status and header fields of an answer, without its body.
template <class Message>
HttpResponse responseHead(const Message& msg) {
  HttpResponse res;
  res.status = int(msg.result_int());
  for (const auto& f : msg)
    res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return res;
}

// A 2xx answer whose header has arrived, its body handed to the request's
// sink. A streamed connection is not kept: the sink may have stopped it midway.
template <class Stream>
asio::awaitable<Outcome> streamAnswer(Stream& s, beast::flat_buffer& buf,
                                      http::response_parser<http::string_body>& parser,
                                      const HttpRequest& opts) {
  Outcome out;
  out.answered = true;
  HttpResponse res = responseHead(parser.get());
  if (opts.onStreamHead) {
    if (auto r = opts.onStreamHead(res); !r) {
      out.response = fail(r.error());
      co_return out;
    }
  }
  if (auto r = co_await streamBody(s, buf, parser, opts.bodySink); !r) {
    out.response = fail(r.error());
  } else {
    out.response = std::move(res);
  }
  co_return out;
}

// The rest of an answer whose header has arrived: the body whole, or cut at
// the request's maxBody (a cut answer leaves the connection unusable).
template <class Stream>
asio::awaitable<Outcome> readAnswer(Stream& s, beast::flat_buffer& buf,
                                    http::response_parser<http::string_body>& parser,
                                    const HttpRequest& opts) {
  const size_t maxBody = opts.maxBody, bodyLimit = opts.bodyLimit;
  Outcome out;
  out.answered = true;
  bool truncated = false;
  while (!parser.is_done()) {
    if (maxBody > 0 && parser.get().body().size() >= maxBody) {
      truncated = true;
      break;
    }
    auto [ec, n] = co_await http::async_read_some(s, buf, parser, kTupleAwaitable);
    if (ec == http::error::end_of_stream && parser.need_eof()) break;
    if (ec == http::error::body_limit) {
      out.response = failf("the answer is larger than {}: refused", sizeText(bodyLimit));
      co_return out;
    }
    if (ec) {
      out.response = failf("read body: {}", errorText(ec));
      co_return out;
    }
  }
  auto& msg = parser.get();
  HttpResponse res = responseHead(msg);
  res.body = std::move(msg.body());
  if (maxBody > 0 && res.body.size() > maxBody) {
    res.body.resize(maxBody);
    truncated = true;
  }
  out.reusable = parser.is_done() && !truncated && msg.keep_alive() && !parser.need_eof();
  out.response = std::move(res);
  co_return out;
}

// One request written and its answer read on an open connection.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& s, beast::flat_buffer& buf,
                                  const http::request<http::string_body>& req, bool head,
                                  const HttpRequest& opts) {
  const size_t maxBody = opts.maxBody, bodyLimit = opts.bodyLimit;
  Outcome out;
  auto [wec, wn] = co_await http::async_write(s, req, kTupleAwaitable);
  if (wec) {
    out.response = failf("write: {}", errorText(wec));
    co_return out;
  }
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  // A cut body (maxBody) is bounded by the cut; otherwise the limit refuses
  // an answer that is too long, whether announced or endless.
  if (maxBody > 0 || bodyLimit == 0) {
    parser.body_limit(boost::none);
  } else {
    parser.body_limit(std::uint64_t(bodyLimit));
  }
  parser.skip(head);
  auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kTupleAwaitable);
  if (hec == http::error::body_limit) {
    out.answered = true;
    out.response = failf("the answer is larger than {}: refused", sizeText(bodyLimit));
    co_return out;
  }
  if (hec) {
    out.answered = buf.size() > 0;
    out.response = failf("read: {}", errorText(hec));
    co_return out;
  }
  int status = int(parser.get().result_int());
  if (opts.bodySink && !head && status >= 200 && status < 300)
    co_return co_await streamAnswer(s, buf, parser, opts);
  co_return co_await readAnswer(s, buf, parser, opts);
}

class Client final : public HttpClient, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(const Env& env, ClientSettings settings = {})
      : settings_(std::move(settings)), trace_(trace::requested(env)) {
    // Only what the transport reads is kept, so the client outlives `env` safely.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (auto v = env.lookup(name)) env_.set(name, *v);
    }
  }

  Result<HttpResponse> send(const HttpRequest& original) override {
    // Nothing the transport libraries throw may leave the client.
    try {
      return sendFollowing(original);
    } catch (const std::exception& e) {
      return failf("{} {:?}: {}", methodOp(original.method), original.url, e.what());
    }
  }

  // Loads the settings' CA text now, so that a text without a certificate is
  // known before any request.
  Result<> prepare() {
    if (settings_.caPEM.empty()) return {};
    HttpRequest probe;
    probe.caPEM = settings_.caPEM;
    probe.tlsFloor = settings_.tlsFloor;
    auto ctx = tlsContext(probe);
    if (!ctx) return fail(ctx.error());
    return {};
  }

 private:
  static bool isCredential(const Header& h) {
    return beast::iequals(h.name, "Authorization") || beast::iequals(h.name, "VX-Proof");
  }

  Result<HttpResponse> sendFollowing(const HttpRequest& original) {
    for (const auto& h : original.headers) {
      if (auto ok = checkHeader(h.name, h.value); !ok) {
        return fail(
            wrapf(ok.error(), "{} {:?}: {}", methodOp(original.method), original.url, ok.error()));
      }
    }
    HttpRequest req = original;
    if (req.caPEM.empty()) req.caPEM = settings_.caPEM;
    if (settings_.tlsFloor == TlsFloor::tls13) req.tlsFloor = TlsFloor::tls13;
    if (!req.timeout) req.timeout = settings_.timeout;
    req.followRedirects = req.followRedirects && settings_.followRedirects;
    std::optional<SteadyClock::time_point> deadline;
    if (req.timeout) deadline = SteadyClock::now() + *req.timeout;
    for (int redirects = 0;; ++redirects) {
      auto started = SteadyClock::now();
      if (trace_) {
        trace::linef("{} {}", req.method, trace::url(req.url));
        for (const auto& h : req.headers) trace::linef("  > {}", trace::header(h.name, h.value));
      }
      auto res = sendOnce(req, deadline);
      if (!res) {
        if (trace_) {
          trace::linef("  failed after {}: {}", trace::took(SteadyClock::now() - started),
                       res.error().message());
        }
        return fail(wrapf(res.error(), "{} {:?}: {}", methodOp(req.method), req.url, res.error()));
      }
      if (trace_) {
        trace::linef("  < HTTP {} ({})", res->status, trace::took(SteadyClock::now() - started));
        for (const auto& h : res->headers) trace::linef("  < {}", trace::header(h.name, h.value));
      }
      int st = res->status;
      bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
      std::string location = res->header("Location");
      if (!redirect || location.empty() || !req.followRedirects) return res;
      if (redirects == kMaxRedirects) {
        return failf("{} {:?}: stopped after {} redirects", methodOp(req.method), req.url,
                     kMaxRedirects);
      }
      auto next = resolveLocation(req.url, location);
      if (!next)
        return fail(
            wrapf(next.error(), "{} {:?}: {}", methodOp(req.method), req.url, next.error()));
      auto from = parseUrl(req.url);
      auto to = parseUrl(*next);
      if (!to) return fail(to.error());
      if (st != 307 && st != 308 && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.reset();
        std::erase_if(req.headers, [](const Header& h) {
          return beast::iequals(h.name, "Content-Type") || beast::iequals(h.name, "Content-Length");
        });
      }
      bool carriesCredentials = std::ranges::any_of(req.headers, isCredential);
      if (carriesCredentials && from && from->scheme == "https" && to->scheme == "http") {
        return failf("{} {:?}: refusing to follow a redirect from https to http ({:?})",
                     methodOp(req.method), req.url, *next);
      }
      // Credentials belong to one origin: scheme, host and port.
      bool sameOrigin = from && from->scheme == to->scheme &&
                        beast::iequals(from->host, to->host) && from->port == to->port;
      if (trace_) {
        trace::linef("  redirect {} to {}{}", st, trace::url(*next),
                     !sameOrigin && carriesCredentials
                         ? " (another origin: Authorization and VX-Proof not sent there)"
                         : "");
      }
      if (!sameOrigin) std::erase_if(req.headers, isCredential);
      req.url = *next;
    }
  }

  static Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
    auto b = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!b || !ref) return failf("failed to parse Location header {:?}", location);
    boost::urls::url dest;
    auto r = boost::urls::resolve(*b, *ref, dest);
    if (!r) return failf("failed to parse Location header {:?}", location);
    return std::string(dest.buffer());
  }

  static int minVersion(TlsFloor f) {
    return f == TlsFloor::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  }

  // One context per trust and floor setting, made on first use.
  Result<std::shared_ptr<asio::ssl::context>> tlsContext(const HttpRequest& req) {
    std::string key = fmt::format("{}|{}", minVersion(req.tlsFloor), req.caPEM);
    std::lock_guard lock(mu_);
    auto& slot = tls_[key];
    if (!slot) {
      auto ctx = makeClientTls(env_, req.caPEM, minVersion(req.tlsFloor));
      if (!ctx) return fail(ctx.error());
      slot = *ctx;
    }
    return slot;
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (c->looksAlive()) return c;
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() < kMaxIdlePerKey) list.push_back(std::move(c));
  }

  // Runs `task` on the connection's own io_context, within the deadline, or
  // without one while something keeps arriving (the idle limit).
  template <class T>
  static Result<T> run(Conn& c, asio::awaitable<T> task,
                       const std::optional<SteadyClock::time_point>& deadline,
                       std::chrono::milliseconds idleLimit) {
    std::optional<T> out;
    std::exception_ptr thrown;
    asio::co_spawn(c.io, std::move(task), [&out, &thrown](std::exception_ptr e, T value) {
      if (e) {
        thrown = e;
      } else {
        out = std::move(value);
      }
    });
    c.io.restart();
    c.progress = SteadyClock::now();
    bool idleWatch = !deadline && idleLimit.count() > 0;
    while (!c.io.stopped()) {
      auto until = deadline ? *deadline : c.progress + idleLimit;
      if (!deadline && !idleWatch) {
        c.io.run();
        break;
      }
      c.io.run_until(until);
      if (c.io.stopped()) break;
      auto now = SteadyClock::now();
      bool past = deadline ? now >= *deadline : now >= c.progress + idleLimit;
      if (!past) continue;
      // Closing the socket ends what is pending.
      c.close();
      c.io.run();
      if (deadline) return fail(Error("deadline exceeded", ErrorKind::deadline));
      return fail(
          Error(fmt::format("nothing arrived for {}", waitText(idleLimit)), ErrorKind::idle));
    }
    if (thrown) {
      c.close();
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        return failf("{}", e.what());
      } catch (...) {
        return failf("unexpected failure");
      }
    }
    if (!out) return fail(Error("deadline exceeded", ErrorKind::deadline));
    return std::move(*out);
  }

  static bool cancelled(const HttpRequest& req) {
    return req.cancel != nullptr && req.cancel->cancelled();
  }

  // A cancellation closes the connection's socket on the connection's own
  // thread, which ends what is pending there. One that comes before the
  // socket is open is seen once the connection is made.
  static std::optional<CancelToken::Registration> closeOnCancel(const HttpRequest& req, Conn& c) {
    if (req.cancel == nullptr) return std::nullopt;
    return req.cancel->onCancel([&c] { asio::post(c.io, [&c] { c.close(); }); });
  }

  static std::string waitText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
  }

  Result<HttpResponse> sendOnce(const HttpRequest& req,
                                const std::optional<SteadyClock::time_point>& deadline) {
    auto url = parseUrl(req.url);
    if (!url) return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https") {
      return failf("unsupported protocol scheme {:?}", url->scheme);
    }
    auto proxy = proxyFor(env_, *url, settings_.systemProxy);
    if (!proxy) return fail(proxy.error());
    bool viaHttpProxy = *proxy && !url->tls();
    if (trace_) traceProxy(*proxy, url->tls());

    http::request<http::string_body> msg;
    msg.method_string(req.method);
    msg.target(viaHttpProxy ? fmt::format("http://{}{}", url->authority, url->target)
                            : url->target);
    msg.version(11);
    bool hasHost = false, hasAgent = false;
    for (const auto& h : req.headers) {
      hasHost |= beast::iequals(h.name, "Host");
      hasAgent |= beast::iequals(h.name, "User-Agent");
      msg.insert(h.name, h.value);
    }
    if (!hasHost) msg.set(http::field::host, url->authority);
    if (!hasAgent) msg.set(http::field::user_agent, fmt::format("vx/{}", currentVersion()));
    if (viaHttpProxy && !(*proxy)->authorization.empty()) {
      msg.set(http::field::proxy_authorization, (*proxy)->authorization);
    }
    if (req.body) {
      msg.body() = *req.body;
      msg.content_length(req.body->size());
    }
    bool head = req.method == "HEAD";

    // Connections are shared only between requests with the same proxy and
    // the same trust settings.
    std::string key =
        fmt::format("{}://{}|{}|{}|{}", url->scheme, url->hostPort(),
                    *proxy ? (*proxy)->hostPort() + "|" + (*proxy)->authorization : "",
                    minVersion(req.tlsFloor), req.caPEM);
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(key) : nullptr;
      bool reused = conn != nullptr;
      if (trace_ && reused) trace::line("  on a kept-alive connection");
      if (trace_ && attempt > 0)
        trace::line("  the kept-alive connection was closed: again on a new one");
      if (!conn) {
        conn = std::make_unique<Conn>();
        if (url->tls()) {
          auto ctx = tlsContext(req);
          if (!ctx) return fail(ctx.error());
          conn->tls.emplace(conn->io, **ctx);
        } else {
          conn->plain.emplace(conn->io);
        }
      }
      auto onCancel = closeOnCancel(req, *conn);
      if (!reused) {
        auto opened = run(*conn, open(*conn, *url, *proxy), deadline, settings_.idleLimit);
        if (cancelled(req)) return fail(Error("cancelled", ErrorKind::cancelled));
        if (!opened) return fail(opened.error());
        if (!*opened) return fail(opened->error());
        conn->open = true;
      }
      Result<Outcome> outcome;
      if (conn->tls) {
        Watched stream(*conn->tls, conn->progress);
        outcome =
            run(*conn, exchange(stream, conn->buf, msg, head, req), deadline, settings_.idleLimit);
      } else {
        Watched stream(*conn->plain, conn->progress);
        outcome =
            run(*conn, exchange(stream, conn->buf, msg, head, req), deadline, settings_.idleLimit);
      }
      // A connection whose close may still be queued is not kept.
      if (cancelled(req)) return fail(Error("cancelled", ErrorKind::cancelled));
      if (!outcome) return fail(outcome.error());
      // A kept-alive connection the server dropped meanwhile: try once on a new one.
      if (!outcome->response && reused && !outcome->answered) continue;
      if (outcome->response && outcome->reusable) {
        putIdle(key, std::move(conn));
      }
      return std::move(outcome->response);
    }
  }

  static asio::awaitable<Result<>> open(Conn& c, Url url, std::optional<Proxy> proxy) {
    auto connected = co_await openConnection(c.lowest(), url, proxy, url.tls(), kConnectLimit);
    if (!connected) co_return connected;
    if (c.tls) co_return co_await handshakeTls(*c.tls, url.host);
    co_return Result<>{};
  }

  MapEnv env_;
  const ClientSettings settings_;
  const bool trace_;  // VX_DEBUG=1: each exchange is told on standard error
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<asio::ssl::context>> tls_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(const Env& env) {
  return std::make_shared<Client>(env);
}

Result<std::shared_ptr<HttpClient>> makeHttpClient(const Env& env, const ClientSettings& settings) {
  auto client = std::make_shared<Client>(env, settings);
  if (auto ready = client->prepare(); !ready) return fail(ready.error());
  return client;
}

}  // namespace vx::net
