/*
 * Drives the host session code with scripted connections and, for reconnecting, a clock that moves
 * only when the code waits, so lost links and deadlines are checked without a network or real
 * delays. FakeConnection plays a list of steps: runRead feeds one script to the read loop alone,
 * while runWith runs a whole session, hands out the next fake connection on each redial and
 * records output, notices and resume offsets. Smaller tests cover the frame texts, the stdin pump,
 * exceptions thrown in the session's tasks and the size watcher. The last test swaps the process's
 * standard input for a pseudo-terminal and puts it back before it checks its results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "hosts/session.h"

namespace vx::hosts {
namespace {

using std::chrono::milliseconds;

// One scripted step of a connection: a message, or the error its read fails with.
struct Step {
  // A step needs one of the two fields set: read() looks at err first and otherwise dereferences
  // msg without a check.
  std::optional<net::Message> msg;
  std::optional<Error> err;
};
Step text(std::string s) {
  return {net::Message{true, std::move(s)}, std::nullopt};
}
Step failure(Error e) {
  return {std::nullopt, std::move(e)};
}
// Without an offset the off key is left out altogether. For example, out("abc", 0) gives
// {"type":"stdout","data":"YWJj","off":0}.
Step out(std::string_view bytes, std::optional<int64_t> off) {
  std::string f = R"({"type":"stdout","data":")" + base64Encode(bytes) + "\"";
  if (off) f += ",\"off\":" + std::to_string(*off);
  return text(f + "}");
}
Error closed(int code) {
  return Error::wsClose(code, "", "websocket: close " + std::to_string(code));
}

// A connection that plays its script; past the end, a read waits for
// cancellation or for the connection to be dropped.
class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  Result<net::Message> read(const net::CancelToken& cancel) override {
    // Registered before the lock is taken, because closeNow() locks the same non-recursive mutex
    // and would deadlock if it ran on this thread with the mutex held. Being declared first, the
    // registration is also released after the lock.
    auto reg = cancel.onCancel([this] { closeNow(); });
    std::unique_lock lock(mu_);
    // Steps still in the script are played even after a drop; only an empty script turns the drop
    // into an error.
    cv_.wait(lock, [&] { return !script_.empty() || dropped_; });
    if (script_.empty()) {
      // Cancelling and dropping both wake the wait through dropped_, so the token is asked which
      // of the two it was.
      if (cancel.cancelled()) return fail(Error("cancelled", ErrorKind::cancelled));
      return fail(Error("connection already closed", ErrorKind::closedConn));
    }
    Step s = std::move(script_.front());
    script_.pop_front();
    if (s.err) return fail(*s.err);
    return *s.msg;
  }
  Result<> writeText(std::string_view frame, milliseconds, const net::CancelToken&) override {
    std::lock_guard lock(mu_);
    if (dropped_) return fail(Error("connection already closed", ErrorKind::closedConn));
    written_.emplace_back(frame);
    return {};
  }
  // May be called from another thread while read() waits, hence the lock and the wake-up. A
  // dropped connection stays dropped, and each later write fails.
  void closeNow() override {
    std::lock_guard lock(mu_);
    dropped_ = true;
    cv_.notify_all();
  }
  // Returns at once instead of waiting for the done signal, or throws when a test asks for it.
  void keepAlive(const net::DoneSignal&) override {
    if (keepAliveThrows) throw std::runtime_error("boom");
  }
  // Read without the lock, so it has to be set before the session starts.
  bool keepAliveThrows = false;

  // Hands out a copy made under the lock, since writes can come from other threads.
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  bool dropped_ = false;
  std::vector<std::string> written_;
};

TEST(Frames, ClientFramesAndClamping) {
  // The three bytes h, i and 0x03 travel as base64, so a control byte needs no escape in the JSON.
  EXPECT_EQ(stdinFrame("hi\x03"), R"({"data":"aGkD","type":"stdin"})");
  EXPECT_EQ(resizeFrame(120, 40), R"({"cols":120,"rows":40,"type":"resize"})");
  // Columns and rows are kept within 1 to 65535: 0 is raised to 1 and 70000 is cut to 65535.
  EXPECT_EQ(resizeFrame(0, 0), R"({"cols":1,"rows":1,"type":"resize"})");
  EXPECT_EQ(resizeFrame(70000, 24), R"({"cols":65535,"rows":24,"type":"resize"})");
  EXPECT_EQ(resumeURL("wss://h/s/1", 4096), "wss://h/s/1?resume=1&from=4096");
}

TEST(Frames, ResumeWindow) {
  // The expected window is the grace period less 5000 ms, or half of it below 10000 ms: 30000
  // gives 25000, 8000 gives 4000, and at 10000 both rules give 5000. The cap of 86400000 ms is
  // reached exactly at 86405000.
  struct Case {
    int64_t grace, window;
  } cases[] = {{30000, 25000},
               {10001, 5001},
               {10000, 5000},
               {8000, 4000},
               {0, 0},
               // A grace period from the service is taken up to 24 hours, and
               // never below nothing, so that now plus the window exists.
               {86405000, 86400000},
               {86405001, 86400000},
               {10000000000000, 86400000},
               {INT64_MAX, 86400000},
               {-1, 0},
               {INT64_MIN, 0}};
  for (auto c : cases) {
    hostStream s;
    s.graceWindow = c.grace;
    EXPECT_EQ(s.window(), milliseconds(c.window)) << c.grace;
  }
}

TEST(Frames, EndingTexts) {
  // A known reason has its own text, which beats the message. An unknown one, such as quota, falls
  // back to the message and then to the reason word itself.
  struct Case {
    std::string reason, message, want;
  } cases[] = {
      {"idle", "something else", "closed after a period without input"},
      {"session_gone", "", "session ended"},
      {"access_revoked", "", "access to this host was removed"},
      {"host_disconnected", "", "the host stopped responding"},
      {"attached_elsewhere", "", "opened in another window"},
      {"quota", "over quota", "over quota"},
      {"quota", "", "quota"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    serverFrame f;
    f.Reason = c.reason;
    f.Message = c.message;
    EXPECT_EQ(endingMessage(f), c.want) << c.reason;
  }
  EXPECT_EQ(endingClose(closed(4403)), "access to this host was removed");
  EXPECT_EQ(endingClose(closed(4404)), "session ended");
  // The close code is found through a wrapped error too, so adding context to an error does not
  // hide the ending.
  EXPECT_EQ(endingClose(Error::wrap("attach", closed(4409))), "opened in another window");
  // No value means that the close is not a known ending: this holds for code 1000 and for an error
  // that carries no close code.
  EXPECT_EQ(endingClose(closed(1000)), std::nullopt);
  EXPECT_EQ(endingClose(Error("websocket: read: EOF")), std::nullopt);
}

struct ReadRun {
  ReadOutcome r;
  std::string output;
  // The stream as readHost leaves it, from which the tests read the offset a redial would resume
  // from.
  hostStream stream;
  int hellos = 0, resets = 0;
};
// Runs readHost over one script until it returns. The script has to lead to an ending, a read
// error or a failed write, because past its last step the read waits and nothing here cancels it.
ReadRun runRead(std::vector<Step> script, bool failWrites = false) {
  ReadRun run;
  net::CancelToken cancel;
  FakeConnection conn(std::move(script));
  run.r = readHost(
      cancel, conn, run.stream,
      [&](std::string_view b) -> Result<> {
        if (failWrites) return failf("write /dev/stdout: broken pipe");
        run.output += b;
        return {};
      },
      [&] { ++run.hellos; }, [&] { ++run.resets; });
  return run;
}

TEST(ReadHost, OutputAndOffsets) {
  auto run = runRead({out("hello", 100), out("xyz", std::nullopt),
                      text(R"({"type":"stdout","data":"!!"})"), out("abc", 0), text("not json"),
                      failure(Error("websocket: read: EOF"))});
  // The frame whose data is not base64 and the one that is not JSON are skipped without ending the
  // read.
  EXPECT_EQ(run.output, "helloxyzabc");
  // The latest usable offset counts even when it goes backwards: "abc" at 0 leaves 0 + 3 = 3,
  // although "hello" at 100 had reached 105.
  EXPECT_EQ(run.stream.streamOffset, 3);
  // A lost connection leaves ended false and sets the error, which lets the session decide whether
  // to redial.
  EXPECT_FALSE(run.r.ended);
  ASSERT_TRUE(run.r.error);
  EXPECT_EQ(run.r.error->message(), "websocket: read: EOF");

  // A failed local write does end the session, with status 1 and the write's own text.
  auto failed = runRead({out("x", 0)}, true);
  EXPECT_TRUE(failed.r.ended);
  EXPECT_EQ(failed.r.status, 1);
  EXPECT_EQ(failed.r.text, "write /dev/stdout: broken pipe");
}

// An offset that is negative, or whose end does not fit in 64 bits, cannot be
// resumed from: its bytes are written and the last good offset stays.
TEST(ReadHost, OffsetsAtTheEdgesKeepTheLastGoodOne) {
  // "hello" at 100 leaves the offset at 105, and ten more bytes follow. From INT64_MAX - 10 they
  // end exactly at INT64_MAX, which still fits; from INT64_MAX - 9 they would end one past it, so
  // 105 stays.
  struct Case {
    std::optional<int64_t> off;
    int64_t want;
  } cases[] = {
      {INT64_MAX - 5, 105},
      {INT64_MAX - 9, 105},
      {INT64_MAX - 10, INT64_MAX},
      {-3, 105},
      {INT64_MIN, 105},
      {0, 10},
  };
  for (auto c : cases) {
    auto run = runRead({out("hello", 100), out("0123456789", c.off), failure(Error("EOF"))});
    EXPECT_EQ(run.output, "hello0123456789") << *c.off;
    EXPECT_EQ(run.stream.streamOffset, c.want) << *c.off;
  }
  // Past 64 bits the frame is not one: skipped whole.
  auto run =
      runRead({out("a", 1), text(R"({"type":"stdout","data":"Yg==","off":9223372036854775808})"),
               failure(Error("EOF"))});
  // The offset 9223372036854775808 is INT64_MAX + 1. Unlike a negative offset, it costs the frame
  // its bytes as well: "b" is missing from the output and the offset stays at 1 + 1 = 2.
  EXPECT_EQ(run.output, "a");
  EXPECT_EQ(run.stream.streamOffset, 2);
}

TEST(ReadHost, Endings) {
  // An exit frame without a code counts as 0. Before a hello an error frame ends the session even
  // without a reason; after one it needs a reason. Close code 4409 is an ending while 4000 is only
  // a lost connection, and a binary message or an unknown type is passed over.
  struct Case {
    std::vector<Step> script;
    int status;
    std::string text;
    bool ended;
  } cases[] = {
      {{text(R"({"type":"exit","code":3})")}, 3, "logout", true},
      {{text(R"({"type":"exit"})")}, 0, "logout", true},
      {{text(R"({"type":"exit","code":130})")}, 130, "logout", true},
      {{text(R"({"type":"error","message":"no such session"})")}, 1, "no such session", true},
      {{text(R"({"type":"error"})")}, 1, "", true},
      // After a hello an error frame without a reason is ignored.
      {{text(R"({"type":"hello","graceMs":1})"), text(R"({"type":"error","message":"x"})"),
        text(R"({"type":"exit","code":4})")},
       4,
       "logout",
       true},
      {{text(R"({"type":"hello"})"), text(R"({"type":"error","reason":"idle","message":"m"})")},
       1,
       "closed after a period without input",
       true},
      {{failure(closed(4409))}, 1, "opened in another window", true},
      {{failure(closed(4000))}, 0, "", false},
      {{Step{net::Message{false, "binary"}, std::nullopt}, text(R"({"type":"nope"})"),
        text(R"({"type":"exit"})")},
       0,
       "logout",
       true},
  };
  for (auto& c : cases) {
    auto run = runRead(c.script);
    EXPECT_EQ(run.r.ended, c.ended) << c.text;
    // When the read did not end the session, the status and text columns say nothing and are not
    // compared.
    if (c.ended) {
      EXPECT_EQ(run.r.status, c.status) << c.text;
      EXPECT_EQ(run.r.text, c.text);
    }
  }
}

TEST(ReadHost, CancellationEndsTheReadQuietly) {
  net::CancelToken cancel;
  FakeConnection conn({});
  hostStream stream;
  // The cancel may come before the read starts or while it waits on the empty script; both must
  // give status 0 and no text.
  std::thread canceller([&] { cancel.cancel(); });
  auto r = readHost(
      cancel, conn, stream, [](std::string_view) -> Result<> { return {}; }, [] {}, [] {});
  // Joined before the token goes out of scope, as the thread uses it by reference; destroying a
  // thread that is still joinable would also terminate the program.
  canceller.join();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
}

TEST(HostLink, WithoutConnectionFramesAreDropped) {
  net::CancelToken cancel;
  hostLink link;
  // The write reports success although there is no connection. The frame is lost and not queued,
  // so only "y" arrives after set().
  EXPECT_TRUE(link.write(cancel, "x"));
  auto c = std::make_shared<FakeConnection>(std::vector<Step>{});
  link.set(c);
  EXPECT_TRUE(link.sender(cancel)("y"));
  EXPECT_EQ(c->frames(), std::vector<std::string>{"y"});
}

// End of input stops the pump without calling the cancel callback, while a read error calls it. In
// both cases the bytes read before are still sent: "ls\r" goes out as bHMN.
TEST(PumpStdin, EndOfInputStopsQuietlyAFailureCancels) {
  struct Case {
    std::vector<Result<std::string>> reads;  // "" is end of input
    bool resumable, connected, cancelled;
    std::vector<std::string> sent;
  } cases[] = {
      {{std::string("ls\r"), std::string("")},
       false,
       true,
       false,
       {R"({"data":"bHMN","type":"stdin"})"}},
      {{std::string("a"), fail(Error("read /dev/stdin: input/output error"))},
       false,
       true,
       true,
       {R"({"data":"YQ==","type":"stdin"})"}},
      // Without a connection the bytes are dropped and reading goes on.
      {{std::string("a"), std::string("")}, false, false, false, {}},
  };
  for (auto& c : cases) {
    net::CancelToken cancel;
    hostLink link;
    link.resumable = c.resumable;
    auto conn = std::make_shared<FakeConnection>(std::vector<Step>{});
    if (c.connected) link.set(conn);
    size_t next = 0;
    bool cancelled = false;
    pumpStdin(
        cancel, [&] { cancelled = true; }, link,
        [&](char* buf, size_t n) -> Result<size_t> {
          // at() throws when the pump reads past the listed results, so a read after end of input
          // does not go unnoticed.
          auto r = c.reads.at(next++);
          if (!r) return fail(r.error());
          size_t k = std::min(n, r->size());
          std::copy_n(r->data(), k, buf);
          return k;
        });
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_EQ(conn->frames(), c.sent);
  }
}

// A send that fails on a session that cannot resume ends the session; on one
// that can, the bytes are lost and reading goes on.
TEST(PumpStdin, SendFailureCancelsOnlyWhenNotResumable) {
  for (bool resumable : {false, true}) {
    net::CancelToken cancel;
    hostLink link;
    link.resumable = resumable;
    auto conn = std::make_shared<FakeConnection>(std::vector<Step>{});
    conn->closeNow();  // every write fails
    link.set(conn);
    int reads = 0;
    bool cancelled = false;
    pumpStdin(
        cancel, [&] { cancelled = true; }, link,
        [&](char* buf, size_t) -> Result<size_t> {
          buf[0] = 'x';
          // The first two reads give one byte each and the third gives end of input. A resumable
          // session therefore makes all 3 reads, and the other stops after 1, at its first failed
          // send.
          return size_t(++reads < 3 ? 1 : 0);
        });
    EXPECT_EQ(cancelled, !resumable);
    EXPECT_EQ(reads, resumable ? 3 : 1);
  }
}

// A clock that moves only when the session waits, and a record of the
// moments at which it redialled.
struct FakeTime {
  SteadyTime t{};
  std::vector<milliseconds> attempts;
  // The options keep a pointer to this clock, so it must outlive every use of them.
  void install(sessionOpts& o) {
    o.now = [this] { return t; };
    // The whole delay passes at once, and the result tells whether the token was cancelled.
    o.wait = [this](const net::CancelToken& c, milliseconds d) {
      t += d;
      return c.cancelled();
    };
    // Keeps a keep-alive out of sessions that run on this clock.
    o.keepAlive = false;
  }
  milliseconds since(SteadyTime start) const {
    return std::chrono::duration_cast<milliseconds>(t - start);
  }
};

TEST(Reconnect, BackoffScheduleEndsAtTheDeadline) {
  FakeTime clock;
  sessionOpts opts;
  clock.install(opts);
  SteadyTime start = clock.t;
  opts.redial = [&](const net::CancelToken&, int64_t) -> Result<ConnectionPtr> {
    clock.attempts.push_back(clock.since(start));
    return failf("dial refused");
  };
  net::CancelToken cancel;
  EXPECT_EQ(redialUntil(cancel, opts, 0, start + milliseconds(25000)), nullptr);
  // The waits double from 250 ms to 4000 ms and then stay there: 250, 500, 1000, 2000, 4000, 4000
  // and so on. After the try at 23750 the next would fall at 27750, past the 25000 ms deadline, so
  // the result is null.
  std::vector<milliseconds> want = {milliseconds(250),   milliseconds(750),   milliseconds(1750),
                                    milliseconds(3750),  milliseconds(7750),  milliseconds(11750),
                                    milliseconds(15750), milliseconds(19750), milliseconds(23750)};
  EXPECT_EQ(clock.attempts, want);
}

struct SessionRun {
  SessionEnd end;
  std::string output;
  std::vector<std::string> notices;
  // The offset each redial asked to resume from, in order, with refused redials included.
  std::vector<int64_t> redialOffsets;
  bool stopped = false;
};

// Plays a whole session on the fake clock. Each redial takes the front connection of next; once
// the list is empty, redials are refused until the deadline passes.
SessionRun runWith(std::shared_ptr<FakeConnection> first,
                   std::vector<std::shared_ptr<FakeConnection>> next,
                   platform::TermSize size = {100, 30}, bool resumable = true) {
  SessionRun run;
  FakeTime clock;
  sessionOpts opts;
  clock.install(opts);
  // When not resumable, opts.redial stays unset, and the session has nothing to reconnect with.
  if (resumable) {
    opts.redial = [&](const net::CancelToken&, int64_t off) -> Result<ConnectionPtr> {
      run.redialOffsets.push_back(off);
      if (next.empty()) return failf("refused");
      auto c = next.front();
      next.erase(next.begin());
      return ConnectionPtr(c);
    };
  }
  opts.size = [size] { return std::optional(size); };
  opts.notice = [&](std::string_view t) { run.notices.emplace_back(t); };
  // The input reader reports end of input at once, which does not end the session, so the scripts
  // alone decide how it goes. It captures nothing, because the input task is detached and may
  // outlive this call.
  run.end = runSession(
      std::make_shared<SessionShared>(), first, opts, [&] { run.stopped = true; },
      [](char*, size_t) -> Result<size_t> { return size_t(0); },
      [&](std::string_view b) -> Result<> {
        run.output += b;
        return {};
      });
  return run;
}

// Builds a notice as the session prints it: faint text on a line of its own. The line ends are
// \r\n because a terminal in raw mode does not return to the first column on a bare newline.
std::string dim(std::string_view text) {
  return "\r\n\33[2m[vx: " + std::string(text) + "]\33[0m\r\n";
}

TEST(RunSession, ResumesFromTheOffsetAndResizesOnce) {
  auto first = std::make_shared<FakeConnection>(
      std::vector<Step>{text(R"({"type":"hello","graceMs":30000})"), out("abc", 0),
                        failure(Error("websocket: read: connection reset"))});
  // Lost again before its hello: no second notice, same deadline.
  auto second = std::make_shared<FakeConnection>(std::vector<Step>{failure(Error("reset again"))});
  auto third = std::make_shared<FakeConnection>(
      std::vector<Step>{text(R"({"type":"hello","graceMs":30000})"), out("def", 3),
                        text(R"({"type":"exit","code":130})")});
  auto run = runWith(first, {second, third});
  EXPECT_EQ(run.end.status, 130);
  EXPECT_EQ(run.end.text, "logout");
  EXPECT_EQ(run.output, "abcdef");
  // "abc" at 0 leaves the offset at 3. The second connection fails before it delivers output, so
  // the next redial asks for 3 again.
  EXPECT_EQ(run.redialOffsets, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(run.notices,
            (std::vector<std::string>{dim("connection lost, reconnecting"), dim("reconnected")}));
  // Equality with a single frame shows that the size is sent only once on the connection that
  // resumed.
  EXPECT_EQ(third->frames(), std::vector<std::string>{R"({"cols":100,"rows":30,"type":"resize"})"});
  EXPECT_TRUE(run.stopped);
}

// A grace period near 2^63 ms once overflowed the deadline, which was then
// already past: the session gave up without a single redial.
TEST(RunSession, HugeGracePeriodsAndOffsetsStillResume) {
  for (std::string grace : {"9223372036854775807", "10000000000000"}) {
    std::string hello = R"({"type":"hello","graceMs":)" + grace + "}";
    auto first = std::make_shared<FakeConnection>(
        std::vector<Step>{text(hello), out("abc", 0), out("0123456789", INT64_MAX - 5),
                          out("x", -4), failure(Error("websocket: read: connection reset"))});
    auto second = std::make_shared<FakeConnection>(
        std::vector<Step>{text(hello), out("d", 3), text(R"({"type":"exit"})")});
    auto run = runWith(first, {second});
    EXPECT_EQ(run.end.status, 0) << grace;
    EXPECT_EQ(run.end.text, "logout");
    EXPECT_EQ(run.output, "abc0123456789xd");
    // Only "abc" moves the offset, to 3. The ten bytes at INT64_MAX - 5 would end 5 past the limit
    // and "x" has a negative offset, so both are written but neither counts for resuming.
    EXPECT_EQ(run.redialOffsets, std::vector<int64_t>{3});
  }
}

TEST(RunSession, ResetSendsTheSizeTwiceOneRowShortFirst) {
  // A grace period of 8000 ms gives a window of 4000 ms, and the first redial at 250 ms is well
  // inside it.
  for (int rows : {30, 1}) {
    auto first = std::make_shared<FakeConnection>(
        std::vector<Step>{text(R"({"type":"hello","graceMs":8000})"), failure(Error("lost"))});
    auto second = std::make_shared<FakeConnection>(
        std::vector<Step>{text(R"({"type":"hello","graceMs":8000})"), text(R"({"type":"reset"})"),
                          text(R"({"type":"exit"})")});
    auto run = runWith(first, {second}, {90, rows});
    std::vector<std::string> want;
    // The first frame is the plain resize after reconnecting; the others answer the reset. With 30
    // rows the sequence is 30, 29, 30.
    want.push_back(fmt::format(R"({{"cols":90,"rows":{},"type":"resize"}})", rows));
    // One row cannot be made shorter, so that terminal gets the size just twice: 1, 1.
    if (rows > 1) want.push_back(R"({"cols":90,"rows":29,"type":"resize"})");
    want.push_back(fmt::format(R"({{"cols":90,"rows":{},"type":"resize"}})", rows));
    EXPECT_EQ(second->frames(), want);
    EXPECT_EQ(run.notices.back(), dim("output during the gap was not kept"));
  }
}

TEST(RunSession, EndsWithoutResumption) {
  struct Case {
    std::vector<Step> script;
    bool resumable;
    int status;
    std::string text;
  } cases[] = {
      // No grace period: a lost connection ends the session.
      {{text(R"({"type":"hello"})"), failure(closed(1000))}, true, 0, ""},
      {{text(R"({"type":"hello"})"), failure(Error("websocket: read: EOF"))},
       true,
       1,
       "websocket: read: EOF"},
      // Lost before any hello.
      {{failure(Error("websocket: read: EOF"))}, true, 1, "websocket: read: EOF"},
      // A grace period, but nothing to redial with.
      {{text(R"({"type":"hello","graceMs":30000})"), failure(Error("x"))}, false, 1, "x"},
      // Reconnection that never succeeds.
      {{text(R"({"type":"hello","graceMs":3000})"), failure(Error("x"))},
       true,
       1,
       "connection lost and could not reconnect"},
  };
  for (auto& c : cases) {
    // With no further connections each redial is refused. A grace period of 3000 ms gives a window
    // of 1500 ms, so tries fall at 250 and 750 ms and the next, at 1750, would be too late.
    auto run = runWith(std::make_shared<FakeConnection>(c.script), {}, {80, 24}, c.resumable);
    EXPECT_EQ(run.end.status, c.status) << c.text;
    EXPECT_EQ(run.end.text, c.text);
    // The stop callback has to run on each of these endings, not only after a reconnect.
    EXPECT_TRUE(run.stopped);
  }
}

// An exception in any of the session's tasks once reached std::terminate (on
// a thread of its own) or left the keep-alive thread unjoined; it now ends the
// session with status 1 and its text, the size watcher stopped.
TEST(RunSession, AnExceptionInATaskEndsTheSessionWithItsText) {
  struct Case {
    std::string task;
    std::string want;
  } cases[] = {
      {"input", "the input task failed: boom"},
      {"output", "the session failed: boom"},
      {"keep-alive", "the keep-alive failed: boom"},
  };
  for (const auto& c : cases) {
    // The script has no closing step, so after "x" the read waits, and only the exception can
    // bring the session to an end.
    auto conn = std::make_shared<FakeConnection>(
        std::vector<Step>{text(R"({"type":"hello","graceMs":30000})"), out("x", 0)});
    conn->keepAliveThrows = c.task == "keep-alive";
    sessionOpts opts;
    // Turned on for its own case only, so the other two cases run without that task.
    opts.keepAlive = c.task == "keep-alive";
    bool stopped = false;
    SessionEnd end = runSession(
        std::make_shared<SessionShared>(), conn, opts, [&] { stopped = true; },
        // The input task is detached: it keeps its own copy of what it reads.
        [task = c.task](char*, size_t) -> Result<size_t> {
          if (task == "input") throw std::runtime_error("boom");
          return size_t(0);
        },
        [&](std::string_view) -> Result<> {
          if (c.task == "output") throw std::runtime_error("boom");
          return {};
        });
    EXPECT_EQ(end.status, 1) << c.task;
    EXPECT_EQ(end.text, c.want);
    EXPECT_TRUE(stopped) << c.task;
  }
}

TEST(WatchResize, AnExceptionStopsTheWatcherAndIsHandedOn) {
  net::CancelToken cancel;
  std::promise<Error> failed;
  auto stop = watchResize(
      cancel, [](std::string_view) -> Result<> { return {}; },
      []() -> std::optional<platform::TermSize> { throw std::runtime_error("no size"); },
      [&](Error e) { failed.set_value(std::move(e)); });
  // get() waits until the watcher hands over its error, so the test needs no sleep.
  EXPECT_EQ(failed.get_future().get().message(), "the size watcher failed: no size");
  // Stopping must still work after the watcher has ended by itself.
  stop();
}

// Raw mode is undone by restore() and, when the session is left by an
// exception, by the terminal object going away.
TEST(RawTerminal, PutsTheTerminalBackOnEveryWayOut) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // The slave side can be opened only after grantpt and unlockpt.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Descriptor 0 belongs to the whole process, so the real standard input is kept here and put
  // back below.
  int saved = ::dup(0);
  ::dup2(slave, 0);
  termios before{};
  ::tcgetattr(0, &before);
  // Compares the local, input and output mode flags of whatever descriptor 0 is at the time of the
  // call.
  auto asBefore = [&] {
    termios now{};
    ::tcgetattr(0, &now);
    return now.c_lflag == before.c_lflag && now.c_iflag == before.c_iflag &&
           now.c_oflag == before.c_oflag;
  };

  bool rawWhileOpen = false, asBeforeAfterRestore = false, thrown = false;
  {
    auto t = RawTerminal::open();
    if (t) {
      rawWhileOpen = !asBefore();
      t->restore();
      asBeforeAfterRestore = asBefore();
    }
  }
  try {
    auto t = RawTerminal::open();
    // Throws only if raw mode really took hold, so thrown also proves that the second open worked.
    // Unwinding destroys t with no call to restore().
    if (t && !asBefore()) throw std::runtime_error("left on the way");
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  // Taken while descriptor 0 is still the pseudo-terminal; after the next line it would look at
  // the real standard input.
  bool asBeforeAfterThrow = asBefore();
  ::dup2(saved, 0);
  for (int fd : {saved, slave, master}) ::close(fd);

  // The results were kept in flags so that standard input is back in place before a check can
  // fail.
  EXPECT_TRUE(rawWhileOpen);
  EXPECT_TRUE(asBeforeAfterRestore);
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(asBeforeAfterThrow);
}

}  // namespace
}  // namespace vx::hosts
