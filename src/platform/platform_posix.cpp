// POSIX implementation of the platform layer (Linux, macOS).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/text.h"
#include "platform/platform.h"

extern char** environ;

namespace vx::platform {

char pathSeparator() {
  return '/';
}

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(sysError("getcwd", errno));
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  std::string out = cwd;
  if (rest.empty() || rest == ".") return out;
  if (!out.ends_with('/')) out += '/';
  out += rest;
  return out;
}

std::string homeDir(const Env& env) {
  if (std::string h = env.get("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void reserveHeap(std::size_t bytes) {
#if defined(__linux__) && defined(__GLIBC__)
  // The C library's heap hands out memory as it grows and the kernel maps each
  // 4 KiB page at its first touch, one fault each: thousands for a large
  // kubeconfig, most of such a command's time on a virtual machine. Here one
  // block grows the heap at once; the range it covers is marked for huge pages
  // and stays with the allocator once freed (no trimming), so later
  // allocations take it over 2 MiB at a time.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // The largest request the allocator still serves from the heap.
  constexpr std::size_t kMaxHeapRequest = std::size_t{32} << 20;
  bytes = std::min(bytes, kMaxHeapRequest - kHuge);
  if (bytes < 2 * kHuge) return;
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes + kHuge)) == 0) return;
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  auto first = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  std::free(block);
#else
  (void)bytes;
#endif
}

Result<std::string> executablePath() {
#ifdef __linux__
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(sysError("readlink /proc/self/exe", errno));
  return std::string(buf, size_t(n));
#else
  return failf("executable path: not supported on this system");
#endif
}

Result<std::string> secureRandom(size_t count) {
  std::string out(count, '\0');
  size_t got = 0;
  while (got < count) {
    ssize_t n = getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("getrandom", errno));
    }
    got += size_t(n);
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

Result<> makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(fmt::format("mkdir {}: not a directory", path)));
  }
  if (std::string parent = parentDir(path); parent != path) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir " + path, errno));
  }
  return {};
}

namespace {
Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

std::string dirOf(const std::string& path) {
  std::string dir = parentDir(path);
  return dir.empty() ? "." : dir;
}
}  // namespace

Result<> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open " + path, errno));
  auto r = writeAll(fd, data, path);
  if (::close(fd) != 0 && r) return fail(sysError("close " + path, errno));
  return r;
}

Result<> replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  // Follow a symbolic link so the link stays and its target gets the new content.
  // A link whose target does not exist yet is followed by hand, link by link.
  std::string target = path;
  struct stat lst;
  for (int hops = 0; ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode); ++hops) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) != nullptr) {
      target = resolved;
      break;
    }
    if (errno != ENOENT || hops == 40) return fail(sysError("resolve " + path, errno));
    ssize_t n = ::readlink(target.c_str(), resolved, sizeof resolved - 1);
    if (n < 0) return fail(sysError("resolve " + path, errno));
    std::string link(resolved, size_t(n));
    target = link.starts_with('/') ? link : dirOf(target) + "/" + link;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  auto rnd = secureRandom(6);
  std::string suffix = rnd ? hexEncode(*rnd) : std::to_string(::getpid());
  std::string base = target.substr(target.find_last_of('/') + 1);
  std::string tmp = dirOf(target) + "/.vx-" + base + "." + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("create " + tmp, errno));
  auto r = writeAll(fd, data, tmp);
  if (r && ::fchmod(fd, mode) != 0) r = fail(sysError("chmod " + tmp, errno));
  if (r && ::fsync(fd) != 0) r = fail(sysError("sync " + tmp, errno));
  if (::close(fd) != 0 && r) r = fail(sysError("close " + tmp, errno));
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0) r = fail(sysError("rename " + tmp, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<bool> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(sysError("remove " + path, errno));
}

Result<> removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("remove " + path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return fail(sysError("open " + path, errno));
    Result<> r;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto sub = removeTree(path + "/" + std::string(name)); !sub && r) r = sub;
    }
    ::closedir(d);
    if (!r) return r;
    if (::rmdir(path.c_str()) != 0) return fail(sysError("remove " + path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(sysError("remove " + path, errno));
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<unsigned> fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  return unsigned(st.st_mode & 0777);
}

Result<> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError("rename " + from, errno));
  return {};
}

Result<> setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode_t(mode)) != 0) return fail(sysError("chmod " + path, errno));
  return {};
}

Result<std::string> makeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += std::string(prefix) + "XXXXXX";
  // mkdtemp makes the directory 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(sysError("mkdtemp " + pattern, errno));
  return pattern;
}

Result<std::string> makeTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    auto rnd = secureRandom(6);
    if (!rnd) return fail(rnd.error());
    std::string path =
        (dir.empty() ? std::string(".") : dir) + "/" + std::string(prefix) + hexEncode(*rnd);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt == 10) return fail(sysError("create " + path, errno));
  }
}

