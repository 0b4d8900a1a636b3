#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "net/http.h"
#include "platform/platform.h"
#include "service/api.h"
#include "service/config.h"
#include "service/testing/fake_http.h"
#include "service/testing/temp_dir.h"

namespace vx::service {
namespace {

// The test context with an API base that ends in slashes and a token in blanks.
struct Fixture : testing::TestContext {
  Fixture() {
    env.set("VX_API_URL", "https://api.example//");
    env.set("VX_SERVICE_TOKEN", " tok ");
  }
};

TEST(AuthedJSON, DecodesEnvelopes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    json want;  // destination after the call; starts as "untouched"
    std::string error;
  } cases[] = {
      {"body object", 200, R"({"success":true,"body":{"a":1}})", json{{"a", 1}}, ""},
      {"data list", 200, R"({"data":[1,2]})", json::array({1, 2}), ""},
      {"body null wins over data", 200, R"({"body":null,"data":{"a":1}})", "untouched", ""},
      {"only success", 200, R"({"success":true})", "untouched", ""},
      {"bare list", 200, R"([1])", "untouched", "the service's answer is not a JSON object"},
      {"message and code", 404, R"({"message":"no such workspace","code":"not_found"})",
       "untouched", "no such workspace"},
      {"error string", 404, R"({"error":"gone"})", "untouched", "gone"},
      {"message with escapes", 403, "{\"message\":\"no\\u001b]52;c;ZXZpbA==\\u0007 \\r\\naccess\"}",
       "untouched", "no]52;c;ZXZpbA== access"},
      {"error object", 404, R"({"error":{"x":1}})", "untouched", "server error 404"},
      {"html", 502, "<html>bad gateway</html>", "untouched", "server error 502"},
      {"401 whatever the body", 401, R"({"message":"nope"})", "untouched",
       "not authorized - run `vx login` again"},
      {"deeply nested payload", 200,
       R"({"data":)" + std::string(150000, '[') + std::string(150000, ']') + "}", "untouched",
       "invalid JSON: nested deeper than 512 levels"},
      {"deeply nested error body", 400, R"({"message":)" + std::string(150000, '[') + "}",
       "untouched", "server error 400"},
      {"invalid UTF-8 in a label", 200, "{\"data\":[\"gpu\xff-1\"]}", json::array({"gpu\uFFFD-1"}),
       ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->on("GET", "/api/vx/workspaces", c.status, c.body);
    json dest = "untouched";
    auto r = authedJSON(f.ctx, "GET", "/api/vx/workspaces", nullptr, &dest);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
    EXPECT_EQ(dest, c.want) << c.name;
  }
}

TEST(AuthedJSON, ErrorKindsAndRequestShape) {
  Fixture f;
  f.http->on("POST", "/api/vx/x", 404, R"({"message":"m","code":"not_found"})");
  ojson body = {{"k", "<v>"}};
  auto r = authedJSON(f.ctx, "POST", "/api/vx/x", &body, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "not_found");
  EXPECT_EQ(r.error().status(), 404);
  const auto& req = f.http->seen.at(0);
  EXPECT_EQ(req.url, "https://api.example/api/vx/x");
  EXPECT_EQ(req.body, R"({"k":"\u003cv\u003e"})");
  ASSERT_GE(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].value, "Bearer tok");
  for (const auto& h : req.headers) EXPECT_NE(h.name, "VX-Proof");  // no device key here

