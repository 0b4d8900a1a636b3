// Blocking operations on a local TCP connection (POSIX sockets).
#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_ops.h"
#include "net/sockports.h"
#include "net/tunnel.h"

namespace vx::net {

namespace detail {
// Judged by the local address's family; a socket that cannot be asked counts as not IPv6.
bool isIPv6Socket(std::intptr_t sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(int(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET6;
}
void closeSocket(std::intptr_t sock) {
  ::close(int(sock));
}
void makeBlocking(std::intptr_t sock) {
  int flags = ::fcntl(int(sock), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(int(sock), F_SETFL, flags & ~O_NONBLOCK);
}

// One period serves as both the idle time before the first probe and the gap between probes: with
// 30 s, probes start after 30 s of silence and repeat every 30 s.
void setKeepAliveTimes(std::intptr_t sock, std::chrono::seconds period) {
#if defined(__linux__)
  int secs = int(period.count());
  ::setsockopt(int(sock), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(int(sock), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#else
  (void)sock;
  (void)period;
#endif
}

bool idleSocketUsable(std::intptr_t sock) {
  char c;
  // MSG_PEEK leaves a waiting byte for the next real read, and MSG_DONTWAIT makes a quiet
  // connection answer EAGAIN, which counts as usable.
  ssize_t n = ::recv(int(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;  // the server closed it
  return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}
// The listener becomes non-blocking, since a connection can vanish between poll and accept, and a
// blocking accept would then hang where wake cannot reach it.
Result<std::unique_ptr<ListenWait>> ListenWait::watch(std::intptr_t listener) {
  int flags = ::fcntl(int(listener), F_GETFL);
  if (flags < 0 || ::fcntl(int(listener), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(sysError("listener", errno));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("pipe", errno));
  return std::unique_ptr<ListenWait>(new ListenWait(listener, p[0], p[1]));
}

// Closes the pipe alone; the listener stays with its owner.
ListenWait::~ListenWait() {
  ::close(int(waitOn_));
  ::close(int(wakeBy_));
}

Result<bool> ListenWait::wait() {
  pollfd p[2] = {{int(waitOn_), POLLIN, 0}, {int(listener_), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) >= 0) break;
    if (errno != EINTR) return fail(sysError("poll", errno));
  }
  // The pipe is looked at first, so a wake wins over a waiting connection.
  if (p[0].revents != 0) return false;
  // An error state on the listener also ends up here; accept in take then reports it.
  return true;
}

void ListenWait::wake() {
  // The byte stays in the pipe: every later wait sees it.
  char c = 1;
  // The result can be ignored: a full pipe already holds bytes that wake every wait.
  [[maybe_unused]] auto n = ::write(int(wakeBy_), &c, 1);
}

Result<std::intptr_t> ListenWait::take() {
  for (;;) {
    int s = ::accept4(int(listener_), nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case ECONNABORTED:
      case EPROTO:
        return -1;  // the connection went away before it was taken
      default:
        return fail(sysError("accept", errno));
    }
  }
}

}  // namespace detail

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  // Without this test a self-move would close the socket it is meant to keep.
  if (this != &o) {
    close();
    sock_ = o.release();
  }
  return *this;
}

TcpConn::~TcpConn() {
  close();
}

Result<size_t> TcpConn::read(char* buf, size_t n) {
  if (!valid()) return fail(Error("connection already closed", ErrorKind::closedConn));
  for (;;) {
    ssize_t got = ::recv(int(sock_), buf, n, 0);
    // 0 means that the peer has ended its sending side, not an error.
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return fail(sysError("read tcp", errno));
  }
}

Result<> TcpConn::writeAll(std::string_view data) {
  if (!valid()) return fail(Error("connection already closed", ErrorKind::closedConn));
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. send may take only part: of 10 bytes it takes 4, and the loop goes on with
    // 6.
    ssize_t put = ::send(int(sock_), data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write tcp", errno));
    }
    data.remove_prefix(size_t(put));
  }
  return {};
}

void TcpConn::shutdownWrite() {
  if (valid()) ::shutdown(int(sock_), SHUT_WR);
}

void TcpConn::reset() {
  if (!valid()) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // ending.
  linger l{1, 0};
  ::setsockopt(int(sock_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void TcpConn::close() {
  // release marks the object invalid first, so a second close, or the destructor after it, does
  // nothing.
  if (valid()) ::close(int(release()));
}

NativeSocket TcpConn::release() {
  return std::exchange(sock_, kInvalid);
}

Result<TcpEnds> TcpConn::ends() const {
  if (!valid()) return failf("not a TCP connection");
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(int(sock_), reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(int(sock_), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return failf("not a TCP connection");
  }
  auto local = detail::endpointOf(self), remote = detail::endpointOf(peer);
  if (!local || !remote) return failf("not a TCP connection");
  return TcpEnds{std::move(*local), std::move(*remote)};
}

}  // namespace vx::net