bool isTerminal(Stream s) {
  return ::isatty(int(s)) == 1;
}

std::optional<TermSize> terminalSize(Stream s) {
  winsize ws{};
  if (::ioctl(int(s), TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0)
    return TermSize{ws.ws_col, ws.ws_row};
  if (s != Stream::in) return std::nullopt;
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int r = ::ioctl(fd, TIOCGWINSZ, &ws);
  ::close(fd);
  if (r != 0 || ws.ws_col == 0) return std::nullopt;
  return TermSize{ws.ws_col, ws.ws_row};
}

namespace {
// Waits until `fd` is ready for `events`. A terminal's file description is
// shared with the shell and every program started from it, and some leave it
// non-blocking (O_NONBLOCK): then a read or write that would wait fails with
// EAGAIN instead, which is not an error of the stream. Clearing the flag would
// change it for all of them, so the wait happens here.
Result<> awaitReady(int fd, short events, const char* op) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return {};
    if (errno != EINTR) return fail(sysError(op, errno));
  }
}
}  // namespace

Result<size_t> readStream(Stream s, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(int(s), buf, n);
    if (got >= 0) return size_t(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("read", errno));
    if (auto r = awaitReady(int(s), POLLIN, "read"); !r) return fail(r.error());
  }
}

Result<> writeStream(Stream s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(int(s), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("write", errno));
      if (auto r = awaitReady(int(s), POLLOUT, "write"); !r) return r;
      continue;
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::function<void()>> makeRaw(Stream s) {
  int fd = int(s);
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return fail(sysError("tcgetattr", errno));
  termios raw = old;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(sysError("tcsetattr", errno));
  return std::function<void()>([fd, old] { ::tcsetattr(fd, TCSANOW, &old); });
}

std::optional<uint32_t> getConsoleMode(Stream) {
  return std::nullopt;
}
bool setConsoleMode(Stream, uint32_t) {
  return false;
}
void binaryStandardStreams() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

namespace {
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    bool detached) {
  auto path = lookPath(program);
  if (!path) {
    return fail(
        Error(fmt::format("program {} not found on PATH", quote(program)), ErrorKind::notFound));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the standard descriptors reach the program, as on Windows: a socket
  // of ours (a listener, a connection to the service) inherited by a client we
  // start would stay open, and its port taken, for as long as that client runs.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // An ignored signal stays ignored across exec: the program gets SIGPIPE's
  // default back, as it would have from a shell (ignoreBrokenPipe is ours alone).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (detached) {
    // A browser opener must not hold our terminal or outlive us as a child we wait for.
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("fork/exec " + *path, rc));
  return pid;
}
}  // namespace

namespace {
Result<int> waitFor(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(sysError("wait", errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
}  // namespace

Result<int> runProcess(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, false);
  if (!pid) return fail(pid.error());
  // The child gets the terminal's interrupts itself; we only wait for it.
  struct sigaction ignore {
  }, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  auto status = waitFor(*pid);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  return status;
}

Result<> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) {
    return fail(
        Error(fmt::format("program {} not found on PATH", quote(program)), ErrorKind::notFound));
  }
  // A short-lived shell starts the program in the background and ends at
  // once; we reap the shell, and the program, now nobody's child, is reaped
  // by the system. The program and its arguments travel as the shell's
  // positional parameters, never as shell text.
  std::vector<std::string> shellArgs = {"-c", "\"$0\" \"$@\" &", *path};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  auto pid = spawn("/bin/sh", shellArgs, true);
  if (!pid) return fail(pid.error());
  auto status = waitFor(*pid);
  if (!status) return fail(status.error());
  if (*status != 0) return failf("start {}: exit status {}", program, *status);
  return {};
}

Process::Process(Process&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
Process& Process::operator=(Process&& other) noexcept {
  handle_ = std::exchange(other.handle_, kNone);
  return *this;
}
Process::~Process() = default;

Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, false);
  if (!pid) return fail(pid.error());
  return Process(std::intptr_t(*pid));
}

Result<int> Process::wait() {
  if (handle_ == kNone) return failf("wait: no program");
  auto status = waitFor(pid_t(handle_));
  handle_ = kNone;
  return status;
}

void Process::terminate() {
  if (handle_ != kNone) ::kill(pid_t(handle_), SIGTERM);
}

ProgramCall browserCommand(const std::string& url) {
#ifdef __APPLE__
  return {"open", {url}};
#else
  return {"xdg-open", {url}};
#endif
}

std::optional<ProgramCall> systemRdpClient(const std::string& rdpFile) {
#ifdef __APPLE__
  return ProgramCall{"open", {rdpFile}};
#else
  (void)rdpFile;
  return std::nullopt;
#endif
}

}  // namespace vx::platform
