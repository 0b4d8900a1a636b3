// The session machinery: the link, the input pump, the reading loop, the
// reattachment after a lost connection and the size watcher.
#include "hosts/session.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.h"
#include "cli/console.h"

namespace vx::hosts {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kWriteLimit{10000};
constexpr milliseconds kPingInterval{10000};
constexpr milliseconds kPingTimeout{8000};
constexpr size_t kMessageLimit = 1 << 20;  // terminal output comes in pieces up to 1 MiB
constexpr size_t kInputBuffer = 4096;
// With the doubling in redialUntil the pauses run 250, 500, 1000, 2000, 4000 and then 4000 ms each
// time.
constexpr milliseconds kFirstPause{250};
constexpr milliseconds kLongestPause{4000};
constexpr milliseconds kSizeTick{1000};

class TunnelConnection final : public Connection {
 public:
  // The limit is set on construction, so it holds before the first read.
  explicit TunnelConnection(std::shared_ptr<net::Tunnel> t) : t_(std::move(t)) {
    t_->setReadLimit(kMessageLimit);
  }
  Result<net::Message> read(const net::CancelToken& cancel) override { return t_->read(&cancel); }
  Result<> writeText(std::string_view frame, milliseconds limit,
                     const net::CancelToken& cancel) override {
    return t_->writeText(frame, limit, &cancel);
  }
  void closeNow() override { t_->closeNow(); }
  void keepAlive(const net::DoneSignal& done) override {
    (void)net::keepAliveEvery(*t_, done, kPingInterval, kPingTimeout);
  }

 private:
  std::shared_ptr<net::Tunnel> t_;
};

// Runs a task's body and hands back what escaped it: on a thread of its own
// an exception would otherwise end the process through std::terminate.
template <class Body>
std::optional<Error> runTask(std::string_view task, Body&& body) {
  // No value means the body returned normally. An exception with text gives, say, "the session
  // failed: " and that text; one not derived from std::exception has no text to add.
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error(fmt::format("{} failed: {}", task, e.what()));
  } catch (...) {
    return Error(fmt::format("{} failed", task));
  }
}

}  // namespace

void SessionShared::taskFailed(Error err) {
  {
    std::lock_guard lock(mu_);
    // Later errors are dropped, as they may merely follow from the cancellation below.
    if (!failure_) failure_ = std::move(err);
  }
  // Cancelled after the error is stored, so a task woken by it already finds failure() set, and
  // after the lock is released, so that task can take the lock at once.
  cancel.cancel();
}

std::optional<Error> SessionShared::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

ConnectionPtr tunnelConnection(std::shared_ptr<net::Tunnel> tunnel) {
  return std::make_shared<TunnelConnection>(std::move(tunnel));
}

Result<> writeFrame(const net::CancelToken& cancel, Connection& conn, std::string_view frame) {
  auto r = conn.writeText(frame, kWriteLimit, cancel);
  if (!r && cancel.cancelled()) return {};
  return r;
}

void hostLink::set(ConnectionPtr conn) {
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
}

ConnectionPtr hostLink::get() {
  std::lock_guard lock(mu_);
  return conn_;
}

Result<> hostLink::write(const net::CancelToken& cancel, std::string_view frame) {
  // The copied pointer keeps the connection alive through the write even if the reading loop
  // replaces it meanwhile. The lock is not held while sending, which may take up to kWriteLimit,
  // so set() need not wait for it.
  ConnectionPtr c = get();
  if (!c) return {};  // between connections: dropped
  return writeFrame(cancel, *c, frame);
}

// The returned function refers to this link and to `cancel` without owning them; both must outlive
// it.
std::function<Result<>(std::string_view)> hostLink::sender(const net::CancelToken& cancel) {
  return [this, &cancel](std::string_view frame) { return write(cancel, frame); };
}

