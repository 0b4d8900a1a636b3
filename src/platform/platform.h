// The operating-system facilities vx needs, one header for every platform.
// platform_posix.cpp and platform_windows.cpp implement it; nothing else in the
// program includes system headers for these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {
class Env;
}

namespace vx::platform {

// --- identity and places ---
// The user's home directory, or "" when unknown: HOME in `env` (USERPROFILE on
// Windows), else the user's own record (the profile directory of this
// process's user on Windows). Commands pass their context's environment, so
// that tests choose the home.
std::string homeDir(const Env& env);
// The computer's host name, or "" when it cannot be read.
std::string hostName();
// The running executable's path with symbolic links resolved.
Result<std::string> executablePath();

// --- memory ---
// Readies the heap for about `bytes` of allocations that follow, most of them
// kept until the process ends (a command building trees of a large file). On
// Linux that much of the heap is taken at once and kept, asking the kernel for
// huge pages there, so that first touches fault in 2 MiB instead of 4 KiB each;
// small amounts and other systems leave the heap as it is.
void reserveHeap(std::size_t bytes);
// The arguments after the program's name, in UTF-8. `argv` serves on POSIX;
// Windows hands the C runtime its ANSI code page, which cannot hold every
// character, so there they are read from the UTF-16 command line instead.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Joins path elements with the platform's separator.
std::string joinPath(std::initializer_list<std::string_view> parts);
char pathSeparator();
// What comes before the path's last separator ("/", and on Windows "\\" too):
// the root itself for a name at the root, "" for a bare name.
std::string parentDir(std::string_view path);
// The path made absolute against the working directory (unchanged when it
// already is); nothing else about it is resolved.
Result<std::string> absolutePath(const std::string& path);

// --- randomness ---
// Bytes from the system's secure random source.
Result<std::string> secureRandom(size_t count);

// --- files ---
Result<std::string> readFile(const std::string& path);
// Creates the directory and its missing parents with `mode`; existing ones keep theirs.
// On Windows, a mode for the owner alone (nothing for group or others) gives
// what is created an access list for the user alone, and so to makeDirs,
// writeFile and a replaceFile that creates its file; any other mode leaves
// them the access list their folder passes on.
Result<> makeDirs(const std::string& path, unsigned mode);
// Creates or truncates the file with `mode` (existing files keep theirs) and writes it whole.
Result<> writeFile(const std::string& path, std::string_view data, unsigned mode);
// Writes to a temporary file beside `path` and renames it over `path`, so readers
// see the old or the new content, never a mix. Keeps the permission bits of an
// existing file (else uses `mode`) and follows a symbolic link to its target.
Result<> replaceFile(const std::string& path, std::string_view data, unsigned mode);
// Writes a file for the user alone: the missing directories above it are made
// (0700), then the file is replaced whole as replaceFile does (a new one gets
// 0600, an existing one keeps its bits, a symbolic link stays a link), so a
// crash never leaves half a token or key.
Result<> savePrivateFile(const std::string& path, std::string_view data);
// True when the file was removed, false when it did not exist.
Result<bool> removeFile(const std::string& path);
// Removes a directory tree; a missing one is no error.
Result<> removeTree(const std::string& path);
bool fileExists(const std::string& path);
// Permission bits of a file (0777 mask), or an error.
Result<unsigned> fileMode(const std::string& path);
// Renames `from` to `to`, replacing `to` when it exists.
Result<> renameFile(const std::string& from, const std::string& to);
// Names of the files in `dir` that start with `prefix` and end with `suffix`,
// in no particular order; none when `dir` is missing.
Result<std::vector<std::string>> findFiles(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix);
// Whether the file of a running program can be removed: POSIX removes the
// name and the program runs on; Windows refuses until the program has ended
// (the file can only be renamed meanwhile).
bool canRemoveRunningProgram();
// Sets a file's permission bits; on Windows only the owner's write bit counts
// (read-only or not).
Result<> setFileMode(const std::string& path, unsigned mode);
// A new directory only the user can enter, under the system's temporary
// directory, named `prefix` and random characters. The caller removes it.
Result<std::string> makeTempDir(std::string_view prefix);
// A new empty file (0600) in `dir` named `prefix` and random characters,
// created exclusively so that nothing else can have it open.
Result<std::string> makeTempFile(const std::string& dir, std::string_view prefix);

// A file open for writing, for data that arrives in pieces (a download).
// Dropping it closes the file; close() reports what a delayed write error
// would otherwise hide.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  ~FileWriter();
  // Opens an existing file (from makeTempFile, say) and cuts it to nothing.
  static Result<FileWriter> open(const std::string& path);
  Result<> write(std::string_view data);
  // Returns once what was written is on the disk.
  Result<> sync();
  Result<> close();

