// What the operating system itself says about proxies and trusted
// certificates, beyond the environment variables. Internal to vx_net.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace vx::net::detail {

// The proxy settings of the system, in Windows' notation.
struct SystemProxy {
  std::string proxies;  // "host:port", or per scheme: "http=host:port;https=host:port"
  std::string bypass;   // "<local>;*.example.com;10.*"
};
// The system's proxy for one destination URL (http or https): on Windows
// chosen by resolveSystemProxy from the user's settings, WinHTTP's automatic
// lookup and the machine's WinHTTP proxy; none for a direct connection. Other
// systems have none (the environment variables rule).
std::optional<SystemProxy> systemProxy(const std::string& url);

// The user's proxy settings as Windows keeps them.
struct UserProxySettings {
  bool autoDetect = false;    // find a configuration script on the network
  std::string autoConfigUrl;  // a configuration script's address
  SystemProxy fixed;          // the proxies set by hand, and their exceptions
};
// What automatic configuration is asked to look up for one destination.
struct AutoProxyQuery {
  bool detect = false;
  std::string scriptUrl;
};
// Runs the lookup: the proxy list the script chose ("" when it chose a direct
// connection), or none when no script could be found, fetched or run.
using AutoProxyLookup = std::function<std::optional<SystemProxy>(const AutoProxyQuery&)>;
// The proxy for one destination: automatic configuration first when the user
// has it on and it answers (a direct answer included); else the user's fixed
// proxies; else the machine's (`machine`, asked only then); else none.
std::optional<SystemProxy> resolveSystemProxy(
    const std::optional<UserProxySettings>& user, const AutoProxyLookup& lookup,
    const std::function<std::optional<SystemProxy>()>& machine);

// The host:port that a Windows proxy list names for http or https, "" for none.
// A scheme's own entry wins over an entry for every scheme.
std::string proxyFromList(std::string_view list, bool tls);
// Whether a Windows bypass list exempts `host`: entries with * wildcards,
// compared without regard to case, and <local> for names without a dot.
bool bypassedBySystem(std::string_view bypass, std::string_view host);

// localhost, 127.0.0.0/8 and ::1 (bracketed or not).
bool isLoopbackHost(std::string_view host);

// Adds the system's trusted roots to the context's store (Windows: the ROOT
// certificate store, which OpenSSL does not read by itself); how many were added.
int addSystemRoots(SSL_CTX* ctx);

}  // namespace vx::net::detail
