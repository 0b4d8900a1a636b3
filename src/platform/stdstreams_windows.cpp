// Writing the standard streams on Windows. Pipes and files get vx's bytes
// unchanged; a console gets them through WriteConsoleW, converted from UTF-8,
// because a console shows what WriteFile hands it in its own code page (437
// or the system's ANSI page by default), which garbles every non-ASCII
// character. Changing the console's code page instead would outlive vx when
// it is ended from outside, and would change it for the programs vx starts.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

// What one console stream still owes: the start of a character whose other
// bytes come with a later write.
struct ConsoleOut {
  std::mutex mu;
  std::string partial;
};

ConsoleOut& consoleOut(Stream s) {
  static ConsoleOut outs[3];
  return outs[int(s)];
}

Result<> writeConsole(HANDLE h, Stream s, std::string_view data) {
  ConsoleOut& out = consoleOut(s);
  std::lock_guard lock(out.mu);
  out.partial.append(data);
  size_t whole = wholeUtf8Prefix(out.partial);
  std::wstring wide = widen(std::string_view(out.partial).substr(0, whole));
  out.partial.erase(0, whole);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Consoles take a limited amount per call; a surrogate pair stays together.
    size_t chunk = std::min<size_t>(rest.size(), 8192);
    if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), DWORD(chunk), &written, nullptr))
      return fail(lastError("write console"));
    if (written == 0) return failf("write console: nothing written");
    rest.remove_prefix(written);
  }
  return {};
}

// std::cout and std::cerr on a console: their bytes leave through writeStream.
class ConsoleStreamBuf : public std::streambuf {
 public:
  explicit ConsoleStreamBuf(Stream s) : stream_(s) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    std::string_view pending(pbase(), size_t(pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
    return pending.empty() || writeStream(stream_, pending).has_value();
  }

  Stream stream_;
  char buf_[8192];
};

}  // namespace

Result<> writeStream(Stream s, std::string_view data) {
  HANDLE h = stdHandle(s);
  if (isConsole(h)) return writeConsole(h, s, data);
  while (!data.empty()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr))
      return fail(lastError("write standard stream"));
    data.remove_prefix(written);
  }
  return {};
}

void binaryStandardStreams() {
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  // Never freed: the streams are flushed at exit, after static objects are gone.
  if (isConsole(stdHandle(Stream::out))) std::cout.rdbuf(new ConsoleStreamBuf(Stream::out));
  if (isConsole(stdHandle(Stream::err))) std::cerr.rdbuf(new ConsoleStreamBuf(Stream::err));
}

}  // namespace vx::platform
