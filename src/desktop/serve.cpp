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

  std::optional<rdpTicket> ticket = std::move(opts.ticket);
  bool busy = false, clientGone = false;
  constexpr auto kNoLimit = SteadyClock::time_point::max();
  auto idleUntil = kNoLimit;
  std::unique_ptr<net::CancelToken> relayCancel;
  std::thread relay;
  auto endRelay = [&] {
    if (!busy) return;
    relayCancel->cancel();
    relay.join();
    busy = false;
  };

  std::unique_lock lock(ev->mu);
  for (;;) {
    auto ready = [&] {
      return ev->cancelled || ev->acceptEnded || ev->ending || !ev->conns.empty() ||
             (watching && ev->clientExit);
    };
    if (idleUntil != kNoLimit) {
      if (!ev->cv.wait_until(lock, idleUntil, ready)) break;  // nobody came back
    } else {
      ev->cv.wait(lock, ready);
    }
    if (ev->cancelled) break;
    if (watching && ev->clientExit) {
      auto result = std::move(*ev->clientExit);
      ev->clientExit.reset();
      watching = false;
      if (!result) say(err, fmt::format("the RDP client exited: {}", result.error()));
      if (!busy) break;
      clientGone = true;
      continue;
    }
    if (ev->ending) {
      std::string text = std::move(*ev->ending);
      ev->ending.reset();
      relay.join();
      busy = false;
      if (!text.empty()) say(err, text);
      if (clientGone) break;
      if (!watching) idleUntil = SteadyClock::now() + opts.idle;
      continue;
    }
    if (!ev->conns.empty()) {
      net::TcpConn conn = std::move(ev->conns.front());
      ev->conns.pop_front();
      if (busy) continue;  // one desktop connection at a time: dropping it closes it
      lock.unlock();
      auto ours = caught<bool>([&] { return opts.peerCheck(conn); });
      lock.lock();
      if (!ours) {
        conn.close();
        say(err, fmt::format("refused a connection: could not tell which user opened it: {}",
                             ours.error()));
        continue;
      }
      if (!*ours) {
        conn.close();
        say(err, "refused a connection opened by another user on this computer");
        continue;
      }
      relayCancel = std::make_unique<net::CancelToken>();
      relay = std::thread([ev, op = opts.relay, c = std::move(conn), t = std::move(ticket),
                           token = relayCancel.get()]() mutable {
        auto text = caught<std::string>([&] { return op(*token, std::move(c), std::move(t)); });
        ev->post([&] { ev->ending = text ? std::move(*text) : text.error().message(); });
      });
      ticket.reset();  // later connections get fresh tickets
      idleUntil = kNoLimit;
      busy = true;
      continue;
    }
    if (ev->acceptEnded) {
      // Our own close of the listener ends accepting quietly; anything else is told.
      if (ev->acceptEnded->kind() != ErrorKind::closedConn)
        say(err, fmt::format("could not accept connections: {}", *ev->acceptEnded));
      break;
    }
  }
  lock.unlock();
  // Leaving: a running relay is stopped and its words discarded.
  endRelay();
  listener.close();
  acceptor.join();
}

}  // namespace vx::desktop
