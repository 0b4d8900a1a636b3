// What the trace hides: credentials in URLs and headers.
#include "base/trace.h"

#include <gtest/gtest.h>

namespace vx::trace {
namespace {

// User information ends at the last @ before the path or query, so "p@ss" is hidden whole, while
// the @ inside "?sig=a/b@c" is not taken for one. Parameter names survive and their values do not;
// a parameter without "=" is hidden entirely, as "state" shows.
TEST(TraceTest, UrlsLoseUserInformationQueryValuesAndFragments) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"https://api.example.com/api/vx/workspaces", "https://api.example.com/api/vx/workspaces"},
      {"http://user:pw@proxy:3128", "http://[redacted]@proxy:3128"},
      {"http://user:p@ss@proxy:3128/x", "http://[redacted]@proxy:3128/x"},
      {"wss://h/tunnel/host/s1?resume=1&from=2048",
       "wss://h/tunnel/host/s1?resume=[redacted]&from=[redacted]"},
      {"https://h/cb?code=abc&&state", "https://h/cb?code=[redacted]&&[redacted]"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p#access_token=abc", "https://h/p#[redacted]"},
      {"https://h?sig=a/b@c", "https://h?sig=[redacted]"},
      {"/relative/path?t=1", "/relative/path?t=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.in), c.want) << c.in;
}

// The lower-case row shows that case does not matter for the match and that the name is printed as
// given. Location is not hidden outright: its value gets the same treatment as a URL.
TEST(TraceTest, CredentialHeadersAreRedacted) {
  struct Case {
    std::string_view name, value, want;
  } cases[] = {
      {"Authorization", "Bearer t0k", "Authorization: [redacted]"},
      {"proxy-authorization", "Basic dTpw", "proxy-authorization: [redacted]"},
      {"VX-Proof", "eyJ", "VX-Proof: [redacted]"},
      {"Set-Cookie", "sid=1", "Set-Cookie: [redacted]"},
      {"X-Cluster-Pass", "p", "X-Cluster-Pass: [redacted]"},
      {"X-Desktop-Ticket", "t", "X-Desktop-Ticket: [redacted]"},
      {"Location", "https://u:p@h/next?sig=s",
       "Location: https://[redacted]@h/next?sig=[redacted]"},
      {"Content-Type", "application/json", "Content-Type: application/json"},
      {"User-Agent", "vx/1.0.1", "User-Agent: vx/1.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(header(c.name, c.value), c.want) << c.name;
}

// CR and LF each become "?", so text from outside cannot start a line of its own in the trace.
TEST(TraceTest, LinesGoToTheSinkWholeAndWithoutControlCharacters) {
  std::string got;
  auto old = setSink([&got](std::string_view l) { got += l; });
  linef("GET {} -> {}", "https://h/a\r\nb", 200);
  // The old sink returns before the check, because the lambda refers to the local string and must
  // not outlive it.
  setSink(std::move(old));
  EXPECT_EQ(got, "vx: debug: GET https://h/a??b -> 200\n");
}

// Just the exact value "1" counts; an empty value and an absent variable both leave tracing off.
TEST(TraceTest, OnlyVxDebugOneTurnsItOn) {
  for (auto [value, want] : {std::pair{"1", true}, {"0", false}, {"", false}, {"yes", false}}) {
    MapEnv env;
    env.set("VX_DEBUG", value);
    EXPECT_EQ(requested(env), want) << value;
  }
  EXPECT_FALSE(requested(MapEnv()));
}

}  // namespace
}  // namespace vx::trace
