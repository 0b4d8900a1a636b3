// Checks of the Windows platform layer, run by scripts/test-windows-wine.sh
// (cross-compiled with mingw-w64, run under Wine). A plain program rather than
// a GoogleTest one: the cross toolchain has no GoogleTest.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "platform/platform.h"
#include "platform/wide.h"

using namespace vx;
using namespace vx::platform;

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::printf("FAIL: %s %s\n", what, detail.c_str());
  ++failures;
}

#define CHECK(cond) check((cond), #cond)

// As a child: writes the arguments after the output path, as the C runtime's
// rules split the command line, one per line in brackets.
int child(const std::string& outPath) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string out;
  for (int i = 3; i < argc; ++i) out += "[" + narrow(argv[i]) + "]\n";
  return writeFile(outPath, out, 0600) ? 42 : 1;
}

void identity() {
  std::string s = "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80";
  CHECK(narrow(widen(s)) == s);
  CHECK(narrow(widen("bad\xff")) == "bad\xef\xbf\xbd");
  CHECK(!homeDir(ProcessEnv()).empty());
  CHECK(!hostName().empty());
  auto exe = executablePath();
  check(exe && exe->ends_with(".exe") && exe->find("\\\\?\\") == std::string::npos,
        "executablePath", exe ? *exe : exe.error().message());
  auto a = secureRandom(32), b = secureRandom(32);
  CHECK(a && b && a->size() == 32 && *a != *b);
}

void files(const std::string& dir) {
  // Both separators, and a non-ASCII name.
  std::string nested = dir + "/a\\b/d\xc3\xa9j\xc3\xa0";
  CHECK(makeDirs(nested, 0700).has_value());
  CHECK(fileExists(nested));
  CHECK(fileMode(nested).value_or(0) == 0777u);

  std::string f = nested + "/token";
  CHECK(writeFile(f, "secret", 0600).has_value());
  CHECK(writeFile(f, "s2", 0600).has_value());  // truncates
  CHECK(readFile(f).value_or("") == "s2");
  CHECK(fileMode(f).value_or(0) == 0666u);

  // The owner's write bit is the read-only attribute; replacing a read-only
  // file works (as rename does on POSIX) and keeps it read-only.
  std::string ro = nested + "/ro";
  CHECK(writeFile(ro, "r", 0400).has_value());
  CHECK(fileMode(ro).value_or(0) == 0444u);
  auto replaced = replaceFile(ro, "new", 0600);
  check(replaced.has_value(), "replaceFile read-only", replaced ? "" : replaced.error().message());
  CHECK(readFile(ro).value_or("") == "new");
  CHECK(fileMode(ro).value_or(0) == 0444u);
  CHECK(replaceFile(nested + "/fresh", "x", 0600).has_value());
  CHECK(fileMode(nested + "/fresh").value_or(0) == 0666u);

  auto missing = readFile(nested + "/nope");
  CHECK(!missing && missing.error().is(ErrorKind::notFound));
  CHECK(removeFile(ro).value_or(false));  // read-only files go too
  CHECK(removeFile(f).value_or(false));
  CHECK(removeFile(f).has_value() && !*removeFile(f));
  auto gone = removeTree(dir);
  check(gone.has_value(), "removeTree", gone ? "" : gone.error().message());
  CHECK(!fileExists(dir));
  CHECK(removeTree(dir).has_value());
}

void processes(const std::string& dir) {
  CHECK(lookPath("cmd").has_value());
  CHECK(lookPath("cmd.exe").has_value());
  CHECK(!lookPath("vx-no-such-program"));
  auto none = runProcess("vx-no-such-program", {});
  CHECK(!none && none.error().is(ErrorKind::notFound));

  // Arguments survive the command line exactly, per the C runtime's rules.
  std::vector<std::string> args = {
      "",        "plain",       "two words", "tab\there",
      "q\"uote", "back\\slash", "trail\\",   "trail space\\",
      "\\\"",    "a\\\\\"b",    "\"\"",      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "%PATH%",
  };
  auto exe = executablePath();
  if (!exe) return;
  CHECK(makeDirs(dir, 0700).has_value());
  std::string out = dir + "\\args.txt";
  std::vector<std::string> full = {"child", out};
  full.insert(full.end(), args.begin(), args.end());
  auto status = runProcess(*exe, full);
  check(status && *status == 42, "runProcess status",
        status ? std::to_string(*status) : status.error().message());
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  auto got = readFile(out);
  check(got && *got == want, "arguments", got ? "\n" + *got : got.error().message());
  CHECK(startDetached(*exe, {"child", dir + "\\detached.txt"}).has_value());
}

// A loopback connection is traced to its owner, this process's user. Wine
// fills in a socket's owning process only once the socket has sent data (Windows
// knows it from the start), so the client sends a byte before the question.
void peers() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return check(false, "WSAStartup");
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET server = INVALID_SOCKET;
  sockaddr_in addr{}, peer{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int len = sizeof addr, peerLen = sizeof peer;
  char byte = 0;
  bool ok = ::bind(listener, sa, sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, sa, &len) == 0 && ::connect(client, sa, sizeof addr) == 0 &&
            (server = ::accept(listener, nullptr, nullptr)) != INVALID_SOCKET &&
            ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
            ::send(client, "x", 1, 0) == 1 && ::recv(server, &byte, 1, 0) == 1;
  check(ok, "loopback connection", std::to_string(::WSAGetLastError()));
  if (ok) {
    const std::vector<uint8_t> loopback = {127, 0, 0, 1};
    TcpEndpoint self{loopback, ntohs(addr.sin_port)}, client{loopback, ntohs(peer.sin_port)};
    auto same = peerIsSameUser(client, self);
    check(same && *same, "peerIsSameUser", same ? "false" : same.error().message());
    // The client's port on another loopback address names no socket.
    auto none = peerIsSameUser({{127, 0, 0, 2}, client.port}, self);
    check(!none, "peerIsSameUser from another address");
  }
  for (SOCKET s : {server, client, listener}) {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  ::WSACleanup();
}

void browser() {
  ProgramCall call = browserCommand("https://example.com/a?b=c&d");
  CHECK(call.program == "rundll32");
  CHECK((call.args ==
         std::vector<std::string>{"url.dll,FileProtocolHandler", "https://example.com/a?b=c&d"}));
  CHECK(!openBrowser("file:///C:/Windows/system32/calc.exe"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "child") return child(argv[2]);
  std::string tmp =
      homeDir(ProcessEnv()) + "\\vx-platform-check-" + hexEncode(secureRandom(4).value_or("x"));
  identity();
  files(tmp + "-files");
  processes(tmp + "-proc");
  peers();
  browser();
  ::Sleep(500);  // let the detached child finish before its directory goes
  removeTree(tmp + "-proc");
  std::printf("%s\n", failures == 0 ? "platform check: ok" : "platform check: FAILED");
  return failures == 0 ? 0 : 1;
}
