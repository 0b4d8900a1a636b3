// Windows' proxy and bypass notation, and the order in which its settings
// count, checked on every system.
#include <gtest/gtest.h>

#include "net/system.h"

namespace vx::net::detail {
namespace {

// Feeds tables of cases to the functions that interpret Windows' proxy settings, without reading
// any real settings. The last test passes the user's settings as a value and uses lambdas for the
// script lookup and the machine's proxy, so it can also see whether the lookup was called. The
// checks are EXPECT macros that print the row's input or name, so one failing row does not hide
// the rows after it.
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
  // False asks for http, true for https. In "all:1 HTTPS=secure:443" the bare entry serves http,
  // while the https entry overrides it despite its capitals. An empty "https=" gives no proxy.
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
  // A first label of 127 is not enough: the rest must make a full four-part address, which
  // "127.0.0" does not.
  for (const char* host : {"127.example.com", "128.0.0.1", "localhost.example.com", "127.0.0", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

// Automatic configuration (a script's address, or detection) comes first when
// it is on; a script that cannot be had falls back to the proxies set by hand,
// then the machine's, then a direct connection.
TEST(SystemProxy, AutomaticConfigurationFirstThenStaticThenDirect) {
  // Only this proxy has a bypass list, so the last check below can tell that the list came along
  // with its proxy.
  const SystemProxy fixed{"fixed:8080", "<local>"};
  const SystemProxy scripted{"scripted:3128", ""};
  const SystemProxy machine{"machine:80", ""};
  const std::optional<SystemProxy> none;
  struct Case {
    const char* name;
    std::optional<UserProxySettings> user;
    std::optional<SystemProxy> scriptAnswer;  // none: no script could be had
    std::optional<SystemProxy> machineProxy;
    std::optional<AutoProxyQuery> asked;  // what the lookup was asked, if anything
    std::optional<std::string> chosen;    // the proxy list used, none for direct
  } cases[] = {
      {"script chooses a proxy", UserProxySettings{false, "http://wpad/p.pac", fixed}, scripted,
       machine, AutoProxyQuery{false, "http://wpad/p.pac"}, "scripted:3128"},
      {"script chooses direct", UserProxySettings{false, "http://wpad/p.pac", fixed},
       SystemProxy{"", ""}, machine, AutoProxyQuery{false, "http://wpad/p.pac"}, std::nullopt},
      {"script cannot be fetched", UserProxySettings{false, "http://wpad/p.pac", fixed}, none,
       machine, AutoProxyQuery{false, "http://wpad/p.pac"}, "fixed:8080"},
      {"detection finds a script", UserProxySettings{true, "", {}}, scripted, none,
       AutoProxyQuery{true, ""}, "scripted:3128"},
      {"detection and an address", UserProxySettings{true, "http://wpad/p.pac", {}}, none, none,
       AutoProxyQuery{true, "http://wpad/p.pac"}, std::nullopt},
      {"detection finds nothing", UserProxySettings{true, "", fixed}, none, none,
       AutoProxyQuery{true, ""}, "fixed:8080"},
      {"static only", UserProxySettings{false, "", fixed}, scripted, machine, std::nullopt,
       "fixed:8080"},
      {"nothing set by the user", UserProxySettings{}, scripted, machine, std::nullopt,
       "machine:80"},
      {"user settings unreadable", std::nullopt, scripted, machine, std::nullopt, "machine:80"},
      {"nothing anywhere", UserProxySettings{}, none, none, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so it stays empty unless the lookup is called.
    std::optional<AutoProxyQuery> asked;
    auto lookup = [&](const AutoProxyQuery& q) {
      asked = q;
      return c.scriptAnswer;
    };
    auto got = resolveSystemProxy(c.user, lookup, [&] { return c.machineProxy; });
    // The "static only" row has a script answer ready, yet expects no query: the lookup may run
    // only when detection or a script address is set.
    EXPECT_EQ(asked.has_value(), c.asked.has_value()) << c.name;
    // EXPECT does not stop the test, so both must be checked before they are dereferenced.
    if (asked && c.asked) {
      EXPECT_EQ(asked->detect, c.asked->detect) << c.name;
      EXPECT_EQ(asked->scriptUrl, c.asked->scriptUrl) << c.name;
    }
    // A script that answers with an empty list has chosen a direct connection, so the result must
    // be none even though fixed and machine proxies exist. A script that cannot be had gives
    // fixed:8080 instead.
    EXPECT_EQ(got ? std::optional<std::string>(got->proxies) : std::nullopt, c.chosen) << c.name;
    if (got && c.chosen == "fixed:8080") {
      EXPECT_EQ(got->bypass, "<local>") << c.name;
    }
  }
}

}  // namespace
}  // namespace vx::net::detail
