// Small blocking servers for the network tests: plain or TLS, one thread per
// connection, built on the library's own TCP helpers and raw OpenSSL, so the
// tests need no Asio of their own. Also a test CA made with the openssl tool.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "net/tunnel.h"

namespace vx::net::test {

// A CA and a server certificate for "localhost" and 127.0.0.1, made once per run.
struct TestCA {
  std::string caFile, certFile, keyFile;
};
const TestCA& testCA();

// A TLS server context with the test certificate; maxVersion 0 for no limit.
SSL_CTX* serverTls(int maxVersion = 0);

// One accepted connection, buffered for reading.
class Stream {
 public:
  Stream(TcpConn conn, SSL* ssl) : conn_(std::move(conn)), ssl_(ssl) {}
  ~Stream();
  // Bytes up to and including `delim`; nullopt at end of stream.
  std::optional<std::string> readUntil(std::string_view delim);
  std::optional<std::string> readExact(size_t n);
  // Whatever arrives next (buffered bytes first); "" at end of stream.
  std::string readSome();
  bool write(std::string_view data);
  TcpConn& tcp() { return conn_; }

 private:
  bool fill();
  TcpConn conn_;
  SSL* ssl_;
  std::string buf_;
};

// Listens on 127.0.0.1 with a system-chosen port; runs `handler` for each
// connection on its own thread. Stopping shuts every connection down.
class Server {
 public:
  using Handler = std::function<void(Stream&)>;
  explicit Server(Handler handler, SSL_CTX* tls = nullptr);
  ~Server();
  uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  // Registers a socket to shut down on stop (a proxy's upstream, for one).
  void track(NativeSocket s);

 private:
  Handler handler_;
  SSL_CTX* tls_;
  std::unique_ptr<TcpListener> listener_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<NativeSocket> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// An HTTP/1.1 request as a server reads it.
struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lowerName) const;
};
std::optional<Request> readRequest(Stream& s);

// A CONNECT proxy: records each CONNECT target and relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy();
  std::string url() const { return "http://user:secret@" + server_->hostPort(); }
  std::vector<std::string> targets();
  std::vector<std::string> authorizations();

 private:
  std::mutex mu_;
  std::vector<std::string> targets_, auths_;
  std::unique_ptr<Server> server_;
};

// The server side of a WebSocket handshake, done by hand.
std::optional<Request> acceptWebSocket(Stream& s);
// An unmasked server frame; fin false for all but the last frame of a message.
std::string serverFrame(int opcode, std::string_view payload, bool fin = true);
// Reads one (masked) client frame: opcode and unmasked payload.
std::optional<std::pair<int, std::string>> readClientFrame(Stream& s);

}  // namespace vx::net::test
