// The ports of both ends of a connected TCP socket, written once for the POSIX
// and the Winsock socket calls, which differ only in the handle and length
// types. Included by the per-platform socket files after their socket headers.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vx::net::detail {

template <class Handle, class Len>
Result<std::pair<uint16_t, uint16_t>> connectionPorts(Handle sock) {
  // The port of a TCP address; none for any other kind.
  auto tcpPort = [](const sockaddr_storage& ss) -> std::optional<uint16_t> {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return std::nullopt;
  };
  sockaddr_storage self{}, peer{};
  Len selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return failf("not a TCP connection");
  }
  auto a = tcpPort(self), b = tcpPort(peer);
  if (!a || !b) return failf("not a TCP connection");
  return std::pair{*a, *b};
}

}  // namespace vx::net::detail
