// The HTTP client against in-process servers: reuse, redirects, proxies, TLS, deadlines.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/trace.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/test/support.h"

namespace vx::net {
namespace {

using test::Request;
using test::Server;
using test::Stream;

// `extra` holds whole header lines, each with its own CRLF, or nothing. The length is taken from
// the body, so the client can tell where an answer ends and reuse the connection.
std::string response(int status, std::string_view extra, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\n\r\n{}", status, extra, body.size(),
                     body);
}

// Routes: /hello, /chunked, /echo (tells what it got), /see/<code> (redirects
// to /echo), /loop/<n>, /away (to the same server under another host name),
// /slow (never answers), /to?<url> (redirects there), /endless (a chunked body
// that never ends), /announced (a 3 MiB Content-Length). Keeps each connection open for further
// requests.
void route(Stream& s, uint16_t port) {
  while (auto req = test::readRequest(s)) {
    std::string path = req->target;
    if (path.starts_with("http://")) path = path.substr(path.find('/', 7));
    std::string out;
    if (path == "/hello") {
      out = response(200, "", "hello");
    } else if (path == "/chunked") {
      // Chunks of 3 and 2 bytes, "hel" and "lo", then the empty last chunk: the same body as
      // /hello.
      out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n";
    } else if (path == "/echo") {
      out = response(200, "",
                     fmt::format("{} {} auth={} ua={} proof={} body={}", req->method, req->target,
                                 req->header("authorization"), req->header("user-agent"),
                                 req->header("vx-proof"), req->body));
    } else if (path.starts_with("/see/")) {
      out = response(std::stoi(path.substr(5)), "Location: /echo\r\n", "");
    } else if (path.starts_with("/loop/")) {
      out = response(302, fmt::format("Location: /loop/{}\r\n", std::stoi(path.substr(6)) + 1), "");
    } else if (path == "/away") {
      out = response(302, fmt::format("Location: http://localhost:{}/echo\r\n", port), "");
    } else if (path.starts_with("/to?")) {
      // Everything behind "/to?" is copied unescaped, so the target may hold a query of its own.
      out = response(302, fmt::format("Location: {}\r\n", path.substr(4)), "");
    } else if (path == "/endless") {
      if (!s.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      // The size line is hexadecimal: 64 KiB is 65536 bytes, written as 10000. The loop ends when
      // a write fails because the client has gone.
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string(64 << 10, 'x'));
      while (s.write(chunk)) {
      }
      return;
    } else if (path == "/announced") {
      // Announces 3145728 bytes but sends two, so a client that waited for the body would not see
      // its end.
      out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nxx", 3 << 20);
    } else if (path == "/slow") {
      s.readSome();  // until the client gives up
      return;
    } else {
      out = response(404, "", "");
    }
    if (!s.write(out)) return;
  }
}

// The server is held by pointer so that a test can shut it down early. Its handler asks for the
// port only when a connection comes, by which time `server` is set.
struct HttpTest : ::testing::Test {
  std::unique_ptr<Server> server =
      std::make_unique<Server>([this](Stream& s) { route(s, server->port()); });
  MapEnv env;
  std::string url(std::string_view path) {
    return fmt::format("http://{}{}", server->hostPort(), path);
  }
};

TEST_F(HttpTest, ReusesConnectionsAndReadsBothBodyEncodings) {
  auto client = makeHttpClient(env);
  // The chunked answer stands in the middle: the third request can share the connection only if
  // the client read up to the last chunk.
  for (std::string path : {"/hello", "/chunked", "/hello"}) {
    auto res = client->send({.url = url(path)});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello");
  }
  EXPECT_EQ(server->accepted(), 1);
}

TEST_F(HttpTest, FollowsRedirectsAsStandardClientsDo) {
  struct Case {
    std::string name, method, path;
    std::string want;  // the /echo line, or the error's end
    bool fails = false;
  };
  // The wanted text is compared with the start of the /echo line, and "auth= ua" therefore means
  // that the header arrived empty or not at all. For the failing case it is compared with the end
  // of the error, whose beginning names the request.
  Case cases[] = {
      {"303 turns POST into GET", "POST", "/see/303", "GET /echo auth=Bearer t ua=vx/"},
      {"302 turns POST into GET", "POST", "/see/302", "GET /echo auth=Bearer t"},
      {"307 keeps method and body", "POST", "/see/307", "POST /echo auth=Bearer t ua=vx/"},
      {"308 keeps method and body", "PUT", "/see/308", "PUT /echo auth=Bearer t"},
      {"another host gets no credentials", "GET", "/away", "GET /echo auth= ua"},
      {"gives up after ten", "GET", "/loop/0", "stopped after 10 redirects", true},
  };
  auto client = makeHttpClient(env);
  for (const auto& c : cases) {
    HttpRequest req{
        .method = c.method, .url = url(c.path), .headers = {{"Authorization", "Bearer t"}}};
    // A GET goes out without a body, so "body=payload" can only come from a POST or PUT that was
    // repeated whole.
    if (c.method != "GET") req.body = "payload";
    auto res = client->send(req);
    if (c.fails) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(res.error().message().ends_with(c.want))
          << c.name << ": " << res.error().message();
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    EXPECT_TRUE(res->body.starts_with(c.want)) << c.name << ": " << res->body;
    // Checked both ways: 307 and 308 must send the body again, 302 and 303 must drop it.
    bool keepsBody = c.path.ends_with("307") || c.path.ends_with("308");
    EXPECT_EQ(res->body.ends_with("body=payload"), keepsBody) << c.name << ": " << res->body;
  }
}

TEST_F(HttpTest, CredentialsStayWithTheirOrigin) {
  // The same host on another port, which makes it another origin. Its own port is passed as 0
  // because only /away uses it, and that route is not asked for here.
  Server other([](Stream& s) { route(s, 0); });
  struct Case {
    std::string name, location;
    bool kept;
  } cases[] = {
      {"same origin keeps both", url("/echo"), true},
      {"another port drops both", fmt::format("http://{}/echo", other.hostPort()), false},
  };
  auto client = makeHttpClient(env);
  for (const auto& c : cases) {
    auto res = client->send({.url = url("/to?" + c.location),
                             .headers = {{"Authorization", "Bearer t"}, {"VX-Proof", "p"}}});
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    // The space after the value makes the match exact: "auth= " cannot be found when a token
    // follows the equals sign.
    EXPECT_NE(res->body.find(c.kept ? "auth=Bearer t " : "auth= "), std::string::npos)
        << c.name << ": " << res->body;
    EXPECT_NE(res->body.find(c.kept ? "proof=p " : "proof= "), std::string::npos)
        << c.name << ": " << res->body;
  }
}

TEST_F(HttpTest, TraceTellsEachHopWithoutItsCredentials) {
  Server other([](Stream& s) { route(s, 0); });
  std::string trace;
  // The sink is global to the process and refers to a local string, so the old one must be put
  // back before this test returns.
  auto old = trace::setSink([&trace](std::string_view l) { trace += l; });
  auto send = [&](const Env& e) {
    auto target = fmt::format("http://{}/hello?sig=s3cret", other.hostPort());
    auto res = makeHttpClient(e)->send(
        {.url = url("/to?" + target), .headers = {{"Authorization", "Bearer t0ken"}}});
    // A failed ASSERT leaves only this lambda, so the old sink is still restored below.
    ASSERT_TRUE(res) << res.error().message();
  };
  // The untraced run comes first, while the shared string is still empty; the second run then adds
  // its lines to it.
  send(env);
  EXPECT_EQ(trace, "") << "traced without VX_DEBUG=1";
  MapEnv debug;
  debug.set("VX_DEBUG", "1");
  send(debug);
  trace::setSink(std::move(old));

  // The lines cover both hops: the first request, its hidden header, the redirect's target, the
  // note that credentials stay behind, and the second request. The secret sits in a query inside
  // another query and must be hidden there too.
  for (const auto& want :
       {fmt::format("vx: debug: GET http://{}/to?http://{}/hello?sig=[redacted]\n",
                    server->hostPort(), other.hostPort()),
        std::string("vx: debug:   > Authorization: [redacted]\n"),
        fmt::format("vx: debug:   < Location: http://{}/hello?sig=[redacted]\n", other.hostPort()),
        fmt::format("vx: debug:   redirect 302 to http://{}/hello?sig=[redacted] (another origin: "
                    "Authorization and VX-Proof not sent there)\n",
                    other.hostPort()),
        fmt::format("vx: debug: GET http://{}/hello?sig=[redacted]\n", other.hostPort())}) {
    EXPECT_NE(trace.find(want), std::string::npos) << want << "in:\n" << trace;
  }
  // The whole trace is searched, so a secret in a line not listed above would also fail the test.
  EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("t0ken"), std::string::npos) << trace;
}

