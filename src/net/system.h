// What the operating system itself says about proxies and trusted
// certificates, beyond the environment variables. Internal to vx_net.
#pragma once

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
// Windows: the user's proxy settings as WinHTTP reads them, else the machine's
// WinHTTP proxy. Other systems have none (the environment variables rule).
std::optional<SystemProxy> systemProxy();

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
