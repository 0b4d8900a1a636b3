// The tunnel connection: the Tunnel's blocking calls, run on its private I/O
// thread (tunnel_dial.cpp opens one).
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/tunnel_impl.h"

namespace vx::net {

namespace {

// Beast joins the fragments of a message and handles control frames while this read runs. Errors
// come back as values in the tuple instead of being thrown. The closed error means the peer's
// close frame arrived, so it becomes an error built from the peer's code and reason; other errors
// go through transport().
template <class Ws>
asio::awaitable<Result<Message>> readMessage(Ws& ws, Tunnel::Impl& impl) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, kTupleAwaitable);
  if (ec == websocket::error::closed) {
    impl.trace.end(ws);
    co_return fail(closeError(ws.reason()));
  }
  if (ec) co_return fail(impl.transport("read", ec));
  co_return Message{ws.got_text(), beast::buffers_to_string(buf.data())};
}

template <class Ws>
asio::awaitable<Result<>> writeMessage(Ws& ws, Tunnel::Impl& impl, std::string_view data,
                                       bool text) {
  // The text flag is a setting of the stream, not of one write, so it is set before each message
  // or the previous choice would carry over.
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), kTupleAwaitable);
  if (ec) co_return fail(impl.transport("write", ec));
  co_return Result<>{};
}

template <class Ws>
asio::awaitable<Result<>> closeMessage(Ws& ws, Tunnel::Impl& impl, websocket::close_reason reason) {
  impl.trace.sent(reason);
  auto [ec] = co_await startClose(ws, reason);
  if (ec) co_return fail(impl.transport("close", ec));
  co_return Result<>{};
}

template <class Ws>
asio::awaitable<Result<>> pingMessage(Ws& ws, Tunnel::Impl& impl) {
  auto [ec] = co_await ws.async_ping({}, kTupleAwaitable);
  if (ec) co_return fail(impl.transport("ping", ec));
  co_return Result<>{};
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tunnel::~Tunnel() = default;

// Cancelling drops the whole connection, which makes the pending read fail, so the tunnel is of no
// further use afterwards. A message that was already complete is still returned; only a failure is
// replaced by the cancelled error.
Result<Message> Tunnel::read(const CancelToken* cancel) {
  auto& i = *impl_;
  std::optional<CancelToken::Registration> reg;
  if (cancel != nullptr) reg.emplace(cancel->onCancel([&i] { i.drop(); }));
  auto r = i.call(i.withWs([&](auto& ws) { return readMessage(ws, i); }));
  if (!r && cancel != nullptr && cancel->cancelled())
    return fail(Error("websocket: read cancelled", ErrorKind::cancelled));
  return r;
}

void Tunnel::setReadLimit(size_t bytes) {
  auto& i = *impl_;
  // Posted because the stream is touched on the I/O thread alone. The call does not wait, so bytes
  // is copied into the handler.
  asio::post(i.io, [&i, bytes] { i.withWs([bytes](auto& ws) { ws.read_message_max(bytes); }); });
}

Result<> Tunnel::writeBinary(std::string_view data) {
  auto& i = *impl_;
  // Beast allows one write in progress at a time. call() blocks until the frame is written, so the
  // lock covers the whole write and data stays valid throughout.
  std::lock_guard lock(i.writeMu);
  return i.call(i.withWs([&](auto& ws) { return writeMessage(ws, i, data, false); }));
}

Result<> Tunnel::writeText(std::string_view data) {
  auto& i = *impl_;
  std::lock_guard lock(i.writeMu);
  return i.call(i.withWs([&](auto& ws) { return writeMessage(ws, i, data, true); }));
}

Result<> Tunnel::writeText(std::string_view data, milliseconds limit, const CancelToken* cancel) {
  auto& i = *impl_;
  auto deadline = SteadyClock::now() + limit;
  // Set when this call's limit dropped the connection.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  std::optional<CancelToken::Registration> reg;
  if (cancel != nullptr) reg.emplace(cancel->onCancel([&i] { i.drop(); }));
  auto cancelled = [cancel] { return cancel != nullptr && cancel->cancelled(); };
  Result<> r;
  {
    // The wait is cut into slices of at most 20ms because a cancel does not wake a thread waiting
    // for the mutex. The one deadline covers both phases: with a limit of 200ms, 150ms spent here
    // leaves 50ms for the write.
    std::unique_lock lock(i.writeMu, std::defer_lock);
    // The wait for another thread's write counts against the limit too; past
    // it the connection is dropped, as when the write itself is too slow.
    while (!lock.try_lock_until(std::min(deadline, SteadyClock::now() + milliseconds(20)))) {
      if (cancelled()) break;
      if (SteadyClock::now() >= deadline) {
        expired->store(true);
        i.drop();
        break;
      }
    }
    if (lock.owns_lock() && !cancelled()) {
      // One trip to the I/O thread: the limit's timer is armed, the frame
      // written and the timer stopped there, so a keystroke costs the two
      // threads one hand-over each way.
      r = i.call(i.withWs([&](auto& ws) -> asio::awaitable<Result<>> {
        asio::steady_timer timer(ws.get_executor());
        // Cancelling a timer does not recall a handler that is already queued, and that one runs
        // without an error code. The flag stops it from dropping a connection whose write
        // succeeded, and shared ownership keeps it valid after the coroutine is gone.
        auto done = std::make_shared<bool>(false);
        timer.expires_at(deadline);
        timer.async_wait([&i, expired, done](boost::system::error_code ec) {
          if (ec || *done) return;  // the write finished first
          expired->store(true);
          i.drop();
        });
        auto res = co_await writeMessage(ws, i, data, true);
        *done = true;
        timer.cancel();
        co_return res;
      }));
    } else {
      r = fail(closedConnError());
    }
  }
  // The order decides what is reported: success first, then a cancel, then the limit, and
  // otherwise the error of the write itself.
  if (r) return r;
  if (cancelled()) return fail(Error("websocket: write cancelled", ErrorKind::cancelled));
  if (expired->load())
    return fail(Error(fmt::format("websocket: write took longer than {}", showDuration(limit)),
                      ErrorKind::deadline));
  return r;
}

Result<> Tunnel::close(int code, std::string_view reason) {
  auto& i = *impl_;
  // The protocol leaves at most 123 bytes for the reason, since a control frame holds 125 and the
  // code takes two.
  websocket::close_reason r(websocket::close_code(code),
                            beast::string_view(reason.data(), reason.size()));
  return i.call(i.withWs([&](auto& ws) { return closeMessage(ws, i, r); }));
}

void Tunnel::closeNow() {
  impl_->drop();
}

Result<> Tunnel::ping(milliseconds timeout) {
  auto& i = *impl_;
  // Counted before the ping goes out, so a pong that arrives before the wait begins is not missed.
  // Beast takes in pongs only while a read is running, so another thread has to be in read().
  uint64_t before = i.pongs.count();
  auto sent = i.call(i.withWs([&](auto& ws) { return pingMessage(ws, i); }));
  if (!sent) return sent;
  std::unique_lock lock(i.pongs.mu);
  // A dropped connection answers no more pongs: the wait ends with it.
  if (!i.pongs.cv.wait_for(lock, timeout,
                           [&] { return i.pongs.pongs != before || i.dropped.load(); })) {
    return fail(Error(fmt::format("websocket: no pong within {}", showDuration(timeout)),
                      ErrorKind::deadline));
  }
  // The wait also ends on a drop, so an unchanged count here means the connection went away; a
  // pong that came in before the drop still counts as success.
  if (i.pongs.pongs == before) return fail(closedConnError());
  return {};
}

}  // namespace vx::net
