// Plain socket operations on native handles, one implementation per platform
// (tcp_posix.cpp, tcp_windows.cpp). Boost-free, so those files need no Asio.
#pragma once

#include <cstdint>

namespace vx::net::detail {
// Address family of a connected socket, to adopt it into an Asio socket.
bool isIPv6Socket(std::intptr_t sock);
void closeSocket(std::intptr_t sock);
// Back to blocking mode once Asio lets go of a socket (TcpConn blocks).
void makeBlocking(std::intptr_t sock);
// Whether an idle kept-alive socket still looks usable: the server has not
// closed it and nothing unexpected is waiting on it.
bool idleSocketUsable(std::intptr_t sock);
}  // namespace vx::net::detail
