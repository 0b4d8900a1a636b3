// The WebSocket tunnel that carries every byte stream (SSH, terminals,
// desktops), the relays between a tunnel and a local TCP connection or the
// process's standard streams, the local TCP helpers they need, and the
// forwarder server. Boost stays behind this header.
//
// Threading: a Tunnel runs its own I/O on one private thread. Its blocking
// calls may come from any threads at once, with at most one read() and one
// write at a time in flight (writes from several threads are serialised).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/cancel.h"
#include "net/http.h"

namespace vx::net {

// http -> ws, https -> wss, ws and wss kept; path and query kept.
// Errors: the parser's text, "unsupported scheme %q", "missing host in %q".
Result<std::string> toWSS(std::string_view url);
// The WebSocket URL of a session path under an API base: http -> ws and
// https -> wss, the base's path (one trailing "/" removed) followed by the
// session path, the base's query dropped. Errors: the parser's text,
// "unsupported API scheme %q", "bad session path %q" (empty or not starting
// with "/").
Result<std::string> sessionURL(std::string_view apiBase, std::string_view sessionPath);

struct DialLimits {
  std::chrono::milliseconds connect{15000};  // one TCP connect attempt
  std::chrono::milliseconds open{30000};     // connect + proxy + TLS + upgrade answer
};

// Close codes the relays use.
constexpr int kCloseNormal = 1000;
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseUnsupportedData = 1003;
constexpr int kCloseInternalError = 1011;

// A message read whole from a tunnel.
struct Message {
  bool text = false;
  std::string data;
};

// One open WebSocket connection (client side from dialWebSocket, or server
// side inside the forwarder). Owned by exactly one relay or session.
class Tunnel {
 public:
  struct Impl;
  explicit Tunnel(std::unique_ptr<Impl> impl);
  ~Tunnel();  // drops the connection if still open
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The next whole message. Limited to 32768 bytes unless setReadLimit says
  // otherwise (0: no limit). A close from the peer fails with
  // ErrorKind::wsClose carrying the code and reason. `cancel` (optional) ends
  // the wait: the connection is dropped and the read fails with
  // ErrorKind::cancelled.
  Result<Message> read(const CancelToken* cancel = nullptr);
  void setReadLimit(size_t bytes);
  Result<> writeBinary(std::string_view data);
  Result<> writeText(std::string_view data);
  // writeText given up after `limit` (ErrorKind::deadline) or at `cancel`
  // (ErrorKind::cancelled). Either drops the connection: a message cut short
  // cannot be continued. The limit counts from the call, so it includes the
  // wait for writes of other threads.
  Result<> writeText(std::string_view data, std::chrono::milliseconds limit,
                     const CancelToken* cancel = nullptr);
  // Closing handshake with `code` and `reason` (waits a bounded time for the peer).
  Result<> close(int code, std::string_view reason = "");
  // Drops the connection without a closing handshake; any thread, any number of times.
  void closeNow();
  // Sends a ping and waits at most `timeout` for its pong. Pongs are seen only
  // while some thread is inside read() (or a relay is running).
  Result<> ping(std::chrono::milliseconds timeout);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a tunnel: standard upgrade (no subprotocol, no compression) with the
// extra `headers` (the caller adds "Authorization" and "VX-Proof"), proxy
// from HTTPS_PROXY/HTTP_PROXY/NO_PROXY in `env` (CONNECT), TLS 1.2 or newer
// against the system roots, TCP keep-alive every 30 s. The whole opening is
// bounded by limits.open; `cancel` (optional) ends it early. Errors carry the
// failing layer's text (a refused upgrade names the HTTP status).
Result<std::shared_ptr<Tunnel>> dialWebSocket(const Env& env, std::string_view wsURL,
                                              std::vector<Header> headers, DialLimits limits = {},
                                              const CancelToken* cancel = nullptr);

// Whether a stream ended cleanly: no error, a connection this program closed
// (ErrorKind::closedConn), cancellation, or a close 1000/1001 from the peer.
bool cleanEnd(const Error* err);

// Pings every `interval`, waiting `pingTimeout` for each pong; a failed or late
// pong drops the tunnel at once (closeNow) and returns the error. Returns
// success when `done` closes. The first ping goes out one interval after start.
Result<> keepAliveEvery(Tunnel& tunnel, const DoneSignal& done, std::chrono::milliseconds interval,
                        std::chrono::milliseconds pingTimeout);
// keepAliveEvery with 20 s and 10 s.
Result<> keepAlive(Tunnel& tunnel, const DoneSignal& done);

// A socket handle of the platform (int on POSIX, SOCKET on Windows).
using NativeSocket = std::intptr_t;

// One end of a TCP connection: the address in network order (4 bytes for
// IPv4, 16 for IPv6; an IPv6 zone is not kept) and the port.
struct TcpEndpoint {
  std::vector<uint8_t> addr;
  uint16_t port = 0;
};
// Both ends of a connected TCP socket, as seen from this side.
struct TcpEnds {
  TcpEndpoint local, peer;
};

// A connected local TCP socket (blocking calls). Move-only; closes on destruction.
class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(NativeSocket s) : sock_(s) {}
  TcpConn(TcpConn&& o) noexcept : sock_(o.release()) {}
  TcpConn& operator=(TcpConn&& o) noexcept;
  ~TcpConn();

