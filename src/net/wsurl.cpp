// Turning a service URL into a WebSocket URL, and the done signal.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/tunnel.h"

namespace vx::net {

Result<std::string> toWSS(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return failf("parse {:?}: {}", text, parsed.error().message());
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string next;
  if (scheme == "ws" || scheme == "http") {
    next = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    next = "wss";
  } else {
    return failf("unsupported scheme {:?}", scheme);
  }
  if (u.encoded_host().empty()) return failf("missing host in {:?}", text);
  u.set_scheme(next);
  return std::string(u.buffer());
}

void DoneSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DoneSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

bool cleanEnd(const Error* err) {
  if (err == nullptr) return true;
  if (err->is(ErrorKind::closedConn) || err->is(ErrorKind::cancelled)) return true;
  const Error* ws = err->find(ErrorKind::wsClose);
  return ws != nullptr && (ws->closeCode() == kCloseNormal || ws->closeCode() == kCloseGoingAway);
}

}  // namespace vx::net
