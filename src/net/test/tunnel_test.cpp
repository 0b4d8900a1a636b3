// Tunnel semantics in-process: URL rules, how each ending reaches the local
// side, keep-alive, TLS floor, opening bound, proxies and the forwarder.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "net/http.h"
#include "net/test/support.h"
#include "net/tunnel.h"

namespace vx::net {
namespace {

using namespace std::chrono_literals;
using test::Server;
using test::Stream;

// A silent peer is given up within a few hundred milliseconds here, so every wait of 5 or 10
// seconds below leaves a wide margin before a test fails.
const RelayTimings kQuick{.pingInterval = 100ms, .pingTimeout = 200ms, .drain = 1s};

TEST(ToWSSTest, KeepsHostPathAndQuery) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"https://h.example/a/b?x=1&y=2", "wss://h.example/a/b?x=1&y=2"},
      {"HTTP://h.example:8080/p", "ws://h.example:8080/p"},
      {"wss://h.example/t", "wss://h.example/t"},
      {"ws://h.example", "ws://h.example"},
      {"ftp://h.example/x", "error: unsupported scheme \"ftp\""},
      {"https:///nohost", "error: missing host in \"https:///nohost\""},
      {"gpu-1", "error: unsupported scheme \"\""},
  };
  for (const auto& c : cases) {
    auto got = toWSS(c.in);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.in;
  }
}

TEST(CleanEndTest, OnlyOrderlyEndingsAreClean) {
  Error closed1000 = Error::wsClose(1000, "", "close 1000");
  Error closed1001 = Error::wsClose(1001, "", "close 1001");
  Error closed1011 = Error::wsClose(1011, "dial target", "close 1011");
  // The wrapped 1001 has to count as clean too, so the check must look through the layers that
  // callers add to an error.
  Error wrapped = Error::wrap("copy", closed1001);
  Error ours("connection already closed", ErrorKind::closedConn);
  Error cancelled("cancelled", ErrorKind::cancelled);
  // This error carries no kind, so nothing marks it as orderly, and it has to count as a failure
  // like the 1011.
  Error other("connection reset by peer");
  EXPECT_TRUE(cleanEnd(nullptr));
  for (const Error* e : {&closed1000, &closed1001, &wrapped, &ours, &cancelled})
    EXPECT_TRUE(cleanEnd(e)) << e->message();
  for (const Error* e : {&closed1011, &other}) EXPECT_FALSE(cleanEnd(e)) << e->message();
}

// A connected pair of local TCP connections: the relay takes the first, the test plays the local
// client.
std::pair<TcpConn, TcpConn> localPair() {
  // Port 0 has the system choose a free port. Dialling before accepting works on one thread
  // because the kernel completes the connection into the listen backlog, where accept() then finds
  // it.
  auto listener = std::move(*listenTCP("127.0.0.1:0"));
  auto a = dialTCP(listener->address(), 5s);
  auto b = listener->accept();
  return {std::move(*a), std::move(*b)};
}

// Reads until the relay ends the local side: "eof" after a half-close,
// "reset" after a reset; collects what arrived before.
std::string localEnding(TcpConn& c, std::string* got = nullptr) {
  char buf[4096];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    // Any other error comes back as its own text, so a mismatch in the calling test prints what
    // really happened.
    if (!n)
      return n.error().message().find("reset") != std::string::npos ? "reset" : n.error().message();
    // A read of zero bytes is the orderly end of stream, which the peer causes by shutting down
    // its writing side.
    if (*n == 0) return "eof";
    if (got) got->append(buf, *n);
  }
}

// Runs a ForwardServer on its own thread for the life of the object. The thread holds this, so the
// object has to stay where it was built; the declared destructor and the unique_ptr member rule
// out both moving and copying it.
struct Forwarder {
  explicit Forwarder(std::string target) {
    server = std::move(*listenForward("127.0.0.1:0", target, kQuick));
    thread = std::thread([this] { (void)server->run(); });
  }
  ~Forwarder() {
    // The stop has to come before the join: run() occupies the thread, and joining first would
    // wait for a server that nobody has told to end.
    server->stop();
    thread.join();
  }
  std::string url() const { return "ws://" + server->address() + "/tunnel"; }
  std::unique_ptr<ForwardServer> server;
  std::thread thread;
};

