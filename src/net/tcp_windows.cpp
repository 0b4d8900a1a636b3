// Blocking operations on a local TCP connection (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/socket_ops.h"
#include "net/sockports.h"
#include "net/tunnel.h"

namespace vx::net {

namespace detail {
// A socket that cannot be asked counts as not IPv6.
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

void setKeepAliveTimes(std::intptr_t, std::chrono::seconds) {
  // Windows keeps its own probe timing; the option itself is set through Asio.
}

bool idleSocketUsable(std::intptr_t sock) {
  // A zero-time poll: readable with nothing to peek means the server closed it.
  WSAPOLLFD p{};
  p.fd = SOCKET(sock);
  p.events = POLLRDNORM;
  // With a zero timeout the poll only reports the present state; no event means an open, quiet
  // connection.
  int ready = ::WSAPoll(&p, 1, 0);
  if (ready < 0) return false;
  if (ready == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  char c;
  // Peeking leaves the byte in place. 0 (closed by the peer) and a negative result (an error) both
  // count as unusable.
  return ::recv(SOCKET(sock), &c, 1, MSG_PEEK) > 0;
}
}  // namespace detail

namespace {
// Reads the thread's last Winsock error, so it must be called before any other Winsock call can
// replace it.
Error wsaError(std::string_view what) {
  return Error(fmt::format("{}: winsock error {}", what, WSAGetLastError()));
}
}  // namespace

namespace detail {

Result<std::unique_ptr<ListenWait>> ListenWait::watch(std::intptr_t listener) {
  WSAEVENT ready = ::WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return fail(wsaError("listener event"));
  // This also puts the listener in non-blocking mode.
  if (::WSAEventSelect(SOCKET(listener), ready, FD_ACCEPT) != 0) {
    // Built before the event is closed, because the clean-up could change the last error.
    Error e = wsaError("listener events");
    ::WSACloseEvent(ready);
    return fail(e);
  }
  // Manual reset, initially unset: once wake sets it, it stays set and every later wait returns
  // false.
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    Error e(fmt::format("wake event: system error {}", ::GetLastError()));
    ::WSAEventSelect(SOCKET(listener), nullptr, 0);
    ::WSACloseEvent(ready);
    return fail(e);
  }
  return std::unique_ptr<ListenWait>(
      new ListenWait(listener, std::intptr_t(ready), std::intptr_t(wake)));
}

// The selection is removed before its event is closed, so the listener does not go on referring to
// a dead handle. The listener itself stays open.
ListenWait::~ListenWait() {
  ::WSAEventSelect(SOCKET(listener_), nullptr, 0);
  ::WSACloseEvent(WSAEVENT(waitOn_));
  ::CloseHandle(HANDLE(wakeBy_));
}

Result<bool> ListenWait::wait() {
  // The wake event first: when both are set, the wake wins.
  HANDLE events[2] = {HANDLE(wakeBy_), HANDLE(waitOn_)};
  // With both events set the call reports the lower index, which is why the order of the array
  // decides.
  DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) return false;
  if (r != WAIT_OBJECT_0 + 1) {
    return fail(Error(fmt::format("wait: system error {}", ::GetLastError())));
  }
  WSANETWORKEVENTS seen{};  // resets the event; the next accept re-arms it
  if (::WSAEnumNetworkEvents(SOCKET(listener_), WSAEVENT(waitOn_), &seen) != 0) {
    return fail(wsaError("listener events"));
  }
  // What was seen is not examined: if no connection is there after all, take returns -1 and the
  // accept loop waits again.
  return true;
}

void ListenWait::wake() {
  ::SetEvent(HANDLE(wakeBy_));
}

Result<std::intptr_t> ListenWait::take() {
  SOCKET s = ::accept(SOCKET(listener_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    // No connection to take, or one that was reset before it was taken: not an error of the
    // listener.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return -1;
    return fail(wsaError("accept"));
  }
  // The socket starts with the listener's event selection and non-blocking
  // mode; the selection must go before the mode can change.
  ::WSAEventSelect(s, nullptr, 0);
  // An accepted socket must block, as read and writeAll treat any Winsock error, "would block"
  // included, as a failure.
  makeBlocking(std::intptr_t(s));
  return std::intptr_t(s);
}

}  // namespace detail

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  // A self-move would otherwise close the socket it should keep.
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
  // recv takes an int length, so one call is capped at 1 GiB; a larger size_t could turn negative
  // in the cast. Fewer bytes than asked for is a normal result, and 0 means the peer has ended its
  // sending side.
  int got = ::recv(SOCKET(sock_), buf, int(std::min<size_t>(n, 1 << 30)), 0);
  if (got == SOCKET_ERROR) return fail(wsaError("read tcp"));
  return size_t(got);
}

Result<> TcpConn::writeAll(std::string_view data) {
  if (!valid()) return fail(Error("connection already closed", ErrorKind::closedConn));
  while (!data.empty()) {
    // Capped like read: 3 GiB of data needs at least three calls, each continuing where the last
    // one stopped.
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
  // Zero linger time makes the close below abort the connection with a reset and discard unsent
  // data.
  linger l{1, 0};
  ::setsockopt(SOCKET(sock_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

void TcpConn::close() {
  // The handle is given up before it is closed, so repeated calls and the destructor find nothing
  // left to close.
  if (valid()) ::closesocket(SOCKET(release()));
}

NativeSocket TcpConn::release() {
  return std::exchange(sock_, kInvalid);
}

// Both ends must be known: an unconnected socket has no peer address and fails, as does an address
// that endpointOf cannot turn into an endpoint.
Result<TcpEnds> TcpConn::ends() const {
  if (!valid()) return failf("not a TCP connection");
  sockaddr_storage self{}, peer{};
  int selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(SOCKET(sock_), reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(SOCKET(sock_), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return failf("not a TCP connection");
  }
  auto local = detail::endpointOf(self), remote = detail::endpointOf(peer);
  if (!local || !remote) return failf("not a TCP connection");
  return TcpEnds{std::move(*local), std::move(*remote)};
}

}  // namespace vx::net