 private:
  static constexpr std::intptr_t kNone = -1;
  FileWriter(std::intptr_t handle, std::string path);
  std::intptr_t handle_ = kNone;  // a descriptor, or a file HANDLE on Windows
  std::string path_;
};
// Hands a file's content to `sink` in pieces of up to 64 KiB, so that a large
// file is never held whole; an error from the sink ends the read with it.
Result<> readFilePieces(const std::string& path,
                        const std::function<Result<>(std::string_view)>& sink);

// The access list (in Windows' SDDL notation) of a file or directory created
// with `mode`: one admitting the user `sid` alone, protected from its
// folder's, and on a directory passed on to what is created inside it; none
// when `mode` gives group or others anything. Pure, so that it is tested on
// every system.
std::optional<std::string> ownerOnlyAccess(unsigned mode, std::string_view sid, bool directory);

// --- terminals and consoles ---
enum class Stream { in = 0, out = 1, err = 2 };
bool isTerminal(Stream s);
struct TermSize {
  int cols = 0;
  int rows = 0;
};
// The size of the terminal on `s`; for standard input the controlling
// terminal is asked when standard input itself cannot say (on Windows: the
// console's visible window).
std::optional<TermSize> terminalSize(Stream s);
// Puts the terminal on `s` into raw mode; the returned operation restores it.
Result<std::function<void()>> makeRaw(Stream s);
// Windows console output modes; on other systems get fails and set does nothing.
std::optional<uint32_t> getConsoleMode(Stream s);
bool setConsoleMode(Stream s, uint32_t mode);
// Unbuffered reads and writes of the standard streams, bypassing iostreams:
// readStream gives up to `n` bytes as they come, 0 at end of input. A Windows
// console is read and written in UTF-16 (its code page is left alone) and the
// bytes handed in and out are UTF-8; pipes and files carry bytes unchanged.
Result<size_t> readStream(Stream s, char* buf, size_t n);
Result<> writeStream(Stream s, std::string_view data);
// Standard streams pass bytes unchanged (the Windows C runtime otherwise turns
// "\n" into "\r\n" on output and back on input); nothing to do elsewhere. On
// Windows, std::cout and std::cerr on a console then write through
// writeStream, so that UTF-8 shows as such whatever the console's code page.
void binaryStandardStreams();
// How much of `bytes` ends on a whole UTF-8 character. A character cut off at
// the end (a lead byte followed by fewer continuation bytes than it announces)
// is held back until the rest arrives, as a console shows each write's
// characters on their own; malformed bytes count as whole.
size_t wholeUtf8Prefix(std::string_view bytes);
// A write to a pipe whose reader has gone fails with an error (EPIPE) instead
// of ending the process, so that every command can restore and remove what it
// changed (POSIX: SIGPIPE ignored; nothing to do on Windows). Programs started
// later get the default disposition back.
void ignoreBrokenPipe();

// --- processes ---
// Finds a program on the search path.
std::optional<std::string> lookPath(const std::string& name);
// Runs a program found on the search path with inherited standard streams and
// waits for it; returns its exit status (128 + signal number when killed).
Result<int> runProcess(const std::string& program, const std::vector<std::string>& args);
// Starts a program found on the search path and does not wait for it. Nothing
// about this process changes (signal dispositions included), so later
// runProcess calls still see their children's statuses.
Result<> startDetached(const std::string& program, const std::vector<std::string>& args);

