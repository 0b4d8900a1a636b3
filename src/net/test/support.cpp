// Blocking test servers, the test CA and a hand-made WebSocket server side.
#include "net/test/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

namespace vx::net::test {

// Runs blocking loopback servers for tests. Server accepts on one thread and hands each connection
// to a thread of its own as a Stream, whose buffer carries surplus bytes from one read to the
// next; the request and WebSocket helpers are built on those reads. ConnectProxy is a Server whose
// handler relays to a second socket. Stopping relies on sockets being tracked, because shutting
// them down is what wakes threads blocked on them.
const TestCA& testCA() {
  // A static local is initialised once even when threads race here, so openssl runs once per
  // process; the process id in the path keeps parallel test runs apart.
  static const TestCA kCa = [] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("vx-net-ca-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string d = dir.string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir / "ext.cnf")
        << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::string cmd = fmt::format(
        "cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=vx-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out "
        "srv.csr "
        "-subj /CN=localhost && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days "
        "2 "
        "-extfile ext.cnf",
        d);
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::abort();
    return TestCA{d + "/ca.pem", d + "/srv.pem", d + "/srv.key"};
  }();
  return kCa;
}

// Returns a context the caller owns; passing it to a Server hands it over, since ~Server frees it,
// so two Servers must not share one.
SSL_CTX* serverTls(int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, testCA().certFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, testCA().keyFile.c_str(), SSL_FILETYPE_PEM);
  if (maxVersion != 0) {
    // Recent OpenSSL releases refuse TLS 1.0 and 1.1 above security level 0, so capping the
    // version alone would not make an old handshake work.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
  }
  return ctx;
}

// Runs before conn_ is destroyed, so the TLS object goes first. SSL_set_fd leaves the descriptor
// out of SSL_free's hands.
Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Makes one blocking read and appends what came. End of stream and errors both give false; success
// adds at least one byte, which lets readSome use "" to mean the end.
bool Stream::fill() {
  char tmp[16384];
  if (ssl_ != nullptr) {
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  auto n = conn_.read(tmp, sizeof tmp);
  if (!n || *n == 0) return false;
  buf_.append(tmp, *n);
  return true;
}

// With "ab\r\n\r\ncd" buffered and a blank-line delimiter, returns "ab\r\n\r\n" and keeps "cd" for
// the next read.
std::optional<std::string> Stream::readUntil(std::string_view delim) {
  for (;;) {
    if (auto at = buf_.find(delim); at != std::string::npos) {
      std::string out = buf_.substr(0, at + delim.size());
      buf_.erase(0, at + delim.size());
      return out;
    }
    if (!fill()) return std::nullopt;
  }
}

// A short stream gives nullopt and leaves the partial bytes buffered. For n = 0 it returns an
// empty string without reading.
std::optional<std::string> Stream::readExact(size_t n) {
  while (buf_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::string Stream::readSome() {
  if (buf_.empty() && !fill()) return "";
  return std::exchange(buf_, "");
}

bool Stream::write(std::string_view data) {
  if (ssl_ != nullptr) return SSL_write(ssl_, data.data(), int(data.size())) == int(data.size());
  return bool(conn_.writeAll(data));
}

Server::Server(Handler handler, SSL_CTX* tls) : handler_(std::move(handler)), tls_(tls) {
  listener_ = std::move(*listenTCP("127.0.0.1:0"));
  port_ = listener_->port();
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = listener_->accept();
      if (!conn) return;
      ++accepted_;
      // Takes the descriptor out of conn, which ends with this iteration, so that the Stream in
      // the new thread can wrap it.
      NativeSocket fd = conn->release();
      // Must come before the lock below: track() takes mu_ itself, and std::mutex is not
      // recursive.
      track(fd);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] {
        SSL* ssl = nullptr;
        if (tls_ != nullptr) {
          ssl = SSL_new(tls_);
          SSL_set_fd(ssl, int(fd));
          if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::shutdown(int(fd), SHUT_RDWR);
            return;
          }
        }
        Stream s(TcpConn(fd), ssl);
        handler_(s);
      });
    }
  });
}

void Server::track(NativeSocket s) {
  std::lock_guard lock(mu_);
  open_.push_back(s);
}