TEST_F(HttpTest, RefusesAnswersOverTheLimit) {
  auto client = makeHttpClient(env);
  // Two ways over the 1 MiB limit: /endless passes it while arriving, with the 17th chunk of 64
  // KiB, and /announced by its Content-Length alone, as only two bytes of it ever come.
  for (std::string path : {"/endless", "/announced"}) {
    auto res = client->send({.url = url(path), .bodyLimit = size_t(1) << 20});
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(res.error().message().ends_with("the answer is larger than 1 MiB: refused"))
        << path << ": " << res.error().message();
  }
  // A cut body stops at the cut instead.
  auto cut = client->send({.url = url("/endless"), .maxBody = 1000});
  ASSERT_TRUE(cut) << cut.error().message();
  // bodyLimit makes a larger answer an error, while maxBody succeeds with the first bytes: here
  // 1000 of the first chunk's 65536.
  EXPECT_EQ(cut->body.size(), 1000u);
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitOrOverflowTheRequest) {
  struct Case {
    std::string name, header, value, error;
  } cases[] = {
      {"line feed", "Authorization", "Bearer a\nX-Evil: 1",
       "header Authorization holds a control character"},
      {"carriage return", "VX-Proof", "p\r", "header VX-Proof holds a control character"},
      {"64 KiB value", "Authorization", std::string(64 << 10, 'a'),
       "header Authorization is too long to send (65536 bytes, at most 16384)"},
      {"bad name", "X Y", "v", "bad header name \"X Y\""},
  };
  auto client = makeHttpClient(env);
  for (const auto& c : cases) {
    auto res = client->send({.url = url("/echo"), .headers = {{c.header, c.value}}});
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().message().ends_with(c.error))
        << c.name << ": " << res.error().message();
  }
  // The headers are checked before anything is opened: the server has not seen even a connection.
  EXPECT_EQ(server->accepted(), 0);
}

