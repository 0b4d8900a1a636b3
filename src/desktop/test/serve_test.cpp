#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/rdp.h"

namespace vx::desktop {
namespace {

using namespace std::chrono_literals;

// A listener, the loop serving it on a thread of its own, and what it printed.
struct Served {
  std::unique_ptr<net::TcpListener> listener;
  net::CancelToken cancel;
  std::ostringstream err;
  std::future<void> done;

  explicit Served(ServeOptions opts) {
    auto l = net::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = std::move(*l);
    if (!opts.peerCheck) opts.peerCheck = [](const net::TcpConn&) -> Result<bool> { return true; };
    done = std::async(std::launch::async, [this, o = std::move(opts)]() mutable {
      serveRDP(cancel, *listener, o, err);
    });
  }
  ~Served() {
    cancel.cancel();
    if (done.valid()) done.wait();
  }
  net::TcpConn dial() {
    auto c = net::dialTCP(fmt::format("127.0.0.1:{}", listener->port()), 5s);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  bool finished(std::chrono::milliseconds within = 10s) {
    return done.wait_for(within) == std::future_status::ready;
  }
};

// Reads until the peer ends the stream; what arrived.
std::string readAll(net::TcpConn& c) {
  std::string got;
  char buf[256];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

// A relay that echoes until the client closes and reports whether it had a ticket.
std::string echo(net::TcpConn conn, const std::optional<rdpTicket>& t) {
  char buf[256];
  for (;;) {
    auto n = conn.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    (void)conn.writeAll(std::string_view(buf, *n));
  }
  return t ? "relay with ticket" : "relay minted";
}

TEST(ServeRDP, OneConnectionAtATimeAndTheTicketGoesToTheFirstOnly) {
  std::mutex mu;
  std::vector<bool> hadTicket;
  ServeOptions opts;
  opts.ticket = rdpTicket{"s1", {}, "/t"};
  opts.relay = [&](const net::CancelToken&, net::TcpConn c, std::optional<rdpTicket> t) {
    {
      std::lock_guard lock(mu);
      hadTicket.push_back(t.has_value());
    }
    return echo(std::move(c), t);
  };
  Served s(std::move(opts));
  auto first = s.dial();
  ASSERT_TRUE(first.writeAll("ping"));
  char buf[4];
  ASSERT_EQ(*first.read(buf, 4), 4u);

  auto second = s.dial();
  EXPECT_EQ(readAll(second), "");  // closed at once, nothing exchanged
  ASSERT_TRUE(first.writeAll("more"));
  ASSERT_EQ(*first.read(buf, 4), 4u);  // the first is undisturbed
  EXPECT_EQ(std::string(buf, 4), "more");

  first.shutdownWrite();
  EXPECT_EQ(readAll(first), "");
  // The first relay's socket closes as the relay returns, a moment before the
  // loop hears that it ended: a connection made in that moment is still
  // turned away. One made after it is relayed.
  net::TcpConn third;
  bool relayed = false;
  for (int attempt = 0; attempt < 500 && !relayed; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(2ms);
    third = s.dial();
    auto n = third.writeAll("x") ? third.read(buf, 1) : Result<size_t>(0);
    relayed = n && *n == 1;
  }
  ASSERT_TRUE(relayed);  // the first relay is over
  s.cancel.cancel();
  third.close();  // this relay does not watch the cancellation: the loop waits for it
  ASSERT_TRUE(s.finished());
  EXPECT_EQ(hadTicket, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.err.str(), "vx: relay with ticket\n");
}

TEST(ServeRDP, RefusedPeersAreClosedWithTheirReason) {
  struct Case {
    Result<bool> check;
    std::string line;
  } cases[] = {
      {false, "vx: refused a connection opened by another user on this computer\n"},
      {failf("the connecting socket is not in the TCP table"),
       "vx: refused a connection: could not tell which user opened it: the connecting socket is "
       "not in the TCP table\n"},
  };
  for (const auto& c : cases) {
    ServeOptions opts;
    opts.peerCheck = [&c](const net::TcpConn&) { return c.check; };
    std::atomic<bool> relayed{false};
    opts.relay = [&](const net::CancelToken&, net::TcpConn, std::optional<rdpTicket>) {
      relayed = true;
      return std::string();
    };
    Served s(std::move(opts));
    auto conn = s.dial();
    EXPECT_EQ(readAll(conn), "");
    s.cancel.cancel();
    ASSERT_TRUE(s.finished());
    EXPECT_FALSE(relayed);
    EXPECT_EQ(s.err.str(), c.line);
  }
}

TEST(ServeRDP, WithoutAClientTheIdleLimitStartsOnlyAfterARelayEnds) {
  ServeOptions opts;
  opts.idle = 300ms;
  opts.relay = [](const net::CancelToken&, net::TcpConn c, std::optional<rdpTicket>) {
    (void)echo(std::move(c), std::nullopt);
    return std::string();
  };
  Served s(std::move(opts));
  EXPECT_FALSE(s.finished(600ms));  // before the first relay there is no limit
  auto c = s.dial();
  ASSERT_TRUE(c.writeAll("x"));
  char b;
  ASSERT_EQ(*c.read(&b, 1), 1u);
  EXPECT_FALSE(s.finished(600ms));  // nor while a relay runs
  c.shutdownWrite();
  EXPECT_EQ(readAll(c), "");
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.err.str(), "");
}

TEST(ServeRDP, TheWatchedClientEndsTheLoop) {
  // The client exits while nobody is connected: the loop ends at once.
  {
    ServeOptions opts;
    opts.client = []() -> Result<> { return failf("exit status 2"); };
    opts.relay = [](const net::CancelToken&, net::TcpConn, std::optional<rdpTicket>) {
      return std::string();
    };
    Served s(std::move(opts));
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.err.str(), "vx: the RDP client exited: exit status 2\n");
  }
  // The client exits during a relay: the loop ends when that relay does.
  {
    std::promise<void> exited;
    auto exitedFuture = exited.get_future().share();
    std::promise<void> relayStarted;
    ServeOptions opts;
    opts.client = [exitedFuture]() -> Result<> {
      exitedFuture.wait();
      return {};
    };
    opts.relay = [&](const net::CancelToken&, net::TcpConn c, std::optional<rdpTicket>) {
      relayStarted.set_value();
      return echo(std::move(c), std::nullopt);
    };
    Served s(std::move(opts));
    auto c = s.dial();
    relayStarted.get_future().wait();
    exited.set_value();
    EXPECT_FALSE(s.finished(300ms));
    c.shutdownWrite();
    EXPECT_EQ(readAll(c), "");
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.err.str(), "vx: relay minted\n");
  }
}

TEST(ServeRDP, AnExceptionInAnyStepIsReportedAsThatStepsFailure) {
  {
    std::atomic<int> checks{0};
    ServeOptions opts;
    opts.idle = 50ms;
    opts.peerCheck = [&](const net::TcpConn&) -> Result<bool> {
      if (checks++ == 0) throw std::runtime_error("no table\x1b[2J");
      return true;
    };
    opts.relay = [](const net::CancelToken&, net::TcpConn,
                    std::optional<rdpTicket>) -> std::string {
      throw std::runtime_error("relay broke");
    };
    Served s(std::move(opts));
    auto refused = s.dial();
    EXPECT_EQ(readAll(refused), "");
    auto relayed = s.dial();
    EXPECT_EQ(readAll(relayed), "");  // the connection is closed with the relay
    ASSERT_TRUE(s.finished());        // the idle limit after the failed relay
    EXPECT_EQ(s.err.str(),
              "vx: refused a connection: could not tell which user opened it: internal error: "
              "no table[2J\n"
              "vx: internal error: relay broke\n");
  }
  {
    ServeOptions opts;
    opts.client = []() -> Result<> { throw std::runtime_error("wait failed"); };
    opts.relay = [](const net::CancelToken&, net::TcpConn, std::optional<rdpTicket>) {
      return std::string();
    };
    Served s(std::move(opts));
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.err.str(), "vx: the RDP client exited: internal error: wait failed\n");
  }
}

TEST(ServeRDP, CancellingStopsTheRunningRelayQuietly) {
  std::promise<void> relayStarted;
  ServeOptions opts;
  opts.relay = [&](const net::CancelToken& cancel, net::TcpConn, std::optional<rdpTicket>) {
    relayStarted.set_value();
    while (!cancel.waitFor(10s)) {
    }
    return std::string("never shown");
  };
  Served s(std::move(opts));
  auto c = s.dial();
  relayStarted.get_future().wait();
  s.cancel.cancel();
  ASSERT_TRUE(s.finished());
  EXPECT_EQ(s.err.str(), "");
}

}  // namespace
}  // namespace vx::desktop
