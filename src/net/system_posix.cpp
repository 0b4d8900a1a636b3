// Proxies and trusted roots come from the environment and OpenSSL's own
// locations on these systems; there is nothing more to ask.
#include "net/system.h"

namespace vx::net::detail {

std::optional<SystemProxy> systemProxy(const std::string&) {
  return std::nullopt;
}

int addSystemRoots(SSL_CTX*) {
  return 0;
}

}  // namespace vx::net::detail
