#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"

namespace vx::platform {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/vx-platform-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(Files, WriteModesAndAtomicReplace) {
  std::string dir = tempDir();
  std::string nested = dir + "/a/b";
  ASSERT_TRUE(makeDirs(nested, 0700));
  EXPECT_EQ(*fileMode(dir + "/a"), 0700u);

  std::string f = nested + "/token";
  ASSERT_TRUE(writeFile(f, "secret", 0600));
  EXPECT_EQ(*fileMode(f), 0600u);
  EXPECT_EQ(*readFile(f), "secret");

  // replaceFile keeps the existing mode and writes through a symbolic link.
  std::string target = dir + "/real";
  ASSERT_TRUE(writeFile(target, "old", 0640));
  std::filesystem::create_symlink(target, dir + "/link");
  ASSERT_TRUE(replaceFile(dir + "/link", "new", 0600));
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(*fileMode(target), 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link"));

  // A private save makes the directories it needs for the user alone and
  // keeps the bits of a file that exists.
  ASSERT_TRUE(savePrivateFile(dir + "/c/d/key", "k"));
  EXPECT_EQ(*fileMode(dir + "/c"), 0700u);
  EXPECT_EQ(*fileMode(dir + "/c/d/key"), 0600u);
  ASSERT_TRUE(savePrivateFile(target, "saved"));
  EXPECT_EQ(*readFile(target), "saved");
  EXPECT_EQ(*fileMode(target), 0640u);

  EXPECT_EQ(*removeFile(f), true);
  EXPECT_EQ(*removeFile(f), false);
  EXPECT_TRUE(removeTree(dir));
  EXPECT_FALSE(fileExists(dir));
}

// On Windows a mode for the owner alone becomes an access list for the user
// alone; a mode that shares anything leaves the folder's list in place.
TEST(Files, OwnerOnlyModesBecomeAnAccessListForTheUser) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  struct Case {
    unsigned mode;
    bool directory;
    std::optional<std::string> sddl;
  } cases[] = {
      {0700, true, "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"},
      {0600, false, "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)"},
      {0400, false, "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)"},
      {0755, true, std::nullopt},
      {0644, false, std::nullopt},
      {0604, false, std::nullopt},
      {0640, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ownerOnlyAccess(c.mode, sid, c.directory), c.sddl) << std::oct << c.mode;
  }
  EXPECT_EQ(ownerOnlyAccess(0600, "", false), std::nullopt);
}

TEST(Files, TemporaryPlacesRenameAndModes) {
  auto dir = makeTempDir("vx-test-");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*fileMode(*dir), 0700u);
  auto a = makeTempFile(*dir, ".vx-a-"), b = makeTempFile(*dir, ".vx-a-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*fileMode(*a), 0600u);
  ASSERT_TRUE(writeFile(*a, "new", 0600));
  ASSERT_TRUE(writeFile(*b, "old", 0600));
  ASSERT_TRUE(renameFile(*a, *b));
  EXPECT_EQ(*readFile(*b), "new");
  EXPECT_FALSE(fileExists(*a));
  ASSERT_TRUE(setFileMode(*b, 0640));
  EXPECT_EQ(*fileMode(*b), 0640u);
  EXPECT_FALSE(makeTempFile(*dir + "/missing", "x"));
  EXPECT_TRUE(removeTree(*dir));
}

TEST(Processes, RunsAndReportsStatus) {
  EXPECT_EQ(*runProcess("sh", {"-c", "exit 7"}), 7);
  auto missing = runProcess("vx-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound));

  auto later = Process::start("sh", {"-c", "exit 3"});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later->wait(), 3);
  EXPECT_FALSE(later->running());
  auto sleeper = Process::start("sleep", {"30"});
  ASSERT_TRUE(sleeper);
  sleeper->terminate();
  EXPECT_EQ(*sleeper->wait(), 128 + SIGTERM);
}

// A started program gets the standard descriptors only: a socket of ours left
// open in it would keep its port taken after we close it.
TEST(Processes, OnlyStandardDescriptorsAreInherited) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec, as sockets are made
  ASSERT_GE(fd, 3);
  std::string check = "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 9; exit 0";
  EXPECT_EQ(*runProcess("sh", {"-c", check}), 0);
  auto started = Process::start("sh", {"-c", check});
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->wait(), 0);
  EXPECT_EQ(*runProcess("sh", {"-c", "test -e /proc/self/fd/2"}), 0);
  ::close(fd);
}

