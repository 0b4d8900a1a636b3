// Turning a service URL into a WebSocket URL, and the done signal.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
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

Result<std::string> sessionURL(std::string_view apiBase, std::string_view sessionPath) {
  auto parsed = boost::urls::parse_uri_reference(apiBase);
  if (!parsed) return failf("parse {:?}: {}", apiBase, parsed.error().message());
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else {
    return failf("unsupported API scheme {}", quote(scheme));
  }
  if (sessionPath.empty() || sessionPath.front() != '/')
    return failf("bad session path {}", quote(sessionPath));
  std::string path(u.path());
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += sessionPath;
  u.set_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

void CancelToken::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true)) return;
  cv_.notify_all();
  // Run under the lock so that a registration being destroyed on another
  // thread waits for its callback to finish.
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

bool CancelToken::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  std::unique_lock lock(mu_);
  if (cancelled_.load()) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = nextId_++;
  callbacks_.emplace_back(id, std::move(fn));
  return Registration(this, id);
}

CancelToken::Registration::~Registration() {
  if (token_ == nullptr) return;
  std::lock_guard lock(token_->mu_);
  std::erase_if(token_->callbacks_, [this](const auto& c) { return c.first == id_; });
}

bool cleanEnd(const Error* err) {
  if (err == nullptr) return true;
  if (err->is(ErrorKind::closedConn) || err->is(ErrorKind::cancelled)) return true;
  const Error* ws = err->find(ErrorKind::wsClose);
  return ws != nullptr && (ws->closeCode() == kCloseNormal || ws->closeCode() == kCloseGoingAway);
}

}  // namespace vx::net