void pumpStdin(const net::CancelToken& cancel, const std::function<void()>& cancelSession,
               hostLink& link, const InputFn& input) {
  std::vector<char> buf(kInputBuffer);
  for (;;) {
    // May block past the end of the session, since cancellation does not interrupt it from here;
    // that is why runSession detaches this task.
    auto n = input(buf.data(), buf.size());
    if (!n) {
      cancelSession();
      return;
    }
    if (*n == 0) return;  // end of input: the output goes on
    // Every read goes out at once, byte for byte: Ctrl+C is 0x03 like any other.
    auto sent = link.write(cancel, stdinFrame(std::string_view(buf.data(), *n)));
    // On a resumable session a failed send is not repeated: the pump reads on and leaves the
    // reconnection to readSession.
    if (!sent && !link.resumable) {
      cancelSession();
      return;
    }
  }
}

namespace {
ReadOutcome ended(int status, std::string text) {
  ReadOutcome r;
  r.status = status;
  r.text = std::move(text);
  r.ended = true;
  return r;
}
ReadOutcome lost(Error err) {
  ReadOutcome r;
  r.error = std::move(err);
  return r;
}
}  // namespace

ReadOutcome readHost(const net::CancelToken& cancel, Connection& conn, hostStream& stream,
                     const OutputFn& output, const std::function<void()>& onHello,
                     const std::function<void()>& onReset) {
  for (;;) {
    auto m = conn.read(cancel);
    if (!m) {
      // Checked first because cancellation also fails the read, and would otherwise pass for a
      // lost connection and start a redial.
      if (cancel.cancelled()) return ended(0, "");
      if (auto text = endingClose(m.error())) return ended(1, *text);
      return lost(m.error());
    }
    if (!m->text) continue;
    auto f = decodeFrame(m->data);
    if (!f) continue;
    if (f->Type == "exit") {
      // An exit frame without a code counts as status 0. cmdHostConnect knows the text "logout"
      // and prints no ending line for it.
      return ended(int(f->Code.value_or(0)), "logout");
    } else if (f->Type == "error") {
      // Before the first hello any error frame ends the session; after it, one with an empty
      // reason is skipped and reading goes on.
      if (!stream.helloSeen || !f->Reason.empty()) return ended(1, endingMessage(*f));
    } else if (f->Type == "hello") {
      // The stream is updated before the callback, which reads graceWindow to decide whether the
      // session can resume.
      stream.helloSeen = true;
      stream.graceWindow = f->GraceMS;
      onHello();
    } else if (f->Type == "reset") {
      onReset();
    } else if (f->Type == "stdout") {
      auto bytes = base64Decode(f->Data, true);
      if (!bytes) continue;
      // Output is written before the offset advances, so a later redial does not count bytes that
      // failed to reach the terminal.
      if (auto w = output(*bytes); !w) return ended(1, w.error().message());
      stream.advance(f->Off, bytes->size());
    }
  }
}

void sessionOpts::say(std::string_view text) const {
  // The leading line break keeps the notice off a half-written line of host output; the escape
  // codes switch dim text on and off again.
  if (notice) notice(fmt::format("\r\n\33[2m[vx: {}]\33[0m\r\n", text));
}

void sessionOpts::resize(const net::CancelToken& cancel, hostLink& link, bool shortFirst) const {
  if (!size) return;
  auto s = size();
  if (!s) return;
  // On an 80x24 terminal this sends 80x23 and then 80x24, so the far side sees a change even if it
  // already had the right size. A one-row terminal skips the first step, which would ask for zero
  // rows.
  if (shortFirst && s->rows > 1) (void)link.write(cancel, resizeFrame(s->cols, s->rows - 1));
  (void)link.write(cancel, resizeFrame(s->cols, s->rows));
}

// Returns null both at the deadline and on cancellation; readSession tells them apart by looking
// at the token.
ConnectionPtr redialUntil(const net::CancelToken& cancel, const sessionOpts& opts, int64_t offset,
                          SteadyTime deadline) {
  auto now = [&] { return opts.now ? opts.now() : std::chrono::steady_clock::now(); };
  auto wait = [&](milliseconds d) { return opts.wait ? opts.wait(cancel, d) : cancel.waitFor(d); };
  milliseconds pause = kFirstPause;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now());
    // The wait is cut to the time left: with 300 ms left and a pause of 500 it lasts 300, and the
    // check below then gives up. A deadline already past clamps to zero. A true result means
    // cancelled.
    if (wait(std::clamp(left, milliseconds(0), pause))) return nullptr;
    if (now() >= deadline) return nullptr;
    pause = std::min(pause * 2, kLongestPause);
    // A failed dial is dropped whatever its error, and the loop tries again. The deadline is not
    // checked after a dial, so one that succeeds late still counts.
    if (auto c = opts.redial(cancel, offset); c) return *c;
  }
}