// vx ignores SIGPIPE for itself; a program it starts must not inherit that
// (a pipeline inside it would otherwise never end on a closed reader).
TEST(Processes, StartedProgramsGetTheDefaultBrokenPipeBack) {
  ignoreBrokenPipe();
  // SigIgn is a hexadecimal mask with SIGPIPE (13) at bit 12.
  std::string check =
      "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); "
      "test $(( 0x$m & 0x1000 )) -eq 0";
  EXPECT_EQ(*runProcess("sh", {"-c", check}), 0);
  auto started = Process::start("sh", {"-c", check});
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->wait(), 0);
  ::signal(SIGPIPE, SIG_DFL);
}

// Starting a detached program once made every later wait fail with "No child
// processes": the whole process had its children reaped by the system.
TEST(Processes, DetachedStartLeavesLaterStatusesIntact) {
  ASSERT_TRUE(startDetached("true", {}));
  EXPECT_EQ(*runProcess("sh", {"-c", "exit 7"}), 7);
  struct sigaction now {};
  ::sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // The arguments reach the program as they are, never as shell text.
  std::string dir = tempDir();
  std::string literal = dir + "/a $(echo b) c";
  ASSERT_TRUE(startDetached("touch", {literal}));
  for (int i = 0; i < 500 && !fileExists(literal); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fileExists(literal));
  EXPECT_FALSE(fileExists(dir + "/a b c"));
  EXPECT_TRUE(removeTree(dir));
}

TEST(Interrupts, BecomeCallbacksWhileWatched) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  std::atomic<int> calls{0};
  {
    InterruptWatch watch([&] { ++calls; });
    EXPECT_FALSE(watch.fired());
    ::raise(SIGINT);
    ::raise(SIGTERM);
    for (int i = 0; i < 500 && calls < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(watch.fired());
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// An IPv4 or IPv6 socket address from its text form.
sockaddr_storage socketAddress(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  }
  return ss;
}

TcpEndpoint endpointOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    return {{b, b + 4}, ntohs(in.sin_port)};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  const auto* b = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
  return {{b, b + 16}, ntohs(in6.sin6_port)};
}

socklen_t sizeOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

TEST(LocalConnections, TheClientSocketIsFoundByBothRealEnds) {
  struct Case {
    const char *listenOn, *bindTo, *connectTo;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.2", "127.0.0.1"},  // all of 127/8 is loopback
      {"127.0.0.1", "::", "::ffff:127.0.0.1"},  // listed in tcp6 as IPv4-mapped
      {"::1", "::1", "::1"},
  };
  for (const auto& c : cases) {
    sockaddr_storage listenAddr = socketAddress(c.listenOn, 0);
    sockaddr_storage bindAddr = socketAddress(c.bindTo, 0);
    int srv = ::socket(listenAddr.ss_family, SOCK_STREAM, 0);
    int cli = ::socket(bindAddr.ss_family, SOCK_STREAM, 0);
    int conn = -1;
    socklen_t len = sizeof listenAddr;
    if (::bind(srv, reinterpret_cast<sockaddr*>(&listenAddr), sizeOf(listenAddr)) != 0) {
      std::cerr << "skipped " << c.listenOn << ": no such address here\n";
    } else {
      ASSERT_EQ(::listen(srv, 1), 0);
      ::getsockname(srv, reinterpret_cast<sockaddr*>(&listenAddr), &len);
      sockaddr_storage target = socketAddress(c.connectTo, endpointOf(listenAddr).port);
      ASSERT_EQ(::bind(cli, reinterpret_cast<sockaddr*>(&bindAddr), sizeOf(bindAddr)), 0)
          << c.bindTo;
      ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&target), sizeOf(target)), 0)
          << c.connectTo;
      sockaddr_storage self{}, peer{};
      len = sizeof peer;
      conn = ::accept(srv, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(conn, 0);
      len = sizeof self;
      ::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len);

      auto same = peerIsSameUser(endpointOf(peer), endpointOf(self));
      ASSERT_TRUE(same) << c.bindTo << ": " << same.error().message();
      EXPECT_TRUE(*same) << c.bindTo;
      // The same ports on another address name no socket.
      TcpEndpoint elsewhere = endpointOf(peer);
      elsewhere.addr.back() ^= 0x40;
      EXPECT_FALSE(peerIsSameUser(elsewhere, endpointOf(self))) << c.bindTo;
    }
    for (int fd : {conn, cli, srv}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// A standard stream left non-blocking by another program: a write that would
// wait waits for room instead of failing with "Resource temporarily unavailable".
TEST(Terminals, WritesWaitOnANonBlockingStream) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  int saved = ::dup(1);
  ASSERT_GE(::dup2(p[1], 1), 0);
  std::string data(1 << 20, 'x');  // far more than the pipe holds
  size_t got = 0;
  std::thread reader([&] {
    char buf[65536];
    while (got < data.size()) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) return;
      got += size_t(n);
    }
  });
  auto written = writeStream(Stream::out, data);
  ::dup2(saved, 1);
  ::close(p[1]);
  reader.join();
  for (int fd : {saved, p[0]}) ::close(fd);
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(got, data.size());
}