TEST_F(HttpTest, PerCallRedirectPolicyAndStreamedBodies) {
  auto client = makeHttpClient(env);
  // The client follows redirects by default; this one request turns that off and gets the 302
  // itself.
  auto kept = client->send({.url = url("/see/302"), .followRedirects = false});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  // The server wrote "Location": header names are looked up without regard to case.
  EXPECT_EQ(kept->header("location"), "/echo");

  struct Case {
    std::string path;
    size_t stopAfter;  // the sink fails once it holds this much (0: never)
    std::string want;  // what the sink got, or the error's end
  } cases[] = {
      {"/hello", 0, "hello"},
      {"/chunked", 0, "hello"},
      {"/see/303", 0, "GET /echo auth= ua=vx/"},  // only the final answer's body
      {"/endless", 3 << 20, "disk full"},
  };
  for (const auto& c : cases) {
    std::string got;
    HttpRequest req{.url = url(c.path)};
    // The sink's own error must end the exchange and reach the caller. /endless would never stop
    // otherwise; the sink gives up at 3 MiB, which is 48 of its chunks.
    req.bodySink = [&](std::string_view piece) -> Result<> {
      got += piece;
      if (c.stopAfter > 0 && got.size() >= c.stopAfter) return failf("disk full");
      return {};
    };
    auto res = client->send(req);
    if (c.stopAfter > 0) {
      ASSERT_FALSE(res) << c.path;
      EXPECT_TRUE(res.error().message().ends_with(c.want)) << res.error().message();
      continue;
    }
    ASSERT_TRUE(res) << c.path << ": " << res.error().message();
    // What went to the sink is not kept in the result as well.
    EXPECT_EQ(res->body, "") << c.path;
    EXPECT_TRUE(got.starts_with(c.want)) << c.path << ": " << got;
  }
}

TEST_F(HttpTest, DeadlineCoversTheWholeExchange) {
  auto client = makeHttpClient(env);
  // The server reads the request and then stays silent, so only the deadline can end this call.
  auto res = client->send({.url = url("/slow"), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::deadline)) << res.error().message();
  // The client is still usable afterwards.
  EXPECT_TRUE(client->send({.url = url("/hello")}));
}

