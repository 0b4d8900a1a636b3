// Placeholder tunnel transport: every operation fails cleanly until the real one is in.
#include "net/tunnel.h"

namespace vx::net {

namespace {
// Stands in for the tunnel transport so that code using it links and runs into an ordinary error.
// Functions returning a Result all end in unbuilt(), so callers take their usual failure path. The
// void ones return at once without effect, and the port and address getters give 0 and an empty
// string. Only TcpConn keeps real state: its moves hand the socket value on through release().
std::unexpected<Error> unbuilt() { return failf("tunnel: not built yet"); }
}  // namespace

// Complete, though empty, ahead of the constructor and destructor below, because destroying a
// unique_ptr<Impl> needs the full type.
struct Tunnel::Impl {};
Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tunnel::~Tunnel() = default;
Result<Message> Tunnel::read() { return unbuilt(); }
void Tunnel::setReadLimit(size_t) {}
Result<> Tunnel::writeBinary(std::string_view) { return unbuilt(); }
Result<> Tunnel::writeText(std::string_view) { return unbuilt(); }
Result<> Tunnel::close(int, std::string_view) { return unbuilt(); }
void Tunnel::closeNow() {}
Result<> Tunnel::ping(std::chrono::milliseconds) { return unbuilt(); }

Result<std::shared_ptr<Tunnel>> dialWebSocket(const Env&, std::string_view, std::vector<Header>,
                                              DialLimits, const CancelToken*) {
  return unbuilt();
}
Result<> keepAliveEvery(Tunnel&, const DoneSignal&, std::chrono::milliseconds, std::chrono::milliseconds) {
  return unbuilt();
}
Result<> keepAlive(Tunnel& t, const DoneSignal& d) {
  // Supplies the default durations, 20 s and 10 s, which convert to milliseconds without loss; the
  // result is whatever keepAliveEvery returns.
  return keepAliveEvery(t, d, std::chrono::seconds(20), std::chrono::seconds(10));
}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  // The source is left at kInvalid, so two objects never hold the same socket after a move.
  if (this != &o) sock_ = o.release();
  return *this;
}
TcpConn::~TcpConn() = default;
Result<size_t> TcpConn::read(char*, size_t) { return unbuilt(); }
Result<> TcpConn::writeAll(std::string_view) { return unbuilt(); }
void TcpConn::shutdownWrite() {}
void TcpConn::reset() {}
void TcpConn::close() {}
// Gives the socket up to the caller and stores kInvalid in one step; a second call returns
// kInvalid.
NativeSocket TcpConn::release() { return std::exchange(sock_, kInvalid); }

struct TcpListener::Impl {};
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() = default;
uint16_t TcpListener::port() const { return 0; }
std::string TcpListener::address() const { return ""; }
Result<TcpConn> TcpListener::accept() { return unbuilt(); }
void TcpListener::close() {}
Result<std::unique_ptr<TcpListener>> listenTCP(std::string_view) { return unbuilt(); }
Result<TcpConn> dialTCP(std::string_view, std::chrono::milliseconds) { return unbuilt(); }

void pump(std::shared_ptr<Tunnel>, TcpConn, const RelayTimings&) {}
void stdioBridge(std::shared_ptr<Tunnel>, const RelayTimings&, int, int) {}

struct ForwardServer::Impl {};
ForwardServer::ForwardServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ForwardServer::~ForwardServer() = default;
std::string ForwardServer::address() const { return ""; }
uint16_t ForwardServer::port() const { return 0; }
Result<> ForwardServer::run() { return unbuilt(); }
void ForwardServer::stop() {}
Result<std::unique_ptr<ForwardServer>> listenForward(std::string_view, std::string_view, const RelayTimings&) {
  return unbuilt();
}
Result<> serveForward(std::string_view, std::string_view) { return unbuilt(); }

}  // namespace vx::net