// Sends back each chunk as it arrives. An empty chunk means the sender has finished, and the
// half-close then passes that end on, after everything echoed so far.
void echo(Stream& s) {
  for (std::string chunk; !(chunk = s.readSome()).empty();) {
    if (!s.write(chunk)) return;
  }
  s.tcp().shutdownWrite();
}

TEST(PumpTest, EndingsReachTheLocalSide) {
  // Each server plays the far end of the tunnel in one way of ending.
  std::promise<int> closeCode;
  // A plain TCP target that sits behind a forwarder. The last readSome() keeps the handler from
  // returning right after the half-close, so the other side can finish first.
  Server byeTarget([](Stream& s) {
    s.write("bye");
    s.tcp().shutdownWrite();
    s.readSome();
  });
  // Sends a text message (opcode 1) and then reads frames until the close frame (opcode 8)
  // arrives, to learn which code the relay gave for refusing it.
  Server textServer([&](Stream& s) {
    if (!test::acceptWebSocket(s)) return;
    s.write(test::serverFrame(1, "hello"));
    while (auto f = test::readClientFrame(s)) {
      if (f->first == 8) {
        // A close payload starts with the code, high byte first: 0x03 and 0xEB give 768 + 235 =
        // 1003. The casts to uint8_t stop a signed char such as 0xEB from turning negative before
        // the bytes are joined.
        closeCode.set_value((uint8_t(f->second[0]) << 8) | uint8_t(f->second[1]));
        return;
      }
    }
  });
  // Returns after one complete binary message without sending a close frame, so the client sees
  // the connection end with no closing handshake.
  Server dropper([](Stream& s) {
    if (test::acceptWebSocket(s)) s.write(test::serverFrame(2, "x"));
  });
  // Ends the connection inside a message: its head promises three bytes.
  Server midDropper([](Stream& s) {
    // A short server frame is two head bytes and then the payload, so the first three bytes of
    // this one are the head and the x. The table expects that x to be delivered although its
    // message never completes.
    if (test::acceptWebSocket(s)) s.write(test::serverFrame(2, "xyz").substr(0, 3));
  });
  // Reads and discards every frame, pings included, and answers none, so the ping timeout is what
  // has to end this relay.
  Server silent([](Stream& s) {
    if (!test::acceptWebSocket(s)) return;
    while (test::readClientFrame(s)) {
    }
  });
  // The listener is a temporary that dies inside the lambda. What remains is a port number that
  // was free a moment ago and has nobody listening on it.
  uint16_t deadPort = [] { return std::move(*listenTCP("127.0.0.1:0"))->port(); }();
  Forwarder toBye(byeTarget.hostPort());
  Forwarder toNothing(fmt::format("127.0.0.1:{}", deadPort));

  struct Case {
    std::string name, url, ending, data;
  };
  Case cases[] = {
      {"target ends: normal close, half-close", toBye.url(), "eof", "bye"},
      {"target down: 1011, reset", toNothing.url(), "reset", ""},
      {"text message: 1003, reset", fmt::format("ws://{}/", textServer.hostPort()), "reset", ""},
      {"dropped connection: reset", fmt::format("ws://{}/", dropper.hostPort()), "reset", "x"},
      {"dropped inside a message: reset", fmt::format("ws://{}/", midDropper.hostPort()), "reset",
       "x"},
      {"no pongs: torn down, reset", fmt::format("ws://{}/", silent.hostPort()), "reset", ""},
  };
  for (const auto& c : cases) {
    // The empty environment keeps proxy settings of the machine running the tests out of the dial.
    auto tunnel = dialWebSocket(MapEnv(), c.url, {});
    ASSERT_TRUE(tunnel) << c.name << ": " << tunnel.error().message();
    auto [relayed, local] = localPair();
    // pump() blocks until the relay is over, so it runs on another thread while the test plays the
    // local client. The task holds its own copy of the tunnel handle and takes over the socket;
    // mutable allows the socket to be moved on into pump().
    auto done = std::async(std::launch::async, [t = *tunnel, r = std::move(relayed)]() mutable {
      pump(t, std::move(r), kQuick);
    });
    std::string got;
    EXPECT_EQ(localEnding(local, &got), c.ending) << c.name;
    EXPECT_EQ(got, c.data) << c.name;
    // The test's end is closed before waiting, so that pump() is not held up by a local side that
    // is still open.
    local.close();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
  }
  // The code was stored while the third case ran, and a promise keeps its value until asked. The
  // bounded wait turns a close that was not sent into a failure instead of a hang.
  auto code = closeCode.get_future();
  ASSERT_EQ(code.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(code.get(), 1003);
}

TEST(PumpTest, PolicyDecidesTextAndSizeAndTheEndingIsReturned) {
  auto closeWith = [](int code) {
    // Splits the code into its two bytes, high byte first: 1000 becomes 0x03 0xE8 and 1011 becomes
    // 0x03 0xF3.
    std::string payload{char(code >> 8), char(code & 0xff)};
    return test::serverFrame(8, payload);
  };
  // The far end sends `frames`, then waits for the client to finish.
  auto farEnd = [](std::string frames) {
    // The handler copies the frames because it runs after this lambda has returned. The unique_ptr
    // lets each case own a server built here.
    return std::make_unique<Server>([frames](Stream& s) {
      if (!test::acceptWebSocket(s)) return;
      s.write(frames);
      while (test::readClientFrame(s)) {
      }
    });
  };
  struct Case {
    std::string name, frames;
    RelayPolicy policy;
    std::string data, ending, error;
  };
  // One sequence serves the first two cases. With text skipped, only the four bytes of "data" come
  // through and the 1000 ends the stream; with text refused, the relay stops at the first frame
  // and nothing is delivered.
  const std::string textThenData =
      test::serverFrame(1, "{\"note\":1}") + test::serverFrame(2, "data") + closeWith(1000);
  // A case that leaves .text unset shows the default, which is to refuse text. The 300-byte
  // message stands against a limit of 256, and none of it may reach the local side. In the 1011
  // case the bytes sent before the close are still delivered, ahead of the reset.
  Case cases[] = {
      {"text skipped",
       textThenData,
       {.text = TextMessages::skip, .timings = kQuick},
       "data",
       "eof",
       ""},
      {"text refused",
       textThenData,
       {.timings = kQuick},
       "",
       "reset",
       "websocket: text message in a byte stream"},
      {"message over the limit",
       test::serverFrame(2, std::string(300, 'x')) + closeWith(1000),
       {.readLimit = 256, .timings = kQuick},
       "",
       "reset",
       "message exceeded the locally configured limit"},
      {"close 1011",
       test::serverFrame(2, "ab") + closeWith(1011),
       {.timings = kQuick},
       "ab",
       "reset",
       "websocket: close 1011"},
  };
  for (const auto& c : cases) {
    auto server = farEnd(c.frames);
    auto tunnel = dialWebSocket(MapEnv(), fmt::format("ws://{}/", server->hostPort()), {});
    ASSERT_TRUE(tunnel) << c.name;
    auto [relayed, local] = localPair();
    // Capturing c by reference is sound because the future of std::async waits for its task when
    // destroyed, so the task cannot outlive the loop step even if an assertion returns early.
    auto done = std::async(std::launch::async, [&, t = *tunnel, r = std::move(relayed)]() mutable {
      return pump(t, std::move(r), c.policy);
    });
    std::string got;
    EXPECT_EQ(localEnding(local, &got), c.ending) << c.name;
    EXPECT_EQ(got, c.data) << c.name;
    local.close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    // pump() returns how the relay ended. A clean end has no error; otherwise the local flag tells
    // which side failed, and it is false in these cases because the far end caused each failure.
    auto ended = done.get();
    if (c.error.empty()) {
      EXPECT_FALSE(ended.error) << c.name << ": " << ended.error->message();
    } else {
      ASSERT_TRUE(ended.error) << c.name;
      EXPECT_FALSE(ended.local) << c.name;
      EXPECT_NE(ended.error->message().find(c.error), std::string::npos)
          << c.name << ": " << ended.error->message();
    }
  }
}

// The mirror image of the tests above: here the local socket fails, and the policy decides whether
// the far end is told with a close frame or just loses the connection.
TEST(PumpTest, PolicyDecidesWhatTheFarEndSeesWhenTheLocalSideResets) {
  struct Case {
    std::string name;
    LocalReadFailure policy;
    int seen;  // the close code the far end received; -1: the connection was dropped
  } cases[] = {
      {"dropped", LocalReadFailure::drop, -1},
      {"closed normally", LocalReadFailure::close, 1000},
  };
  for (const auto& c : cases) {
    std::promise<int> seen;
    Server farEnd([&](Stream& s) {
      if (!test::acceptWebSocket(s)) return;
      while (auto f = test::readClientFrame(s)) {
        // A close frame may come without a payload, so the size is checked before the two code
        // bytes are read.
        if (f->first == 8 && f->second.size() >= 2) {
          seen.set_value(uint8_t(f->second[0]) << 8 | uint8_t(f->second[1]));
          // Sending the same payload back completes the closing handshake that the relay started.
          s.write(test::serverFrame(8, f->second));
          return;
        }
      }
      // Reached when reading frames stops without a usable close frame, which is what a dropped
      // connection looks like from here.
      seen.set_value(-1);
    });
    auto tunnel = dialWebSocket(MapEnv(), fmt::format("ws://{}/", farEnd.hostPort()), {});
    ASSERT_TRUE(tunnel) << c.name;
    auto [relayed, local] = localPair();
    auto done = std::async(std::launch::async, [&, t = *tunnel, r = std::move(relayed)]() mutable {
      // No pings: the far end never answers them, and only the reset may end the relay.
      RelayPolicy policy{.localReadFailure = c.policy,
                         .timings = {.pingInterval = 1h, .pingTimeout = 1h, .drain = 10s}};
      return pump(t, std::move(r), policy);
    });
    // A reset, unlike a half-close, makes the relay's read of the local socket fail instead of
    // reporting end of stream.
    local.reset();
    auto code = seen.get_future();
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(code.get(), c.seen) << c.name;
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    auto ended = done.get();
    ASSERT_TRUE(ended.error) << c.name;
    // The flag is set this time, since the read that failed was on the local socket.
    EXPECT_TRUE(ended.local) << c.name << ": " << ended.error->message();
  }
}

// Waits for `done`; on a hang, drops the tunnel so the test fails instead of stalling.
template <class T>
bool finishes(std::future<T>& done, Tunnel& tunnel) {
  // This allows more time than the waits of 5 and 10 seconds elsewhere. Dropping the tunnel on a
  // timeout matters because the future of std::async blocks in its destructor until the task
  // returns, so a stuck task would stall the whole run.
  if (done.wait_for(20s) == std::future_status::ready) return true;
  tunnel.closeNow();
  return false;
}

// A far end (plain or TLS) that sends `ending` and then keeps the connection
// open, reading, until the client closes it.
struct Holder {
  explicit Holder(std::string ending, SSL_CTX* tls = nullptr)
      : scheme(tls != nullptr ? "wss" : "ws"),
        server(
            [this, ending](Stream& s) {
              if (!test::acceptWebSocket(s)) return;
              s.write(ending);
              // readSome() comes back empty once the client has closed, so released becomes ready
              // only through the client's own action.
              while (!s.readSome().empty()) {
              }
              released.set_value();
            },
            tls) {}
  std::string url() const { return fmt::format("{}://{}/", scheme, server.hostPort()); }
  std::string scheme;
  std::promise<void> released;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the promise
  // exists before the handler can run and is still there while the server is torn down.
  Server server;
};

TEST(PumpTest, PeerEndingReachesTheLocalSideWhileThePeerHoldsTheConnection) {
  struct Case {
    std::string name, ending, localEnding;
  };
  // The payloads are close codes in two bytes: 0x03E8 is 1000 and 0x03F3 is 1011, the latter
  // followed by a reason. The third case clears the final flag on a ping, which the WebSocket
  // protocol forbids for control frames, so the client has to fail the connection by itself.
  Case cases[] = {
      {"close 1000: half-close", test::serverFrame(8, "\x03\xe8"), "eof"},
      {"close 1011: reset", test::serverFrame(8, "\x03\xf3internal"), "reset"},
      {"fragmented ping: reset", test::serverFrame(9, "p", false), "reset"},
  };
  const RelayTimings timings{.drain = 1s};  // pings far apart: only the ending can end the relay
  for (const auto& c : cases) {
    Holder peer(test::serverFrame(2, "x") + c.ending);
    auto tunnel = dialWebSocket(MapEnv(), peer.url(), {});
    ASSERT_TRUE(tunnel) << c.name << ": " << tunnel.error().message();
    auto [relayed, local] = localPair();
    auto done =
        std::async(std::launch::async, [t = *tunnel, r = std::move(relayed), timings]() mutable {
          pump(t, std::move(r), timings);
        });
    std::string got;
    // Reading the local side has no time limit of its own, so it too runs as a task that can be
    // given up on. Dropping the tunnel ends the relay, and that in turn ends this read.
    auto ending =
        std::async(std::launch::async, [&local, &got] { return localEnding(local, &got); });
    ASSERT_TRUE(finishes(ending, **tunnel)) << c.name;
    EXPECT_EQ(ending.get(), c.localEnding) << c.name;
    EXPECT_EQ(got, "x") << c.name;
    local.close();
    EXPECT_TRUE(finishes(done, **tunnel)) << c.name;
  }
}

// Runs the same exchange over plain TCP and over TLS, whose shutdown is a further step in which a
// peer that holds on could keep the client waiting.
TEST(TunnelTest, ClosingHandshakeEndsThoughThePeerHoldsTheConnection) {
  // The peer closes first: read() reports the close, and the connection the
  // peer keeps open is closed from our side after a short wait.
  MapEnv env({{"SSL_CERT_FILE", test::testCA().caFile}});
  for (SSL_CTX* tls : {static_cast<SSL_CTX*>(nullptr), test::serverTls()}) {
    Holder closer(test::serverFrame(8, "\x03\xe8"), tls);
    auto tunnel = dialWebSocket(env, closer.url(), {});
    ASSERT_TRUE(tunnel) << closer.scheme << ": " << tunnel.error().message();
    // A read that waited for the peer to hang up would not return, so it is made on another thread
    // and bounded by finishes().
    auto msg = std::async(std::launch::async, [t = *tunnel] { return t->read(); });
    ASSERT_TRUE(finishes(msg, **tunnel)) << closer.scheme;
    auto got = msg.get();
    ASSERT_FALSE(got) << closer.scheme;
    EXPECT_EQ(got.error().closeCode(), 1000) << got.error().message();
    // Ready only when the peer has seen our side close, which shows that the connection was really
    // given up and not merely reported as closed.
    auto released = closer.released.get_future();
    EXPECT_EQ(released.wait_for(20s), std::future_status::ready) << closer.scheme;
  }

  // We close first: the peer answers and holds on; close() succeeds all the same.
  Server answerer([](Stream& s) {
    if (!test::acceptWebSocket(s)) return;
    // Answers the close but goes on reading instead of hanging up, so the loop ends only when the
    // client closes the connection.
    while (auto f = test::readClientFrame(s)) {
      if (f->first == 8) s.write(test::serverFrame(8, f->second));
    }
  });
  auto second = dialWebSocket(MapEnv(), fmt::format("ws://{}/", answerer.hostPort()), {});
  ASSERT_TRUE(second) << second.error().message();
  auto closed = (*second)->close(kCloseNormal);
  EXPECT_TRUE(closed) << closed.error().message();
}

TEST(TunnelTest, TimedTextWriteDropsAPeerThatStopsReading) {
  // The peer takes the upgrade and then reads nothing: writes succeed while
  // the socket buffers take them, then one runs past its limit, fails with a
  // deadline error and leaves the connection dropped.
  std::promise<void> release;
  // A shared future can be copied into the handler, and it holds the connection open, unread,
  // until the test releases it.
  auto held = release.get_future().share();
  Server sleeper([held](Stream& s) {
    if (test::acceptWebSocket(s)) held.wait();
  });
  auto tunnel = dialWebSocket(MapEnv(), fmt::format("ws://{}/", sleeper.hostPort()), {});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  CancelToken cancel;
  // Each write is one MiB, so the count of writes is also the number of MiB taken. The cap of 256
  // ends the loop if the peer turns out to be reading after all.
  const std::string big(1 << 20, 'x');
  Result<> r;
  int written = 0;
  while (written < 256 && (r = (*tunnel)->writeText(big, 200ms, &cancel))) ++written;
  ASSERT_FALSE(r) << "the peer took " << written << " MiB without reading";
  // At least one write has to succeed first, which shows that the deadline came from full buffers
  // and not from a tunnel that was broken from the start.
  EXPECT_GT(written, 0);
  EXPECT_TRUE(r.error().is(ErrorKind::deadline)) << r.error().message();
  EXPECT_EQ(r.error().message(), "websocket: write took longer than 200ms");
  // The next write fails for another reason. Its own limit has not run out; it finds the
  // connection already gone, so the kind is closedConn and not deadline.
  auto after = (*tunnel)->writeText("y", 200ms, &cancel);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::closedConn)) << after.error().message();
  release.set_value();
}

