// Plain socket operations on native handles, one implementation per platform
// (tcp_posix.cpp, tcp_windows.cpp). Boost-free, so those files need no Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace vx::net::detail {
// Address family of a connected socket, to adopt it into an Asio socket.
bool isIPv6Socket(std::intptr_t sock);
void closeSocket(std::intptr_t sock);
// Back to blocking mode once Asio lets go of a socket (TcpConn blocks).
void makeBlocking(std::intptr_t sock);
// Whether an idle kept-alive socket still looks usable: the server has not
// closed it and nothing unexpected is waiting on it.
bool idleSocketUsable(std::intptr_t sock);
// The idle time before the first keep-alive probe and between probes, where
// the system lets a socket set them (Linux); elsewhere the system's own.
void setKeepAliveTimes(std::intptr_t sock, std::chrono::seconds period);

// Waits on a listening socket and takes its connections with the system's own
// calls, so that an accepted socket never belongs to an event loop: Asio on
// Windows can hand a socket back only on newer systems (not under Wine), and
// a TcpConn blocks. The listener stays open and owned by its caller.
class ListenWait {
 public:
  // Puts `listener` in non-blocking mode and watches it.
  static Result<std::unique_ptr<ListenWait>> watch(std::intptr_t listener);
  ~ListenWait();
  ListenWait(const ListenWait&) = delete;
  ListenWait& operator=(const ListenWait&) = delete;

  // Blocks until a connection waits (true) or wake() was called (false).
  Result<bool> wait();
  // Any thread; every wait() from now on returns false at once.
  void wake();
  // The waiting connection as a blocking socket that programs started later
  // do not inherit; -1 when it went away before it was taken (wait again).
  Result<std::intptr_t> take();

 private:
  ListenWait(std::intptr_t listener, std::intptr_t waitOn, std::intptr_t wakeBy)
      : listener_(listener), waitOn_(waitOn), wakeBy_(wakeBy) {}
  std::intptr_t listener_;
  // POSIX: the wake pipe's read end (polled with the listener) and its write
  // end. Windows: the event the listener signals and the wake event.
  std::intptr_t waitOn_, wakeBy_;
};
}  // namespace vx::net::detail