// The order matters. Closing the listener ends the accept loop, and joining it means threads_ can
// no longer grow. The shutdowns then wake blocked handlers so the joins can finish. The lock is
// released first because a handler may still need it in track(). The TLS context goes last, when
// no thread uses it.
Server::~Server() {
  listener_->close();
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto fd : open_) ::shutdown(int(fd), SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// A missing header and an empty one both give "".
std::string Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::optional<Request> readRequest(Stream& s) {
  auto head = s.readUntil("\r\n\r\n");
  if (!head) return std::nullopt;
  Request r;
  size_t lineEnd = head->find("\r\n");
  std::string first = head->substr(0, lineEnd);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  // The head ends in two line breaks, and the last is the blank line. With no headers, "GET /
  // HTTP/1.1" ends at 14, pos starts at 16 and the size is 18, so the loop is skipped.
  while (pos < head->size() - 2) {
    size_t end = head->find("\r\n", pos);
    std::string line = head->substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps only its last value.
    r.headers[name] = value;
  }
  // Only Content-Length announces a body here; without it, later bytes stay in the Stream's
  // buffer.
  if (auto len = r.header("content-length"); !len.empty()) {
    auto body = s.readExact(std::stoul(len));
    if (!body) return std::nullopt;
    r.body = *body;
  }
  return r;
}

ConnectProxy::ConnectProxy() {
  server_ = std::make_unique<Server>([this](Stream& client) {
    auto req = readRequest(client);
    if (!req || req->method != "CONNECT") return;
    {
      // Recorded before dialing, so targets that cannot be reached are listed too.
      std::lock_guard lock(mu_);
      targets_.push_back(req->target);
      auths_.push_back(req->header("proxy-authorization"));
    }
    auto dialed = dialTCP(req->target, std::chrono::seconds(5));
    if (!dialed) {
      client.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    NativeSocket fd = dialed->release();
    // Tracking the upstream lets ~Server wake the read loop below even if the far end stays
    // silent.
    server_->track(fd);
    auto upstream = std::make_unique<TcpConn>(fd);
    client.write("HTTP/1.1 200 Connection established\r\n\r\n");
    // One thread reads from the client while the other writes to it. That works on this plain
    // socket; a single SSL object must not be used by two threads at once.
    std::thread up([&client, &upstream] {
      for (;;) {
        // Also delivers bytes the client sent straight after its CONNECT head, which readRequest
        // left in the buffer.
        std::string chunk = client.readSome();
        if (chunk.empty() || !upstream->writeAll(chunk)) break;
      }
      // Passes on the client's end of stream while the other direction stays open for replies.
      upstream->shutdownWrite();
    });
    char buf[32768];
    for (;;) {
      auto n = upstream->read(buf, sizeof buf);
      if (!n || *n == 0 || !client.write(std::string_view(buf, *n))) break;
    }
    client.tcp().shutdownWrite();
    // The thread holds references to client and upstream, so it must end before they go out of
    // scope.
    up.join();
  });
}

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

// Entries line up with targets() by index; a CONNECT without the header adds "".
std::vector<std::string> ConnectProxy::authorizations() {
  std::lock_guard lock(mu_);
  return auths_;
}

std::optional<Request> acceptWebSocket(Stream& s) {
  auto req = readRequest(s);
  if (!req) return std::nullopt;
  // The WebSocket standard fixes this suffix; the client checks the reply against the Base64 of
  // the SHA-1 of key plus suffix.
  std::string key = req->header("sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // The 20-byte digest encodes to 28 characters plus the terminating NUL that EVP_EncodeBlock
  // writes.
  char accept[64];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
  if (!s.write(fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {}\r\n\r\n",
          accept))) {
    return std::nullopt;
  }
  return req;
}

std::string serverFrame(int opcode, std::string_view payload, bool fin) {
  std::string f;
  f += char((fin ? 0x80 : 0) | opcode);
  // Lengths up to 125 fit in the second byte; 126 and 127 announce a 2- or 8-byte big-endian
  // length. A payload of 300 gives 126, 0x01, 0x2c.
  if (payload.size() < 126) {
    f += char(payload.size());
  } else if (payload.size() <= 0xffff) {
    f += char(126);
    for (int shift = 8; shift >= 0; shift -= 8) f += char(payload.size() >> shift);
  } else {
    f += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += char(uint64_t(payload.size()) >> shift);
  }
  f += payload;
  return f;
}

// Drops the final-frame bit, so the parts of a fragmented message come back as separate frames.
std::optional<std::pair<int, std::string>> readClientFrame(Stream& s) {
  auto head = s.readExact(2);
  if (!head) return std::nullopt;
  int opcode = (*head)[0] & 0x0f;
  uint64_t len = (*head)[1] & 0x7f;
  if (len == 126 || len == 127) {
    auto ext = s.readExact(len == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    len = 0;
    for (unsigned char c : *ext) len = (len << 8) | c;
  }
  // The mask is read unconditionally, as client frames must carry one; an unmasked frame would
  // lose its first 4 payload bytes here.
  auto mask = s.readExact(4);
  auto payload = s.readExact(len);
  if (!mask || !payload) return std::nullopt;
  for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*mask)[i % 4];
  return std::pair{opcode, *payload};
}

}  // namespace vx::net::test