TEST(PumpTest, MessagesOfAnyShapeArriveAsOneByteStream) {
  // Over plain TCP and over TLS. Upwards, what the local side writes reaches
  // the peer whole, in masked frames. Downwards, large messages, fragmented
  // messages, a burst of tiny messages (more than a read of the socket holds,
  // so reads served from memory follow each other), a frame that arrives in
  // dribs and an empty message: the local side gets exactly the concatenated
  // payloads.
  std::string big(100000, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a lost or swapped piece
  // shows up in the comparison. Byte 7, for example, is 7 * 13 + 1 = 92.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + i / 7);
  std::string tiny, tinyFrames;
  for (int i = 0; i < 30000; ++i) {
    tiny += char('a' + i % 26);
    // Frames just the letter that was appended. With two head bytes each, the 30000 messages make
    // 90000 bytes on the wire for 30000 bytes of payload.
    tinyFrames += test::serverFrame(2, tiny.substr(tiny.size() - 1));
  }
  // There are no separators, since message borders must not show in the byte stream. The empty
  // message adds nothing and is therefore absent here.
  std::string expected = big + tiny + "first-second-third" + "dribbled" + "tail";
  std::string upward(300000, '\0');
  for (size_t i = 0; i < upward.size(); ++i) upward[i] = char(i * 7 + i / 251);
  MapEnv env({{"SSL_CERT_FILE", test::testCA().caFile}});
  for (SSL_CTX* tls : {static_cast<SSL_CTX*>(nullptr), test::serverTls()}) {
    const char* scheme = tls != nullptr ? "wss" : "ws";
    std::promise<std::string> arrived;
    Server server(
        [&](Stream& s) {
          if (!test::acceptWebSocket(s)) return;
          std::string up;
          // The server takes in everything sent upwards before it sends anything itself. A frame
          // other than binary (opcode 2) ends the loop early and leaves up too short, which the
          // comparison at the end reports.
          while (up.size() < upward.size()) {
            auto f = test::readClientFrame(s);
            if (!f || f->first != 2) break;
            up += f->second;
          }
          arrived.set_value(up);
          s.write(test::serverFrame(2, big));
          s.write(tinyFrames);
          // One message in three frames: the first carries the opcode with the final flag off, the
          // middle one continues it with opcode 0, and the last continues it with the flag on.
          s.write(test::serverFrame(2, "first-", false) + test::serverFrame(0, "second-", false) +
                  test::serverFrame(0, "third"));
          std::string dribbled = test::serverFrame(2, "dribbled");
          // Ten bytes, two of head and eight of payload, each in its own write with a pause
          // between, so even the frame head can arrive split.
          for (char c : dribbled) {
            s.write(std::string(1, c));
            std::this_thread::sleep_for(2ms);
          }
          // The empty message comes before the last data, so a relay that took zero bytes for the
          // end of the stream would lose the tail.
          s.write(test::serverFrame(2, "") + test::serverFrame(2, "tail"));
          s.write(test::serverFrame(8, std::string("\x03\xe8", 2)));
          while (auto f = test::readClientFrame(s)) {
            if (f->first == 8) return;  // the answer to our close: the connection ends
          }
        },
        tls);
    auto tunnel = dialWebSocket(env, fmt::format("{}://127.0.0.1:{}/", scheme, server.port()), {});
    ASSERT_TRUE(tunnel) << scheme << ": " << tunnel.error().message();
    auto [relayed, local] = localPair();
    // This server answers no ping, and relaying the tiny messages one write
    // each takes a while: no ping falls due meanwhile.
    auto done = std::async(std::launch::async, [t = *tunnel, r = std::move(relayed)]() mutable {
      pump(t, std::move(r), {.pingInterval = 60s, .pingTimeout = 60s, .drain = 1s});
    });
    // Writing it all before reading anything cannot deadlock here, because the server stays quiet
    // until it has received the whole of upward.
    ASSERT_TRUE(local.writeAll(upward)) << scheme;
    std::string got;
    EXPECT_EQ(localEnding(local, &got), "eof") << scheme;
    // Comparing inside EXPECT_TRUE avoids printing well over 100000 bytes of binary data on a
    // mismatch; the sizes are shown instead.
    EXPECT_TRUE(got == expected) << scheme << ": got " << got.size() << " of " << expected.size()
                                 << " bytes";
    auto up = arrived.get_future();
    ASSERT_EQ(up.wait_for(10s), std::future_status::ready) << scheme;
    EXPECT_TRUE(up.get() == upward) << scheme;
    local.close();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << scheme;
  }
}

TEST(PumpTest, RelaysBothWaysThroughTheForwarderAndEndsOnLocalClose) {
  Server echoTarget(echo);
  Forwarder fwd(echoTarget.hostPort());
  auto tunnel = dialWebSocket(MapEnv(), fwd.url(), {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  auto [relayed, local] = localPair();
  auto done = std::async(std::launch::async, [t = *tunnel, r = std::move(relayed)]() mutable {
    pump(t, std::move(r), kQuick);
  });
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + i / 251);
  // The echo comes back while data is still going out. Writing and reading on one thread could
  // fill the buffers in both directions and stall, so the writer has its own.
  std::thread writer([&local, &sent] { ASSERT_TRUE(local.writeAll(sent)); });
  std::string got;
  char buf[65536];
  // The echo does not end by itself, so the byte count decides when to stop; an error or an early
  // end of stream leaves got short for the comparison.
  while (got.size() < sent.size()) {
    auto n = local.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes";
  // Ending our side closes the tunnel normally; the far side ends, we read end of stream.
  local.shutdownWrite();
  EXPECT_EQ(localEnding(local), "eof");
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// The bridge reads in[0] and writes out[1]; the test holds the other two ends and plays the
// process on either side of standard input and output.
TEST(StdioBridgeTest, CopiesBothWaysAndReturnsWhenInputEnds) {
  Server echoTarget(echo);
  Forwarder fwd(echoTarget.hostPort());
  auto tunnel = dialWebSocket(MapEnv(), fwd.url(), {});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto done = std::async(std::launch::async, [t = *tunnel, r = in[0], w = out[1]] {
    return stdioBridge(t, kQuick, r, w);
  });
  std::string sent(300000, 'z');
  // 300000 bytes are more than a pipe holds by default on Linux, so this write blocks until the
  // bridge and the echo have moved data along. It needs a thread beside the reading loop.
  std::thread writer([&] { (void)::write(in[1], sent.data(), sent.size()); });
  std::string got;
  char buf[65536];
  while (got.size() < sent.size()) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  ::close(in[1]);
  // Closing in[1] took away the pipe's only write end, so the bridge's next read reports end of
  // input. That is the signal it has to return on.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto ended = done.get();  // the end of input, answered by a clean close
  EXPECT_FALSE(ended) << ended->message();
  // These wait until the bridge has returned, since it was still using in[0] and out[1]. in[1] is
  // already closed and must not be closed twice.
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// Two ways a dial must fail: the first server offers nothing newer than TLS 1.1, and the second
// accepts the connection and reads the request but sends no answer, so only the opening limit of
// 500ms can end that attempt.
TEST(DialTest, RefusesOldTlsAndGivesUpOnSilentServers) {
  Server tls11([](Stream& s) { s.readSome(); }, test::serverTls(TLS1_1_VERSION));
  Server mute([](Stream& s) {
    while (!s.readSome().empty()) {
    }
  });
  MapEnv env({{"SSL_CERT_FILE", test::testCA().caFile}});
  auto old = dialWebSocket(env, fmt::format("wss://127.0.0.1:{}/", tls11.port()), {});
  ASSERT_FALSE(old);
  // Matching one word ties the failure to the protocol version, so a certificate problem would not
  // pass for it.
  EXPECT_NE(old.error().message().find("protocol"), std::string::npos) << old.error().message();

  auto silent =
      dialWebSocket(env, fmt::format("ws://{}/", mute.hostPort()), {}, DialLimits{.open = 500ms});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(ErrorKind::deadline)) << silent.error().message();
}

TEST(DialTest, SendsOnlyStandardHeadersPlusTheCallers) {
  std::promise<test::Request> seen;
  Server server([&](Stream& s) {
    if (auto req = test::acceptWebSocket(s)) seen.set_value(*req);
    s.readSome();
  });
  auto tunnel = dialWebSocket(MapEnv(), fmt::format("ws://{}/t?q=1", server.hostPort()),
                              {{"Authorization", "Bearer tok"}, {"VX-Proof", "p"}});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // The handler stores the request only after the upgrade succeeded, so get() may still have to
  // wait for it although the dial has returned.
  auto req = seen.get_future().get();
  EXPECT_EQ(req.target, "/t?q=1");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("vx-proof"), "p");
  EXPECT_EQ(req.header("sec-websocket-version"), "13");
  // Absence is checked by count: the client must offer no extensions and no subprotocol that the
  // caller did not ask for.
  EXPECT_EQ(req.headers.count("sec-websocket-extensions"), 0u);
  EXPECT_EQ(req.headers.count("sec-websocket-protocol"), 0u);
}

// The proxy's list of targets is shared by both cases, so each compares its growth: one new entry
// when proxied, none when NO_PROXY names the forwarder's host. The message echoed back shows that
// the tunnel works by either route.
TEST(DialTest, GoesThroughTheProxyUnlessExempt) {
  Server echoTarget(echo);
  Forwarder fwd(echoTarget.hostPort());
  test::ConnectProxy proxy;
  struct Case {
    std::string name, noProxy;
    size_t viaProxy;
  };
  Case cases[] = {{"proxied", "", 1}, {"exempt", "localhost,127.0.0.1", 0}};
  for (const auto& c : cases) {
    size_t before = proxy.targets().size();
    MapEnv env({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", c.noProxy}});
    auto tunnel = dialWebSocket(env, fwd.url(), {});
    ASSERT_TRUE(tunnel) << c.name << ": " << tunnel.error().message();
    ASSERT_TRUE((*tunnel)->writeBinary("ping")) << c.name;
    auto msg = (*tunnel)->read();
    ASSERT_TRUE(msg) << c.name << ": " << msg.error().message();
    EXPECT_EQ(msg->data, "ping") << c.name;
    EXPECT_FALSE(msg->text);
    EXPECT_EQ(proxy.targets().size() - before, c.viaProxy) << c.name;
    EXPECT_TRUE((*tunnel)->close(kCloseNormal)) << c.name;
  }
}

TEST(ForwarderTest, RefusesWhatIsNotASameOriginUpgrade) {
  Server target(echo);
  Forwarder fwd(target.hostPort());
  auto client = makeHttpClient(MapEnv());
  std::string url = "http://" + fwd.server->address() + "/";
  auto plain = client->send({.url = url});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 426);
  // A complete upgrade request in which only the origin is foreign, so the 403 can be put down to
  // the origin and not to a missing header.
  auto foreign = client->send({.url = url,
                               .headers = {{"Connection", "Upgrade"},
                                           {"Upgrade", "websocket"},
                                           {"Sec-WebSocket-Version", "13"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                           {"Origin", "http://elsewhere.example"}}});
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_EQ(foreign->status, 403);
  // Both requests have to be turned away before the forwarder dials, so the target sees no
  // connection at all.
  EXPECT_EQ(target.accepted(), 0);
}

TEST(ForwarderTest, ClosesWith1011WhenTheTargetIsDown) {
  uint16_t deadPort = [] { return std::move(*listenTCP("127.0.0.1:0"))->port(); }();
  Forwarder fwd(fmt::format("127.0.0.1:{}", deadPort));
  // The dial itself succeeds, because the forwarder accepts the upgrade and reports the dead
  // target afterwards through a close frame. The failure therefore shows in the first read.
  auto tunnel = dialWebSocket(MapEnv(), fwd.url(), {});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  auto msg = (*tunnel)->read();
  ASSERT_FALSE(msg);
  // Searches for the close by its kind, as it may be wrapped in other errors, and yields null if
  // there is none.
  const Error* closed = msg.error().find(ErrorKind::wsClose);
  ASSERT_NE(closed, nullptr) << msg.error().message();
  EXPECT_EQ(closed->closeCode(), 1011);
  EXPECT_EQ(closed->closeReason(), "dial target");
}

}  // namespace
}  // namespace vx::net
