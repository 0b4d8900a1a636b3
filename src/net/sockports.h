// The address and port of a TCP socket address, read the same way from the
// POSIX and the Winsock structures. Included by the per-platform socket files
// after their socket headers; the calls that fill the structures are theirs.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "net/tunnel.h"

namespace vx::net::detail {

// The endpoint of a TCP address; none for any other kind.
inline std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& ss) {
  auto bytes = [](const void* addr, size_t n) {
    std::vector<uint8_t> out(n);
    std::memcpy(out.data(), addr, n);
    return out;
  };
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return TcpEndpoint{bytes(&in.sin_addr, 4), ntohs(in.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    return TcpEndpoint{bytes(&in6.sin6_addr, 16), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace vx::net::detail