  f.env.set("VX_SERVICE_TOKEN", "  ");
  auto none = authedJSON(f.ctx, "GET", "/api/vx/x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::notLoggedIn));
  EXPECT_EQ(f.http->seen.size(), 1u);  // nothing sent without a token
}

TEST(PostJSON, DecodesBelow500AndFailsAbove) {
  Fixture f;
  f.http->on("POST", "/api/auth/device/token", 400, R"({"status":"denied"})");
  json dest;
  ASSERT_TRUE(postJSON(f.ctx, "https://api.example", "/api/auth/device/token", nullptr, &dest));
  EXPECT_EQ(dest["status"], "denied");
  f.http->on("POST", "/x", 502, R"({"status":"x"})");
  auto r = postJSON(f.ctx, "https://api.example", "/x", nullptr, &dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server error 502");
  EXPECT_TRUE(f.http->seen.back().headers.empty());
}

// The client's idle limit is told in terms of the service; other transport
// failures pass unchanged.
TEST(ServiceCalls, SilentServiceNamesTheAPIBase) {
  struct Case {
    const char* name;
    Error failure;
    std::string want;
  } cases[] = {
      {"idle", wrapf(Error("nothing arrived for 60 s", ErrorKind::idle), "Get \"x\": {}", "n"),
       "the service at https://api.example sent nothing for 60 s"},
      {"refused", Error("Get \"x\": dial tcp: connection refused"),
       "Get \"x\": dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->fail("GET", "/api/vx/workspaces", c.failure);
    f.http->fail("POST", "/api/auth/device/start", c.failure);
    auto authed = authedJSON(f.ctx, "GET", "/api/vx/workspaces");
    auto posted = postJSON(f.ctx, "https://api.example", "/api/auth/device/start");
    ASSERT_FALSE(authed) << c.name;
    ASSERT_FALSE(posted) << c.name;
    EXPECT_EQ(authed.error().message(), c.want) << c.name;
    EXPECT_EQ(posted.error().message(), c.want) << c.name;
  }
}

TEST(AuthedJSON, RefusesTokensThatCannotGoInAHeader) {
  struct Case {
    const char* name;
    std::string envToken, fileToken, error;
  } cases[] = {
      {"64 KiB in the environment", std::string(64 << 10, 'a'), "",
       "VX_SERVICE_TOKEN is too long to send (65536 bytes, at most 16377)"},
      {"line break in the environment", "abc\r\nX-Injected: 1", "",
       "VX_SERVICE_TOKEN holds a control character"},
      {"64 KiB stored", "", std::string(64 << 10, 'a'),
       "the stored token is too long to send (65536 bytes, at most 16377) - run `vx login` again"},
      {"line break stored", "", "abc\nHost: evil",
       "the stored token holds a control character - run `vx login` again"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    Fixture f;
    f.env.set("VX_SERVICE_TOKEN", c.envToken);
    f.env.set("VX_CONFIG_DIR", dir.path.string());
    ASSERT_TRUE(platform::savePrivateFile(tokenPath(f.env), c.fileToken)) << c.name;
    auto r = authedJSON(f.ctx, "GET", "/api/vx/workspaces");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(f.http->seen.empty()) << c.name;
  }
}

// Home is the context's: the configuration directory and ~/.ssh/config follow
// HOME in its environment.
TEST(Config, HomeFromTheEnvironment) {
  MapEnv env{{{"HOME", "/home/ann"}}};
  EXPECT_EQ(configDir(env), "/home/ann/.config/vx");
  EXPECT_EQ(tokenPath(env), "/home/ann/.config/vx/token");
  EXPECT_EQ(userSSHConfigPath(env), "/home/ann/.ssh/config");
  env.set("VX_CONFIG_DIR", "/elsewhere");
  EXPECT_EQ(tokenPath(env), "/elsewhere/token");
  EXPECT_EQ(userSSHConfigPath(env), "/home/ann/.ssh/config");
}

TEST(Config, APIBaseAndToken) {
  MapEnv env{{{"VX_CONFIG_DIR", "/nonexistent/vx"}}};
  EXPECT_EQ(resolveAPI(env, "https://flag.example///"), "https://flag.example");
  env.set("VX_API_URL", "http://env.example//");
  EXPECT_EQ(apiBase(env), "http://env.example");
  EXPECT_EQ(bearerToken(env), "");
  EXPECT_EQ(escapePathSegment("a b/c?d"), "a%20b%2Fc%3Fd");
}

}  // namespace
}  // namespace vx::service
