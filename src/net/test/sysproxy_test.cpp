// Windows' proxy and bypass notation, read on every system.
#include <gtest/gtest.h>

#include "net/system.h"

namespace vx::net::detail {
namespace {

TEST(SystemProxy, ProxyFromList) {
  struct Case {
    const char* list;
    const char* http;
    const char* https;
  } cases[] = {
      {"", "", ""},
      {"proxy:8080", "proxy:8080", "proxy:8080"},
      {"http://proxy:8080/", "proxy:8080", "proxy:8080"},
      {"http=web:80;https=secure:443", "web:80", "secure:443"},
      // A scheme's own entry wins, wherever it stands; other schemes' are not used.
      {"all:1 HTTPS=secure:443", "all:1", "secure:443"},
      {"ftp=f:21;socks=s:1080", "", ""},
      {"https=;http=web:80", "web:80", ""},
      {" ; http=http://web:80 ; ", "web:80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFromList(c.list, false), c.http) << c.list;
    EXPECT_EQ(proxyFromList(c.list, true), c.https) << c.list;
  }
}

TEST(SystemProxy, Bypass) {
  struct Case {
    const char* list;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"", "api.example.com", false},
      {"<local>", "intranet", true},
      {"<local>", "api.example.com", false},
      {"<local>", "[fe80::1]", false},
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.EXAMPLE.com", "Deep.Api.example.COM", true},
      {"example.com", "api.example.com", false},
      {"10.*;192.168.*", "192.168.1.20", true},
      {"10.*;192.168.*", "110.1.1.1", false},
      {"a.com, *b*", "xbx.org", true},
      {"https://api.example.com", "api.example.com", true},
      {"*", "anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassedBySystem(c.list, c.host), c.bypassed) << c.list << " / " << c.host;
  }
}

TEST(SystemProxy, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"127.example.com", "128.0.0.1", "localhost.example.com", "127.0.0", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace vx::net::detail
