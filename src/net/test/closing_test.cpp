// Our closing handshake crossing the peer's, at the level of the WebSocket
// layer: the relay starts its close when the local side ends, while its reading
// task goes on reading, and the peer may have closed at the same moment.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/context.h"
#include "net/test/support.h"
#include "net/tunnel_impl.h"

namespace vx::net::detail {
namespace {

using namespace std::chrono_literals;

struct Crossing {
  std::optional<boost::system::error_code> firstRead, close, secondRead;
  bool tookAll = false;  // the first read gave the message and took the whole burst
};

// Polls `done` every millisecond; the 10 s limit only reports a hang.
template <class Pred>
asio::awaitable<void> pollUntil(asio::steady_timer& tick, Pred done) {
  auto until = SteadyClock::now() + 10s;
  while (!done() && SteadyClock::now() < until) {
    tick.expires_after(1ms);
    co_await tick.async_wait(kTupleAwaitable);
  }
}

// One read takes in a message and the peer's close behind it; then our close
// starts and, after it, a read that finds that close already buffered.
asio::awaitable<Crossing> crossClose(PlainWs& ws, size_t burst) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto& sock = beast::get_lowest_layer(ws).socket();
  // The peer sends its burst when asked, so that nothing of it is read along
  // with the handshake's answer.
  co_await ws.async_write(asio::buffer("go", 2), kTupleAwaitable);
  co_await pollUntil(tick, [&] {
    boost::system::error_code ec;
    return sock.available(ec) >= burst || ec;
  });
  Crossing out;
  std::array<char, 64> buf;
  auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf), kTupleAwaitable);
  out.firstRead = ec;
  // The message came, and the rest of the burst (the peer's close) with it.
  out.tookAll = !ec && std::string_view(buf.data(), n) == "data" && sock.available(ec) == 0 && !ec;
  if (!out.tookAll) co_return out;

  RelayState st(ex);
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await closeOnce(ws, st, websocket::close_code::normal);
        out.close = boost::system::error_code{};
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto [rec, rn] = co_await ws.async_read_some(asio::buffer(buf), kTupleAwaitable);
        out.secondRead = rec;
      },
      asio::detached);
  // Both end within a few turns of the loop.
  co_await pollUntil(tick, [&] { return out.close && out.secondRead; });
  co_return out;
}

TEST(ClosingTest, OurCloseCrossingABufferedPeerCloseEndsBothOperations) {
  const std::string closing = std::string("\x0f\xa0") + "bye";  // 4000 "bye"
  const std::string burst = test::serverFrame(2, "data") + test::serverFrame(8, closing);
  test::Server peer([&burst](test::Stream& s) {
    if (!test::acceptWebSocket(s) || !test::readClientFrame(s)) return;
    s.write(burst);
    while (!s.readSome().empty()) {
    }
  });
  auto tunnel = dialWebSocket(MapEnv(), fmt::format("ws://{}/", peer.hostPort()), {});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  auto& impl = (*tunnel)->impl();
  ASSERT_NE(impl.plain, nullptr);
  Crossing got =
      asio::co_spawn(impl.io, crossClose(*impl.plain, burst.size()), asio::use_future).get();
  ASSERT_TRUE(got.firstRead);
  EXPECT_FALSE(*got.firstRead) << got.firstRead->message();
  ASSERT_TRUE(got.tookAll);
  EXPECT_TRUE(got.close) << "our close never completed";
  EXPECT_TRUE(got.secondRead) << "the read never completed";
  if (got.secondRead) {
    // The read ends as the layer says after our close; the relay reads the
    // peer's reason from it.
    EXPECT_TRUE(*got.secondRead == asio::error::operation_aborted ||
                *got.secondRead == websocket::error::closed)
        << got.secondRead->message();
    EXPECT_EQ(impl.plain->reason().code, 4000);
  }
  if (!got.close || !got.secondRead) {
    // Operations parked inside the layer for good keep its thread from ever
    // ending: the connection is left behind so that the failure shows.
    static auto* stuck = new std::shared_ptr<Tunnel>(*tunnel);
    (void)stuck;
    return;
  }
  (*tunnel)->closeNow();
}

}  // namespace
}  // namespace vx::net::detail