namespace {

// One connection's keep-alive task; closed and joined on every way out of
// the reading loop, an exception included.
class KeepAliveTask {
 public:
  KeepAliveTask(bool on, ConnectionPtr conn, SessionShared& shared) {
    if (!on) return;
    thread_ = std::thread([this, c = std::move(conn), s = &shared] {
      if (auto err = runTask("the keep-alive", [&] { c->keepAlive(done_); }))
        s->taskFailed(std::move(*err));
    });
  }
  // The thread holds `this` to reach done_, so the object must stay where it was built.
  KeepAliveTask(const KeepAliveTask&) = delete;
  KeepAliveTask& operator=(const KeepAliveTask&) = delete;
  ~KeepAliveTask() {
    // Closing comes first: it is what tells the keep-alive to finish, and the join would otherwise
    // wait on a task nobody has stopped.
    done_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  net::DoneSignal done_;
  std::thread thread_;
};

// The reading loop: connections one after another until the session ends.
SessionEnd readSession(SessionShared& shared, ConnectionPtr conn, const sessionOpts& opts,
                       const OutputFn& output) {
  net::CancelToken& cancel = shared.cancel;
  hostLink& link = shared.link;
  auto now = [&] { return opts.now ? opts.now() : std::chrono::steady_clock::now(); };
  // Kept outside the loop so that the output offset and grace window carry over from one
  // connection to the next.
  hostStream stream;
  bool reconnecting = false;
  SteadyTime deadline{};
  auto onHello = [&] {
    // Each hello decides again: a later one can turn resumption off.
    link.resumable = opts.redial != nullptr && stream.graceWindow > 0;
    // Skipped on the first hello. After a reconnect the size is sent again, because size frames
    // written while the link was empty were dropped.
    if (reconnecting) {
      reconnecting = false;
      deadline = {};
      opts.say("reconnected");
      opts.resize(cancel, link, false);
    }
  };
  auto onReset = [&] {
    opts.say("output during the gap was not kept");
    opts.resize(cancel, link, true);
  };

  for (;;) {
    link.set(conn);
    ReadOutcome r;
    {
      // The inner block ends the keep-alive thread before the connection is closed and replaced
      // below.
      KeepAliveTask keepAlive(opts.keepAlive, conn, shared);
      r = readHost(cancel, *conn, stream, output, onHello, onReset);
    }
    // Emptied before the close, so that the pump and the size watcher drop new frames instead of
    // sending them on a closed connection.
    link.set(nullptr);
    conn->closeNow();
    if (r.ended) return {r.status, std::move(r.text)};
    if (!link.resumable) {
      const Error* err = r.error ? &*r.error : nullptr;
      // Without resumption a lost connection is final: a clean end gives status 0 and no text, any
      // other status 1 with the error's message.
      return net::cleanEnd(err) ? SessionEnd{} : SessionEnd{1, err->message()};
    }
    if (!reconnecting) {
      // A connection lost again before its hello keeps the first deadline.
      reconnecting = true;
      deadline = now() + stream.window();
      opts.say("connection lost, reconnecting");
    }
    conn = redialUntil(cancel, opts, stream.streamOffset, deadline);
    if (!conn) {
      // A cancelled session ends quietly with status 0; after a signal cmdHostConnect returns 128
      // plus its number instead.
      if (cancel.cancelled()) return {};
      return {1, "connection lost and could not reconnect"};
    }
  }
}

}  // namespace

SessionEnd runSession(std::shared_ptr<SessionShared> shared, ConnectionPtr first, sessionOpts opts,
                      const std::function<void()>& stop, InputFn input, const OutputFn& output) {
  // The input task is never waited for: it may be blocked in a read of the
  // terminal when the session ends. It keeps what it uses alive itself.
  std::thread([shared, input = std::move(input)] {
    auto err = runTask("the input task", [&] {
      pumpStdin(
          shared->cancel, [s = shared.get()] { s->cancel.cancel(); }, shared->link, input);
    });
    if (err) shared->taskFailed(std::move(*err));
  }).detach();

  SessionEnd end;
  // Runs on the caller's thread, so runSession returns only once the reading loop is done.
  auto err =
      runTask("the session", [&] { end = readSession(*shared, std::move(first), opts, output); });
  if (err) {
    shared->link.set(nullptr);  // the connection it was reading goes with it
    shared->taskFailed(std::move(*err));
  }
  // Must come before failure() is read: in cmdHostConnect `stop` joins the size watcher, which can
  // still record an error until then.
  stop();
  // A task that failed cancelled the session: its error is the ending.
  if (auto failed = shared->failure()) end = {1, failed->message()};
  return end;
}

std::function<void()> watchResize(const net::CancelToken& cancel,
                                  std::function<Result<>(std::string_view)> send,
                                  std::function<std::optional<platform::TermSize>()> size,
                                  std::function<void(Error)> failed) {
  auto stopSignal = std::make_shared<net::DoneSignal>();
  // `cancel` is captured by reference and must outlive the thread; `send` and `size` are moved in.
  auto watch = [stopSignal, &cancel, send = std::move(send), size = std::move(size)] {
    platform::TermSize last = size().value_or(platform::TermSize{});
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Ticks are counted from the schedule, not from the end of the work: if a round takes 300
      // ms, the next wait is 700. A round that overruns gives a negative wait, raised to zero
      // below.
      next += kSizeTick;
      auto wait = std::chrono::duration_cast<milliseconds>(next - std::chrono::steady_clock::now());
      if (stopSignal->waitFor(std::max(wait, milliseconds(0))) || cancel.cancelled()) return;
      auto s = size();
      if (!s) continue;
      if (s->cols != last.cols || s->rows != last.rows) {
        (void)send(resizeFrame(s->cols, s->rows));
        // Noted even if the frame was dropped between connections; the resize after a reconnect's
        // hello makes up for that.
        last = *s;
      }
    }
  };
  // Stopped and joined by the stop operation, or at the latest when the last
  // copy of it goes: a thread left joinable would end the process.
  struct Watcher {
    std::shared_ptr<net::DoneSignal> stop;
    std::thread thread;
    // Once the returned operation has joined the thread, joinable() is false and no second join is
    // tried.
    ~Watcher() {
      stop->close();
      if (thread.joinable()) thread.join();
    }
  };
  auto w = std::make_shared<Watcher>();
  w->stop = stopSignal;
  // The thread holds the stop signal but not the Watcher itself; holding it would keep the Watcher
  // alive from its own thread.
  w->thread = std::thread([watch = std::move(watch), failed = std::move(failed)] {
    if (auto err = runTask("the size watcher", watch); err && failed) failed(std::move(*err));
  });
  return [w] {
    w->stop->close();
    if (w->thread.joinable()) w->thread.join();
  };
}

Result<RawTerminal> RawTerminal::open() {
  auto input = platform::makeRaw(platform::Stream::in);
  if (!input) return fail(input.error());
  // Output is switched over only after raw input has succeeded.
  return RawTerminal(std::move(*input), cli::enableVTOutput());
}

RawTerminal::RawTerminal(std::function<void()> input, std::function<void()> output)
    : input_(std::move(input)), output_(std::move(output)) {}

// Emptied explicitly, since a moved-from std::function has no guaranteed state and the source's
// destructor could otherwise restore the terminal too early.
RawTerminal::RawTerminal(RawTerminal&& other) noexcept
    : input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)) {}

RawTerminal::~RawTerminal() {
  restore();
}

// Undoes open() in reverse order. Each function is taken out before it is called, so the
// destructor finds nothing left to do after an explicit restore.
void RawTerminal::restore() {
  if (auto out = std::exchange(output_, nullptr)) out();
  if (auto in = std::exchange(input_, nullptr)) in();
}

}  // namespace vx::hosts
