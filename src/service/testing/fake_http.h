// A scripted transport for in-process tests of commands: answers requests in
// the order given by route (an answer or a transport failure), records what
// was sent, and fails the test on a request no route expects and on an answer
// that no request asked for.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/context.h"
#include "net/http.h"

namespace vx::testing {

class FakeHttp final : public net::HttpClient {
 public:
  // Queues an answer for METHOD + path (the URL without scheme and host).
  void on(std::string method, std::string path, int status, std::string body) {
    routes_.push_back({std::move(method), std::move(path), {status, {}, std::move(body)}, {}});
  }
  // Queues a transport failure (no answer at all) for METHOD + path.
  void fail(std::string method, std::string path, Error failure) {
    routes_.push_back({std::move(method), std::move(path), {}, std::move(failure)});
  }
  Result<net::HttpResponse> send(const net::HttpRequest& req) override {
    seen.push_back(req);
    std::string path = req.url.substr(req.url.find('/', req.url.find("//") + 2));
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (it->method == req.method && it->path == path) {
        auto resp = it->resp;
        auto failure = it->failure;
        routes_.erase(it);
        if (failure) return vx::fail(*failure);
        if (req.bodySink && resp.status >= 200 && resp.status < 300) return stream(req, resp);
        return resp;
      }
    }
    ADD_FAILURE() << "unexpected request " << req.method << " " << path;
    return failf("unexpected request");
  }
  // Fails the test once for every answer still queued, and forgets them.
  void expectAllUsed() {
    for (const auto& r : routes_) {
      ADD_FAILURE() << "answer for " << r.method << " " << r.path << " never asked for";
    }
    routes_.clear();
  }
  std::vector<net::HttpRequest> seen;

 private:
  // Hands a 2xx body to the request's sink as the real client does, with the
  // length announced and in pieces of at most 4 KiB.
  static Result<net::HttpResponse> stream(const net::HttpRequest& req, net::HttpResponse resp) {
    resp.headers.push_back({"Content-Length", std::to_string(resp.body.size())});
    if (req.onStreamHead) {
      if (auto r = req.onStreamHead(resp); !r) return vx::fail(r.error());
    }
    for (size_t at = 0; at < resp.body.size(); at += 4096) {
      if (auto r = req.bodySink(std::string_view(resp.body).substr(at, 4096)); !r) {
        return vx::fail(r.error());
      }
    }
    resp.body.clear();
    return resp;
  }
  struct Route {
    std::string method, path;
    net::HttpResponse resp;
    std::optional<Error> failure;
  };
  std::deque<Route> routes_;
};

// A context with captured streams, a private environment and the fake transport.
struct TestContext {
  std::ostringstream out, err;
  MapEnv env{{{"VX_API_URL", "https://api.test"},
              {"VX_SERVICE_TOKEN", "tok"},
              {"VX_CONFIG_DIR", "/nonexistent/vx-test"}}};
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  Context ctx{out, err, env};
  TestContext() {
    ctx.httpFactory = [h = http](const Env&) { return h; };
  }
  ~TestContext() { http->expectAllUsed(); }
};

}  // namespace vx::testing
