// A relay task that throws: the relay hears of it as an error and never waits
// for the task.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/tunnel_impl.h"

namespace vx::net::detail {
namespace {

asio::awaitable<void> throwingTask() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<void> quietTask(RelayState& st) {
  st.taskDone();
  co_return;
}

TEST(RelayTask, AnExceptionBecomesTheRelaysError) {
  asio::io_context io;
  PlainWs ws(io);
  RelayState st(io.get_executor());
  st.tasks = 2;
  int ended = 0;
  spawnTask(ws, st, throwingTask(), [&] { ++ended; });
  spawnTask(ws, st, quietTask(st), [&] { ++ended; });
  io.run();
  EXPECT_EQ(st.tasks, 0);
  EXPECT_EQ(ended, 1);  // only for the task that threw
  ASSERT_TRUE(st.dropped);
  EXPECT_EQ(st.dropped->message(), "relay: boom");
  EXPECT_FALSE(beast::get_lowest_layer(ws).socket().is_open());
}

}  // namespace
}  // namespace vx::net::detail
