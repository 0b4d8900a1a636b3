// The addresses and ports of both ends of a connected TCP socket, written once
// for the POSIX and the Winsock socket calls, which differ only in the handle
// and length types. Included by the per-platform socket files after their
// socket headers.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "net/tunnel.h"

namespace vx::net::detail {

template <class Handle, class Len>
Result<TcpEnds> connectionEnds(Handle sock) {
  // The endpoint of a TCP address; none for any other kind.
  auto endpoint = [](const sockaddr_storage& ss) -> std::optional<TcpEndpoint> {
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
  };
  sockaddr_storage self{}, peer{};
  Len selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return failf("not a TCP connection");
  }
  auto local = endpoint(self), remote = endpoint(peer);
  if (!local || !remote) return failf("not a TCP connection");
  return TcpEnds{std::move(*local), std::move(*remote)};
}

}  // namespace vx::net::detail