// A server that accepts and never answers: a request without a timeout of
// its own ends after the idle limit; one with a timeout keeps to that instead.
TEST_F(HttpTest, IdleLimitEndsASilentExchange) {
  // With settings the maker returns a result that may be an error, hence the check and the extra
  // dereference; without them it returns the client directly.
  auto client = makeHttpClient(env, {.idleLimit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(client);
  auto silent = (*client)->send({.url = url("/slow")});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(ErrorKind::idle)) << silent.error().message();
  EXPECT_TRUE(silent.error().message().ends_with(": nothing arrived for 200 ms"))
      << silent.error().message();

  // The request's 600 ms lie beyond the client's idle limit of 200 ms. If that limit still
  // applied, the call would end first with the kind idle, which the checks below rule out.
  auto bounded = (*client)->send({.url = url("/slow"), .timeout = std::chrono::milliseconds(600)});
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().is(ErrorKind::deadline)) << bounded.error().message();
  EXPECT_FALSE(bounded.error().is(ErrorKind::idle));
  // Answers that arrive are not affected.
  EXPECT_TRUE((*client)->send({.url = url("/hello")}));
}

TEST_F(HttpTest, TransportErrorsNameTheStep) {
  // Read before the server goes; afterwards nothing listens on that port and connecting is
  // refused.
  auto port = server->port();
  server.reset();
  auto res = makeHttpClient(env)->send({.url = fmt::format("http://127.0.0.1:{}/x", port)});
  ASSERT_FALSE(res);
  // The whole text is compared: the method and URL first, then the step that failed, then the
  // system's reason.
  EXPECT_EQ(res.error().message(),
            fmt::format("Get \"http://127.0.0.1:{}/x\": dial tcp 127.0.0.1:{}: connection refused",
                        port, port));
}