  bool valid() const { return sock_ != kInvalid; }
  // Up to `n` bytes; 0 at end of stream.
  Result<size_t> read(char* buf, size_t n);
  Result<> writeAll(std::string_view data);
  void shutdownWrite();  // TCP half-close: the peer reads end of stream
  void reset();          // linger 0 then close: the peer sees a reset
  void close();
  NativeSocket release();
  // The addresses and ports of this end and of the peer, for a connected TCP socket.
  Result<TcpEnds> ends() const;

  static constexpr NativeSocket kInvalid = -1;

 private:
  NativeSocket sock_ = kInvalid;
};

// A listening TCP socket. accept() blocks; close() from another thread wakes it.
class TcpListener {
 public:
  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);
  ~TcpListener();
  uint16_t port() const;
  std::string address() const;  // "host:port" actually bound
  // The next connection; fails with ErrorKind::closedConn once closed.
  Result<TcpConn> accept();
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// listenTCP("127.0.0.1:0") listens on a port the system picks.
Result<std::unique_ptr<TcpListener>> listenTCP(std::string_view addr);
// Connects to "host:port" within `timeout`.
Result<TcpConn> dialTCP(std::string_view addr, std::chrono::milliseconds timeout);

// Timings of the relays; the defaults are the program's, tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds pingInterval{20000};
  std::chrono::milliseconds pingTimeout{10000};
  std::chrono::milliseconds drain{10000};  // for the other direction after one has ended
};

// What a relay does with a text message from the tunnel.
enum class TextMessages {
  refuse,  // a byte stream has none: close with 1003 and end
  skip,    // the peer may send text that is not part of the stream: drop it
};

// What a relay does with its tunnel when reading the local connection fails.
enum class LocalReadFailure {
  drop,   // drop the tunnel at once: the peer sees the connection lost
  close,  // end the stream as at the local end of stream: close with 1000
};

// How a relay treats its tunnel.
struct RelayPolicy {
  TextMessages text = TextMessages::refuse;
  LocalReadFailure localReadFailure = LocalReadFailure::drop;
  size_t readLimit = 0;  // the largest message taken from the tunnel; 0: any size
  RelayTimings timings;
};

// How a relay ended.
struct RelayEnd {
  // None when both directions ended cleanly (see cleanEnd), else the tunnel
  // side's error, or the local side's.
  std::optional<Error> error;
  // The relay ended because a read or write on the local connection failed:
  // the error is about the local peer, not the tunnel.
  bool local = false;
};

// Relays between the tunnel (as a byte stream: binary messages, close
// 1000/1001 = end of stream) and a local TCP connection until both directions
// end, then closes both. A clean end from the tunnel half-closes the local
// side; any other resets it. Local end of stream closes the tunnel with 1000;
// a failed local read drops it, or closes it with 1000 as the policy says.
RelayEnd pump(std::shared_ptr<Tunnel> tunnel, TcpConn conn, const RelayPolicy& policy);
// pump with text refused, no message limit and `timings`; the ending is not needed.
void pump(std::shared_ptr<Tunnel> tunnel, TcpConn conn, const RelayTimings& timings = {});

// Relays between the tunnel and the process's standard input and output (or
// the given descriptors): input end closes the tunnel with 1000. Returns at
// the first end of either direction, after dropping the tunnel. Prints nothing.
// Returns how the tunnel ended: none when it ended cleanly (see cleanEnd, and
// an end of input answered by a clean close) or when the output could not be
// written; the peer's close with another code (ErrorKind::wsClose, also as the
// answer to the end of input); or why the tunnel was lost.
std::optional<Error> stdioBridge(std::shared_ptr<Tunnel> tunnel, const RelayTimings& timings = {},
                                 int inFd = 0, int outFd = 1);

// The forwarder: accepts tunnels on every path (same-origin rule, 403
// otherwise; a request that is not an upgrade gets an HTTP error), 15 s to
// read a request's headers, dials the target within 10 s (closing with 1011
// "dial target" when it cannot) and pumps between them.
class ForwardServer {
 public:
  struct Impl;
  explicit ForwardServer(std::unique_ptr<Impl> impl);
  ~ForwardServer();
  std::string address() const;  // "host:port" actually bound
  uint16_t port() const;
  // Serves until stop(); fails only when serving itself fails.
  Result<> run();
  void stop();  // any thread

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<ForwardServer>> listenForward(std::string_view listenAddr,
                                                     std::string_view targetAddr,
                                                     const RelayTimings& timings = {});
// listenForward + run: serves forever, returns only an error.
Result<> serveForward(std::string_view listenAddr, std::string_view targetAddr);

}  // namespace vx::net
