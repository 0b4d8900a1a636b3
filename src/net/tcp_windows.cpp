// Blocking operations on a local TCP connection (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/socket_ops.h"
#include "net/sockports.h"
#include "net/tunnel.h"

namespace vx::net {

namespace detail {
bool isIPv6Socket(std::intptr_t sock) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(SOCKET(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET6;
}
void closeSocket(std::intptr_t sock) {
  ::closesocket(SOCKET(sock));
}
void makeBlocking(std::intptr_t sock) {
  u_long off = 0;
  ::ioctlsocket(SOCKET(sock), FIONBIO, &off);
}

bool idleSocketUsable(std::intptr_t sock) {
  // A zero-time poll: readable with nothing to peek means the server closed it.
  WSAPOLLFD p{};
  p.fd = SOCKET(sock);
  p.events = POLLRDNORM;
  int ready = ::WSAPoll(&p, 1, 0);
  if (ready < 0) return false;
  if (ready == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  char c;
  return ::recv(SOCKET(sock), &c, 1, MSG_PEEK) > 0;
}
}  // namespace detail

namespace {
Error wsaError(std::string_view what) {
  return Error(fmt::format("{}: winsock error {}", what, WSAGetLastError()));
}
}  // namespace

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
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
  int got = ::recv(SOCKET(sock_), buf, int(std::min<size_t>(n, 1 << 30)), 0);
  if (got == SOCKET_ERROR) return fail(wsaError("read tcp"));
  return size_t(got);
}

Result<> TcpConn::writeAll(std::string_view data) {
  if (!valid()) return fail(Error("connection already closed", ErrorKind::closedConn));
  while (!data.empty()) {
    int put = ::send(SOCKET(sock_), data.data(), int(std::min<size_t>(data.size(), 1 << 30)), 0);
    if (put == SOCKET_ERROR) return fail(wsaError("write tcp"));
    data.remove_prefix(size_t(put));
  }
  return {};
}

void TcpConn::shutdownWrite() {
  if (valid()) ::shutdown(SOCKET(sock_), SD_SEND);
}

void TcpConn::reset() {
  if (!valid()) return;
  linger l{1, 0};
  ::setsockopt(SOCKET(sock_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

void TcpConn::close() {
  if (valid()) ::closesocket(SOCKET(release()));
}

NativeSocket TcpConn::release() {
  return std::exchange(sock_, kInvalid);
}

Result<TcpEnds> TcpConn::ends() const {
  if (!valid()) return failf("not a TCP connection");
  return detail::connectionEnds<SOCKET, int>(SOCKET(sock_));
}

}  // namespace vx::net