TEST_F(HttpTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
  env.set("HTTP_PROXY", "http://" + server->hostPort());
  // Names under .invalid do not resolve, so an answer proves that the client left the name to the
  // proxy.
  auto res = makeHttpClient(env)->send({.url = "http://service.invalid/echo"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->body.starts_with("GET http://service.invalid/echo")) << res->body;
}

TEST(HttpsTest, VerifiesTheServerAndTunnelsThroughProxies) {
  Server tls([](Stream& s) { route(s, 0); }, test::serverTls());
  test::ConnectProxy proxy;
  auto origin = fmt::format("https://127.0.0.1:{}", tls.port());
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::string url;
    std::string error;  // "" for success
    bool viaProxy = false;
  };
  std::string ca = test::testCA().caFile;
  // Each case gets a client with its own environment. The certificate must hold for both the IP
  // address and localhost. The last case names the proxy in a lower-case variable and exempts the
  // server by host and port, so it must connect directly.
  Case cases[] = {
      {"unknown CA", {}, origin + "/hello", "failed to verify certificate"},
      {"CA from SSL_CERT_FILE, IP name", {{"SSL_CERT_FILE", ca}}, origin + "/hello", ""},
      {"CA from SSL_CERT_FILE, DNS name",
       {{"SSL_CERT_FILE", ca}},
       fmt::format("https://localhost:{}/hello", tls.port()),
       ""},
      {"through a CONNECT proxy",
       {{"SSL_CERT_FILE", ca}, {"HTTPS_PROXY", proxy.url()}},
       origin + "/hello",
       "",
       true},
      {"NO_PROXY host:port",
       {{"SSL_CERT_FILE", ca},
        {"https_proxy", proxy.url()},
        {"NO_PROXY", "x.example, 127.0.0.1:" + std::to_string(tls.port())}},
       origin + "/hello",
       ""},
  };
  for (const auto& c : cases) {
    // The proxy lives through all cases and its list only grows, so each case is judged by the
    // difference: one more target for a tunnel, none for a direct connection.
    size_t before = proxy.targets().size();
    auto res = makeHttpClient(MapEnv(c.env))->send({.url = c.url});
    if (!c.error.empty()) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_NE(res.error().message().find(c.error), std::string::npos)
          << c.name << ": " << res.error().message();
    } else {
      ASSERT_TRUE(res) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->body, "hello") << c.name;
    }
    EXPECT_EQ(proxy.targets().size() - before, c.viaProxy ? 1u : 0u) << c.name;
  }
  // Trust given per call: the CA's PEM text alone, or a floor above what the server speaks.
  std::string caPEM;
  {
    std::ifstream in(ca);
    caPEM.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The environment is empty, so the trust can come only from the text given with the request.
  auto pinned = makeHttpClient(MapEnv{})->send({.url = origin + "/hello", .caPEM = caPEM});
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->body, "hello");
  auto junk =
      makeHttpClient(MapEnv{})->send({.url = origin + "/hello", .caPEM = "not a certificate"});
  // Text without a certificate must fail the request with its own error, not fall back to the
  // default roots.
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().message().find("tls: load the given CA certificates"), std::string::npos)
      << junk.error().message();
  Server old([](Stream& s) { route(s, 0); }, test::serverTls(TLS1_2_VERSION));
  auto floor =
      makeHttpClient(MapEnv{})->send({.url = fmt::format("https://127.0.0.1:{}/hello", old.port()),
                                      .caPEM = caPEM,
                                      .tlsFloor = TlsFloor::tls13});
  // The server stops at TLS 1.2 and the request demands 1.3, so no common version is left.
  ASSERT_FALSE(floor);

  // A redirect from https to http would carry the credentials in clear.
  auto down = makeHttpClient(MapEnv({{"SSL_CERT_FILE", ca}}))
                  ->send({.url = origin + "/to?http://127.0.0.1:9/echo",
                          .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_FALSE(down);
  // The text matters: a failed connection to the redirect's target would be an error too, but
  // would mean that the client had tried to follow.
  EXPECT_NE(down.error().message().find("refusing to follow a redirect from https to http"),
            std::string::npos)
      << down.error().message();
  // One tunnel in the whole test: the requests after the table were given no proxy.
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(proxy.targets()[0], tls.hostPort());
  // HTTPS_PROXY was all the client knew of the proxy, so these credentials were taken from that
  // address.
  EXPECT_EQ(proxy.authorizations()[0], "Basic dXNlcjpzZWNyZXQ=");
}

// A client of its own for one server: its CA alone (broken blocks passed
// over), its time limit and its redirect policy on every request, and errors
// that say what failed: the name, the certificate or the time.
TEST(HttpsTest, ClientSettingsApplyToEveryRequest) {
  Server tls([](Stream& s) { route(s, 0); }, test::serverTls());
  auto origin = fmt::format("https://127.0.0.1:{}", tls.port());
  std::string caPEM;
  {
    std::ifstream in(test::testCA().caFile);
    caPEM.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Framed like a certificate, but its content does not parse as one.
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  // Plain text around blocks and broken blocks are passed over, but when no certificate remains,
  // making the client fails, before any request.
  auto none = makeHttpClient(MapEnv{}, {.caPEM = "text\n" + broken});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no certificate"), std::string::npos)
      << none.error().message();

  // The broken block comes first, so the good certificate is found only if reading goes on past
  // it.
  auto client = makeHttpClient(MapEnv{}, {.caPEM = broken + caPEM,
                                          .timeout = std::chrono::milliseconds(300),
                                          .followRedirects = false});
  ASSERT_TRUE(client) << client.error().message();
  auto hello = (*client)->send({.url = origin + "/hello"});
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->body, "hello");
  // Neither this request nor the next sets anything itself: the unfollowed 302 and the 300 ms
  // limit come from the client's settings.
  auto kept = (*client)->send({.url = origin + "/see/302"});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  auto slow = (*client)->send({.url = origin + "/slow"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::deadline)) << slow.error().message();

  // This client was not given the test CA, so the failure must be reported as one of the
  // certificate.
  auto stranger = makeHttpClient(MapEnv{})->send({.url = origin + "/hello"});
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is(ErrorKind::certificate)) << stranger.error().message();
  // An empty label cannot go out as a DNS query: the lookup fails here.
  auto nameless = makeHttpClient(MapEnv{})->send({.url = "https://a..invalid/"});
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(nameless.error().is(ErrorKind::nameLookup)) << nameless.error().message();
}

TEST(NoProxyTest, MatchesHostsDomainsAndPorts) {
  struct Case {
    std::string list, host, port;
    bool bypass;
  };
  // A plain name covers itself and its subdomains, but only at a dot: "badexample.com" does not
  // match "example.com". A leading dot covers the subdomains alone. An entry with a port holds for
  // that port only, an IPv6 address with a port needs brackets, spaces and case do not count, and
  // an empty list exempts nothing.
  Case cases[] = {
      {"*", "anything", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {" other , API.example.com ", "api.example.com", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"[::1]:80", "::1", "80", true},
      {"", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::bypassProxy(c.list, c.host, c.port), c.bypass)
        << c.list << " vs " << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace vx::net
