// The accept loop of `vx host rdp`: one desktop connection at a time, each
// checked for its owner before it is relayed, until the user's client is
// done, the user stops, or nobody has connected for a while.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/core.h>

#include "cli/output.h"
#include "desktop/rdp.h"

namespace vx::desktop {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the loop waits for, posted by the accept task, the client watch, the
// relay task and the cancellation.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<net::TcpConn> conns;
  // Set once accepting has ended, with the reason.
  std::optional<Error> acceptEnded;
  bool cancelled = false;
  std::optional<Result<>> clientExit;
  std::optional<std::string> ending;

  template <class F>
  void post(F&& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

void say(std::ostream& err, std::string_view text) {
  err << "vx: " << text << '\n' << std::flush;
}

// Runs one step of a thread or of the loop; an exception it throws becomes an
// error for whoever reports that step, so that no thread ends the process and
// the loop always hears from each of them.
template <class T, class F>
Result<T> caught(F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return failf("internal error: {}", cli::cleanLine(e.what()));
  } catch (...) {
    return failf("internal error");
  }
}

// The loop's state between events, and one handler per event. The handlers
// run with the events' lock held; each says whether the loop goes on.
class AcceptLoop {
 public:
  AcceptLoop(std::shared_ptr<Events> ev, ServeOptions& opts, std::ostream& err, bool watching)
      : ev_(std::move(ev)),
        opts_(opts),
        err_(err),
        watching_(watching),
        ticket_(std::move(opts.ticket)) {}

  // Handles events until one of them ends the loop, or until nobody has
  // connected within the idle limit.
  void run() {
    std::unique_lock lock(ev_->mu);
    while (waitForEvent(lock) && handle(lock)) {
    }
  }

  // Stops a running relay; its words are discarded.
  void endRelay() {
    if (!busy_) return;
    relayCancel_->cancel();
    relay_.join();
    busy_ = false;
  }

 private:
  static constexpr auto kNoLimit = SteadyClock::time_point::max();

  // False when the idle limit passed first.
  bool waitForEvent(std::unique_lock<std::mutex>& lock) {
    auto ready = [&] {
      return ev_->cancelled || ev_->acceptEnded || ev_->ending || !ev_->conns.empty() ||
             (watching_ && ev_->clientExit);
    };
    if (idleUntil_ == kNoLimit) {
      ev_->cv.wait(lock, ready);
      return true;
    }
    return ev_->cv.wait_until(lock, idleUntil_, ready);
  }

  bool handle(std::unique_lock<std::mutex>& lock) {
    if (ev_->cancelled) return false;
    if (watching_ && ev_->clientExit) return onClientExit();
    if (ev_->ending) return onRelayEnded();
    if (!ev_->conns.empty()) return onConnection(lock);
    if (ev_->acceptEnded) return onAcceptEnded();
    return true;
  }

  // The user's client is done: the loop ends now, or with the running relay.
  bool onClientExit() {
    auto result = std::move(*ev_->clientExit);
    ev_->clientExit.reset();
    watching_ = false;
    if (!result) say(err_, fmt::format("the RDP client exited: {}", result.error()));
    if (!busy_) return false;
    clientGone_ = true;
    return true;
  }

  bool onRelayEnded() {
    std::string text = std::move(*ev_->ending);
    ev_->ending.reset();
    relay_.join();
    busy_ = false;
    if (!text.empty()) say(err_, text);
    if (clientGone_) return false;
    if (!watching_) idleUntil_ = SteadyClock::now() + opts_.idle;
    return true;
  }

  // A new connection: checked for its owner (without the lock), then relayed.
  bool onConnection(std::unique_lock<std::mutex>& lock) {
    net::TcpConn conn = std::move(ev_->conns.front());
    ev_->conns.pop_front();
    if (busy_) return true;  // one desktop connection at a time: dropping it closes it
    lock.unlock();
    auto ours = caught<bool>([&] { return opts_.peerCheck(conn); });
    lock.lock();
    if (!ours) {
      conn.close();
      say(err_, fmt::format("refused a connection: could not tell which user opened it: {}",
                            ours.error()));
      return true;
    }
    if (!*ours) {
      conn.close();
      say(err_, "refused a connection opened by another user on this computer");
      return true;
    }
    relayCancel_ = std::make_unique<net::CancelToken>();
    relay_ = std::thread([ev = ev_, op = opts_.relay, c = std::move(conn), t = std::move(ticket_),
                          token = relayCancel_.get()]() mutable {
      auto text = caught<std::string>([&] { return op(*token, std::move(c), std::move(t)); });
      ev->post([&] { ev->ending = text ? std::move(*text) : text.error().message(); });
    });
    ticket_.reset();  // later connections get fresh tickets
    idleUntil_ = kNoLimit;
    busy_ = true;
    return true;
  }

  bool onAcceptEnded() {
    // Our own close of the listener ends accepting quietly; anything else is told.
    if (ev_->acceptEnded->kind() != ErrorKind::closedConn)
      say(err_, fmt::format("could not accept connections: {}", *ev_->acceptEnded));
    return false;
  }

  std::shared_ptr<Events> ev_;
  ServeOptions& opts_;
  std::ostream& err_;
  bool watching_;
  std::optional<rdpTicket> ticket_;
  bool busy_ = false;
  bool clientGone_ = false;
  SteadyClock::time_point idleUntil_ = kNoLimit;
  std::unique_ptr<net::CancelToken> relayCancel_;
  std::thread relay_;
};

}  // namespace

void serveRDP(const net::CancelToken& cancel, net::TcpListener& listener, ServeOptions opts,
              std::ostream& err) {
  auto ev = std::make_shared<Events>();
  std::thread acceptor([&listener, ev] {
    for (;;) {
      auto conn = caught<net::TcpConn>([&] { return listener.accept(); });
      if (!conn) {
        ev->post([&] { ev->acceptEnded = conn.error(); });
        return;
      }
      ev->post([&] { ev->conns.push_back(std::move(*conn)); });
    }
  });
  auto onCancel = cancel.onCancel([ev] { ev->post([&] { ev->cancelled = true; }); });
  bool watching = false;
  if (opts.client) {
    watching = true;
    // The client may outlive this loop (the user stopped vx first): the
    // waiting thread owns what it needs and posts into the shared events.
    std::thread([ev, wait = std::move(*opts.client)] {
      auto result = caught<void>([&] { return wait(); });
      ev->post([&] { ev->clientExit = std::move(result); });
    }).detach();
  }

  AcceptLoop loop(ev, opts, err, watching);
  loop.run();
  // Leaving: a running relay is stopped and its words discarded.
  loop.endRelay();
  listener.close();
  acceptor.join();
}

}  // namespace vx::desktop