// A console shows each write's characters on their own (Windows): a character
// cut off at the end of a write waits for the rest, and nothing else does.
TEST(Terminals, ConsoleWritesEndOnWholeCharacters) {
  struct Case {
    std::string_view bytes;
    size_t whole;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3", 3},
      {"caf\xc3\xa9", 5},
      {"\xe2\x86", 0},
      {"x\xe2\x86\x92", 4},
      {"\xf0\x9f\x98", 0},
      {"\xf0\x9f\x98\x80", 4},
      // Malformed bytes are passed on (the console shows U+FFFD for them).
      {"a\x80", 2},
      {"\xff", 1},
      {"\xc3\xa9\xa9", 3},
      {"\x80\x80\x80\x80", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeUtf8Prefix(c.bytes), c.whole) << testing::PrintToString(std::string(c.bytes));
  }

  // A text cut into two writes at every byte: the pieces handed to the
  // console are whole characters and add up to the text.
  std::string text = "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80!";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string held, shown;
    for (std::string_view piece :
         {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
      held += piece;
      size_t n = wholeUtf8Prefix(held);
      std::string_view handed = std::string_view(held).substr(0, n);
      for (size_t i = 0; i < handed.size();) EXPECT_NE(decodeUTF8(handed, i), U'\uFFFD') << cut;
      shown += handed;
      held.erase(0, n);
    }
    EXPECT_EQ(shown, text) << cut;
    EXPECT_EQ(held, "") << cut;
  }
}

TEST(Identity, RandomAndPaths) {
  auto a = secureRandom(16), b = secureRandom(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(executablePath().has_value());
  EXPECT_EQ(joinPath({"", ".config", "vx"}), ".config/vx");
}

// The reserved heap is marked for huge pages (where the system grants them on
// request), and the heap serves small and large blocks after it as before.
TEST(Memory, ReservedHeapAsksForHugePagesAndStillServes) {
  constexpr std::size_t kReserve = std::size_t{24} << 20;
  platform::reserveHeap(kReserve);
  // Past the first 2 MiB, which may precede the first huge page's boundary.
  auto* probe = static_cast<char*>(std::malloc(std::size_t{8} << 20));
  ASSERT_NE(probe, nullptr);
  probe[std::size_t{4} << 20] = 1;
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  if (modes.find("[never]") == std::string::npos && !modes.empty()) {
    // The block just taken lies in a mapping the kernel may back with huge pages.
    std::ifstream maps("/proc/self/smaps");
    auto at = reinterpret_cast<std::uintptr_t>(probe) + (std::size_t{4} << 20);
    bool inside = false, eligible = false, reported = false;
    for (std::string line; std::getline(maps, line);) {
      if (std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') != std::string::npos) {
        std::uintptr_t lo = std::stoull(line, nullptr, 16);
        std::uintptr_t hi = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        inside = lo <= at && at < hi;
      } else if (line.starts_with("THPeligible:")) {
        reported = true;
        if (inside) eligible = line.find('1') != std::string::npos;
      }
    }
    // (Kernels before 5.0 do not say.)
    if (reported) {
      EXPECT_TRUE(eligible) << modes;
    }
  }
  std::free(probe);
  std::vector<std::string> small(100000, std::string(100, 'x'));
  std::vector<char> large(2 * kReserve, 'y');
  EXPECT_EQ(small.back().back(), 'x');
  EXPECT_EQ(large[large.size() - 1], 'y');
}

TEST(Identity, ParentDirectory) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/home/ann/.ssh/config", "/home/ann/.ssh"},
      {"/vx", "/"},
      {"/", "/"},
      {"vx", ""},
      {"", ""},
      {"a/b/", "a/b"},
      {"dir\\file", ""},  // a backslash is part of a name here
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace vx::platform
