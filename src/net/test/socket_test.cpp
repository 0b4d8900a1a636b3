// The socket calls behind loopback connections: both ends' addresses and
// ports, and the keep-alive timing the tunnel dial asks for.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/socket_ops.h"
#include "net/tunnel.h"

namespace vx::net {
namespace {

using namespace std::chrono_literals;

// Opens a real loopback connection and compares what each end reports, then tries connections that
// have no TCP ends to report. The keep-alive test needs no connection: it sets the times on a bare
// socket and reads them back from the kernel.
TEST(TcpConnTest, EndsAreTheRealEndsOfBothSides) {
  auto listener = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  auto dialed = dialTCP((*listener)->address(), 5s);
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto accepted = (*listener)->accept();
  ASSERT_TRUE(accepted) << accepted.error().message();

  auto out = dialed->ends(), in = accepted->ends();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(in) << in.error().message();
  const std::vector<uint8_t> loopback{127, 0, 0, 1};
  EXPECT_EQ(out->peer.addr, loopback);
  EXPECT_EQ(out->peer.port, (*listener)->port());
  EXPECT_EQ(in->local.port, (*listener)->port());
  // Each side must see the other's local end as its peer; the dialing port is one the system
  // picked.
  EXPECT_EQ(in->peer.addr, out->local.addr);
  EXPECT_EQ(in->peer.port, out->local.port);
  EXPECT_NE(out->local.port, 0);

  EXPECT_FALSE(TcpConn().ends());
  // A Unix socket pair is connected but has no IP address or port, so it reaches the error path.
  int notTCP[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, notTCP), 0);
  ::close(notTCP[1]);
  auto local = TcpConn(notTCP[0]).ends();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "not a TCP connection");
}

TEST(SocketOpsTest, KeepAliveTimesReachTheSocket) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Linux defaults to 7200 and 75 seconds, so 37 cannot be read back from an untouched socket.
  detail::setKeepAliveTimes(s, 37s);
  int idle = 0, interval = 0;
  socklen_t n = sizeof idle;
  ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n), 0);
  n = sizeof interval;
  ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n), 0);
  ::close(s);
  EXPECT_EQ(idle, 37);
  EXPECT_EQ(interval, 37);
}

}  // namespace
}  // namespace vx::net
