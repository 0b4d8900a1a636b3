// A terminal or serial-console session: the link that frames leave through,
// the input pump, the reading loop with its reattachment after a lost
// connection, and the size watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hosts/frames.h"
#include "net/tunnel.h"
#include "platform/platform.h"

namespace vx::hosts {

// One connection of a session (a WebSocket carrying text frames).
class Connection {
 public:
  virtual ~Connection() = default;
  // The next message; cancellation drops the connection and fails the read.
  virtual Result<net::Message> read(const net::CancelToken& cancel) = 0;
  // One text message, given up after `limit` or at cancellation.
  virtual Result<> writeText(std::string_view frame, std::chrono::milliseconds limit,
                             const net::CancelToken& cancel) = 0;
  // Drops the connection without a closing handshake.
  virtual void closeNow() = 0;
  // Pings on a beat until `done` closes; a late pong drops the connection.
  virtual void keepAlive(const net::DoneSignal& done) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A session connection over a tunnel, with the larger message limit of
// terminal output.
ConnectionPtr tunnelConnection(std::shared_ptr<net::Tunnel> tunnel);

// Sends one frame under a 10 s limit. A send cut short by `cancel` counts as
// success (the session is ending anyway).
Result<> writeFrame(const net::CancelToken& cancel, Connection& conn, std::string_view frame);

// The session's current connection, shared by the reading task (which
// replaces it) and the tasks that send frames.
class hostLink {
 public:
  void set(ConnectionPtr conn);
  ConnectionPtr get();
  // Sends through the current connection; with none, the frame is dropped.
  Result<> write(const net::CancelToken& cancel, std::string_view frame);
  std::function<Result<>(std::string_view)> sender(const net::CancelToken& cancel);

  std::atomic<bool> resumable{false};

 private:
  std::mutex mu_;
  ConnectionPtr conn_;
};

// Reads up to n bytes of input; 0 at end of input.
using InputFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes session output.
using OutputFn = std::function<Result<>(std::string_view bytes)>;

// Turns input into frames until input ends (the session goes on) or fails, or
// a send fails on a session that cannot resume (both cancel the session).
void pumpStdin(const net::CancelToken& cancel, const std::function<void()>& cancelSession,
               hostLink& link, const InputFn& input);

struct ReadOutcome {
  int status = 0;
  std::string text;
  bool ended = false;          // the session is over: status and text are final
  std::optional<Error> error;  // when not ended: why this connection failed
};

// Reads one connection's frames until the session ends or the connection fails.
ReadOutcome readHost(const net::CancelToken& cancel, Connection& conn, hostStream& stream,
                     const OutputFn& output, const std::function<void()>& onHello,
                     const std::function<void()>& onReset);

using SteadyTime = std::chrono::steady_clock::time_point;

struct sessionOpts {
  // Opens a new connection to the same session from an output offset.
  std::function<Result<ConnectionPtr>(const net::CancelToken&, int64_t)> redial;
  // The terminal's current size; none when it cannot be read.
  std::function<std::optional<platform::TermSize>()> size;
  // Where the dim notices go.
  std::function<void(std::string_view)> notice;
  // The clock and the wait of the reconnection loop (steady clock and the
  // cancellation's own wait when empty).
  std::function<SteadyTime()> now;
  std::function<bool(const net::CancelToken&, std::chrono::milliseconds)> wait;
  // The keep-alive of each connection: every 10 s, 8 s for the pong.
  bool keepAlive = true;

  void say(std::string_view text) const;
  void resize(const net::CancelToken& cancel, hostLink& link, bool shortFirst) const;
};

// Tries `redial` on a growing pause (0.25 s doubling to 4 s) until it succeeds,
// the deadline passes or the session is cancelled.
ConnectionPtr redialUntil(const net::CancelToken& cancel, const sessionOpts& opts, int64_t offset,
                          SteadyTime deadline);

// What the session's tasks share; kept alive by whichever of them ends last
// (the input task may still be blocked in a read when the session is over).
struct SessionShared {
  net::CancelToken cancel;
  hostLink link;

  // A task of the session failed (an exception left its body): the first
  // such error is kept as the session's ending and the session is cancelled.
  void taskFailed(Error err);
  std::optional<Error> failure();

 private:
  std::mutex mu_;
  std::optional<Error> failure_;
};

struct SessionEnd {
  int status = 0;
  std::string text;  // empty for none; "logout" when the remote program exited
};

// Runs the session on `first` until it ends; calls `stop` on every way out.
// An exception in any of the session's tasks ends it with status 1 and the
// exception's text.
SessionEnd runSession(std::shared_ptr<SessionShared> shared, ConnectionPtr first, sessionOpts opts,
                      const std::function<void()>& stop, InputFn input, const OutputFn& output);

// Sends a size frame whenever the size seen on a 1 s tick differs from the
// last one; the returned operation stops it (and waits for it). An exception
// in the watcher stops it and is handed to `failed`.
std::function<void()> watchResize(const net::CancelToken& cancel,
                                  std::function<Result<>(std::string_view)> send,
                                  std::function<std::optional<platform::TermSize>()> size,
                                  std::function<void(Error)> failed);

// The local terminal set up for a session: standard input raw and terminal
// sequences on for standard output. The saved modes are put back by
// restore() or, on any other way out (an exception included), when it goes.
class RawTerminal {
 public:
  static Result<RawTerminal> open();
  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  ~RawTerminal();
  void restore();

 private:
  RawTerminal(std::function<void()> input, std::function<void()> output);
  std::function<void()> input_, output_;
};

}  // namespace vx::hosts