// A program started with inherited standard streams, to be waited for later.
// Dropping an unwaited Process leaves the program running.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();
  // Starts a program found on the search path.
  static Result<Process> start(const std::string& program, const std::vector<std::string>& args);
  // Waits for the program to end; its exit status (128 + signal number when killed).
  Result<int> wait();
  // Asks the program to end (SIGTERM; TerminateProcess on Windows).
  void terminate();
  bool running() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit Process(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;  // a process id, or a process HANDLE on Windows
};

// --- interrupts ---
// While it lives, Ctrl-C and requests to end (SIGINT, SIGTERM, SIGHUP; console
// control events on Windows) no longer end the process: each one calls
// `onInterrupt` on a thread of the watch's own, so that the command can cancel
// what it is doing and end in its own words. One watch at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // Whether an interrupt arrived.
  bool fired() const;
  // The signal of the latest interrupt (SIGINT, SIGTERM, SIGHUP; on Windows
  // 2 for Ctrl-C and Ctrl-Break, 1 for the console closing, logoff and
  // shutdown), 0 before any.
  int signal() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// --- local connections ---
// One end of a TCP connection: an IPv4 address (4 bytes) or an IPv6 one (16),
// in network order, and the port.
struct TcpEndpoint {
  std::vector<uint8_t> addr;
  uint16_t port = 0;
};
// Whether the program at the other end of an accepted TCP connection runs as
// the same user as this process. `peer` is the connection's remote end (the
// client's socket), `self` its local end; the client's socket is the one whose
// own local end is `peer` and remote end `self`, addresses and ports alike. An
// error when no such socket is found or its owner cannot be told.
Result<bool> peerIsSameUser(const TcpEndpoint& peer, const TcpEndpoint& self);

// The owning process of the socket whose local end is `peer` and remote end
// `self`, read from a TCP table in the layout Windows fills for
// TCP_TABLE_OWNER_PID_ALL (`family` 2: IPv4 rows, 23: IPv6 rows). IPv4-mapped
// IPv6 addresses count as their IPv4 address on both sides. None when no
// whole row matches. Pure, so it is tested on every system.
std::optional<uint32_t> ownerInTcpTable(std::span<const uint8_t> table, int family,
                                        const TcpEndpoint& peer, const TcpEndpoint& self);
// The owning user id of the socket whose local end is `peer` and remote end
// `self`, read from the text of Linux's /proc/net/tcp or /proc/net/tcp6 (each
// 32-bit word of an address printed in this machine's byte order). Sockets in
// TIME_WAIT are skipped: they belong to no process and are listed as root's.
// IPv4-mapped addresses count as their IPv4 address. None when no row matches.
std::optional<uint32_t> ownerInProcTcpTable(std::string_view table, const TcpEndpoint& peer,
                                            const TcpEndpoint& self);

// --- the browser ---
// Whether `url` parses as an absolute http or https URL (scheme in any case)
// with a non-empty host. Nothing else is handed to a browser opener: the
// Windows one runs local programs and files as readily as it opens pages.
bool isWebLink(std::string_view url);
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};
// The program that hands `url` to the desktop's default browser, and its
// arguments (rundll32 url.dll,FileProtocolHandler, open, xdg-open).
ProgramCall browserCommand(const std::string& url);
// Starts the default browser on an http or https link and does not wait for
// it; any other link is refused with an error and nothing is started.
Result<> openBrowser(std::string_view url);

// --- remote desktops ---
// The system's own way to open an .rdp file, where it has one: mstsc.exe on
// Windows; on macOS `open`, which hands the file to the app registered for
// .rdp files and returns at once. None elsewhere.
std::optional<ProgramCall> systemRdpClient(const std::string& rdpFile);

}  // namespace vx::platform
