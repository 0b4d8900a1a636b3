// Windows implementation of the platform layer: wide-character Win32 calls for
// places, files, randomness and the console API (programs are in
// process_windows.cpp).
#include "base/win32.h"

#include <bcrypt.h>
#include <shellapi.h>
#include <userenv.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

// --- conversions and errors ---

Error winError(std::string_view what, uint32_t code) {
  wchar_t buf[512];
  // FORMAT_MESSAGE_IGNORE_INSERTS is required because some system messages hold placeholders such
  // as %1 and no arguments are passed here. On failure n is 0, so the text is empty and the
  // numeric fallback below takes over.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                             DWORD(std::size(buf)), nullptr);
  std::string text = narrow(std::wstring_view(buf, n));
  // System messages end in ".\r\n"; ours carry no final period.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("Windows error {}", code);
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  // The kind lets callers tell an absent file from other failures without parsing the text. Both
  // codes count: one is for a missing last component, the other for a missing directory on the way
  // to it.
  return Error(fmt::format("{}: {}", what, text), missing ? ErrorKind::notFound : ErrorKind::plain);
}

// Reads the thread's last error, so call it before any other Win32 call that could overwrite the
// code. Where cleanup comes first, save the code and use winError, as removeTree does.
Error lastError(std::string_view what) {
  return winError(what, ::GetLastError());
}

bool isSep(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Unset and empty variables both give "". The sizing call counts the terminator and the second
// call does not: for the value "abc", n is 4 and got is 3. If the variable grows between the
// calls, got is no longer below n and the result is "" rather than a cut value.
std::string envVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  DWORD got = ::GetEnvironmentVariableW(name, buf.data(), n);
  if (got == 0 || got >= n) return "";
  buf.resize(got);
  return narrow(buf);
}

// Gives INVALID_FILE_ATTRIBUTES on failure, with the reason left in GetLastError. For a symbolic
// link the attributes are those of the link, not of its target, which replaceFile and removeTreeW
// rely on.
DWORD attributes(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str());
}

namespace {

// The path with links and junctions resolved, without the \\?\ prefix that
// GetFinalPathNameByHandleW adds (kept for paths too long to work without it).
std::optional<std::wstring> finalPath(const std::wstring& path) {
  // Access 0 is enough to query the name and does not need read rights to the content.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened.
  Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, flags);
  if (n == 0) return std::nullopt;
  std::wstring out(n, L'\0');
  DWORD got = ::GetFinalPathNameByHandleW(h.get(), out.data(), n, flags);
  if (got == 0 || got >= n) return std::nullopt;
  out.resize(got);
  // The 4 allows for the prefix, which is still counted in the size here. The UNC form must be
  // tested first because it also starts with the shorter prefix: \\?\UNC\srv\share becomes
  // \\srv\share, and \\?\C:\x becomes C:\x.
  if (out.size() < MAX_PATH + 4) {
    if (out.starts_with(L"\\\\?\\UNC\\")) {
      out = L"\\\\" + out.substr(8);
    } else if (out.starts_with(L"\\\\?\\")) {
      out = out.substr(4);
    }
  }
  return out;
}

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Writes all of `data` from the handle's current position. WriteFile takes a 32-bit count, so each
// call is capped at 1 GiB, and the view advances by what was really written, so a short write is
// continued. Empty data makes no call and succeeds.
Result<> writeAll(HANDLE h, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr))
      return fail(lastError("write " + what));
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

// The handles belong to the process: callers borrow them and must not close them or wrap them in
// Handle.
HANDLE stdHandle(Stream s) {
  switch (s) {
    case Stream::in:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case Stream::out:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::err:
      return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

// --- identity and places ---

char pathSeparator() {
  return '\\';
}

// Works on the text alone, so the path need not exist and links stay unresolved: C:\a\..\b gives
// C:\b. As in envVar, the first count includes the terminator and the second does not.
Result<std::string> absolutePath(const std::string& path) {
  std::wstring w = widen(path);
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(lastError("resolve " + path));
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return fail(lastError("resolve " + path));
  out.resize(n);
  return narrow(out);
}

std::string homeDir(const Env& env) {
  if (std::string h = env.get("USERPROFILE"); !h.empty()) return h;
  // The profile of the user this process runs as, from its access token.
  DWORD n = 0;
  ::GetUserProfileDirectoryW(::GetCurrentProcessToken(), nullptr, &n);  // fails, giving the size
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!::GetUserProfileDirectoryW(::GetCurrentProcessToken(), buf.data(), &n)) return "";
  // The buffer was sized with room for the terminator; cutting at the first null keeps it out of
  // the returned string.
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return narrow(buf);
}

std::string hostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);  // fails, giving the size
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return "";
  // On success n has been rewritten to the length without the terminator, so it can be used as it
  // is.
  buf.resize(n);
  return narrow(buf);
}

void reserveHeap(std::size_t /*bytes*/) {}

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return fail(lastError("GetModuleFileName"));
    // A truncated result returns the full buffer size, so only n below the size proves that the
    // name fitted. The buffer doubles from 260 up to 33280 characters, the first size past the
    // 32768 limit, and then the loop gives up.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return failf("GetModuleFileName: path too long");
    path.resize(path.size() * 2);  // truncated: try a larger buffer
  }
  // If the program was started through a link, this gives the real file. When that can't be
  // resolved, the name as loaded is still a usable answer.
  if (auto resolved = finalPath(path)) return narrow(*resolved);
  return narrow(path);
}

std::vector<std::string> commandLineArguments(int, char**) {
  // Split by CommandLineToArgvW, whose rules the quoting of runProcess follows.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  // Starts at 1 to leave out the program name. The strings lie in the one block that
  // CommandLineToArgvW allocated, so they are converted before the single LocalFree.
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

// --- randomness ---

Result<std::string> secureRandom(size_t count) {
  std::string out(count, '\0');
  for (size_t done = 0; done < count;) {
    // BCryptGenRandom takes a 32-bit length, hence the 1 GiB pieces. A failure in any piece
    // discards the whole result, so callers never get a partly filled string; a count of 0 gives
    // an empty one.
    ULONG chunk = ULONG(std::min<size_t>(count - done, 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return failf("BCryptGenRandom: status {:#010x}", uint32_t(st));
    done += chunk;
  }
  return out;
}

// --- files ---
// Windows has no permission bits. A mode for the owner alone becomes an
// access list for the user alone on what is created (CreationSecurity); any
// other leaves it its folder's. The owner's write bit is kept as the
// read-only attribute.

Result<std::string> readFile(const std::string& path) {
  // Sharing read, write and delete lets the open succeed while another process is writing the
  // file, and does not stop others from renaming or deleting it meanwhile.
  Handle f(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(lastError("open " + path));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return fail(lastError("read " + path));
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// Creates missing parents first by recursion: for a\b\c with only a present, it makes a\b and then
// a\b\c. Existing directories are left as they are; each one created gets the access list for
// `mode`.
Result<> makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::wstring w = widen(path);
  if (DWORD attr = attributes(w); attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return failf("mkdir {}: not a directory", path);
  }
  // At a root the parent equals the path itself, and this test is what ends the recursion there.
  if (std::string parent = parentDir(path); parent != path) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  auto security = CreationSecurity::forMode(mode, /*directory=*/true);
  if (!security) return fail(security.error());
  // The name may have appeared since the check above, for example when another process makes the
  // same tree, so ERROR_ALREADY_EXISTS counts as success.
  if (!::CreateDirectoryW(w.c_str(), security->get()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(lastError("mkdir " + path));
  }
  return {};
}

Result<> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  std::wstring w = widen(path);
  auto security = CreationSecurity::forMode(mode, /*directory=*/false);
  if (!security) return fail(security.error());
  // OPEN_ALWAYS and truncation rather than CREATE_ALWAYS: the latter refuses
  // an existing hidden file. The access list counts only when the file is new.
  Handle f(::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security->get(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  // With OPEN_ALWAYS a successful open also sets the last error: ERROR_ALREADY_EXISTS for an
  // existing file, 0 for a new one. It must be read before another call overwrites it.
  bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (!f) return fail(lastError("open " + path));
  // The file pointer is still at 0, so this drops all old content. A later failure leaves the file
  // empty or partly written; replaceFile avoids that by writing to a temporary file.
  if (!::SetEndOfFile(f.get())) return fail(lastError("truncate " + path));
  auto r = writeAll(f.get(), data, path);
  if (!f.close() && r) r = fail(lastError("close " + path));
  // Only a file created here takes its read-only state from `mode`: 0400 sets the attribute, 0600
  // does not. An existing file keeps what it had.
  if (r && created && (mode & 0200) == 0 &&
      !::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_READONLY)) {
    r = fail(lastError("chmod " + path));
  }
  return r;
}

// Writes a temporary file beside the target, flushes it and moves it over the target, so the old
// content stays in place until the new is complete. On failure the temporary is removed.
Result<> replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::wstring target = widen(path);
  DWORD attr = attributes(target);
  // Follow a symbolic link so the link stays and its target gets the new content.
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto resolved = finalPath(target);
    if (!resolved) return fail(lastError("resolve " + path));
    target = *resolved;
    attr = attributes(target);
  }
  bool exists = attr != INVALID_FILE_ATTRIBUTES;
  // For an existing file its own attribute wins and `mode` is ignored; `mode` decides only for a
  // new one.
  bool readOnly = exists ? (attr & FILE_ATTRIBUTE_READONLY) != 0 : (mode & 0200) == 0;

  size_t sep = target.find_last_of(L"/\\");
  std::wstring dir = sep == std::wstring::npos ? std::wstring() : target.substr(0, sep + 1);
  std::wstring base = sep == std::wstring::npos ? target : target.substr(sep + 1);
  auto rnd = secureRandom(6);
  // The process id is enough as a fallback, since CREATE_NEW below refuses a name already in use.
  std::string suffix = rnd ? hexEncode(*rnd) : std::to_string(::GetCurrentProcessId());
  std::wstring tmp = dir + L".vx-" + base + L"." + widen(suffix);
  std::string tmpName = narrow(tmp);

  // A new file gets the access list of `mode`; one that exists keeps what
  // its folder gives it, as before.
  auto security = CreationSecurity::forMode(mode, /*directory=*/false);
  if (!security) return fail(security.error());
  Handle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, exists ? nullptr : security->get(),
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Returns before the cleanup at the end: nothing was created, and a file that already bears this
  // name is not ours to delete.
  if (!f) return fail(lastError("create " + tmpName));
  auto r = writeAll(f.get(), data, tmpName);
  // Flushed before the move, so that the target's name does not come to stand for data that has
  // not reached the disk.
  if (r && !::FlushFileBuffers(f.get())) r = fail(lastError("sync " + tmpName));
  // Must be closed before the move: the handle shares nothing, so MoveFileExW could not open the
  // file while it is held.
  if (!f.close() && r) r = fail(lastError("close " + tmpName));
  if (r && readOnly && !::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_READONLY)) {
    r = fail(lastError("chmod " + tmpName));
  }
  if (r) {
    // MoveFileExW refuses to replace a read-only file; the new file brings the
    // attribute back.
    bool cleared = exists && (attr & FILE_ATTRIBUTE_READONLY) &&
                   ::SetFileAttributesW(target.c_str(), attr & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (!::MoveFileExW(tmp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // The error is taken before the attribute is restored, since that call may change the last
      // error.
      r = fail(lastError("rename " + tmpName));
      if (cleared) ::SetFileAttributesW(target.c_str(), attr);
    }
  }
  // The temporary may already be read-only, which DeleteFileW refuses, so its attributes are reset
  // first. Both results are ignored so that `r` keeps the original error.
  if (!r) {
    ::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(tmp.c_str());
  }
  return r;
}

namespace {
// DeleteFileW refuses read-only files, which unlink(2) removes: clear the
// attribute and try once more.
DWORD deleteFile(const std::wstring& w) {
  if (::DeleteFileW(w.c_str())) return ERROR_SUCCESS;
  // Saved before attributes() runs, because that call can overwrite it. If the retry fails too,
  // the read-only attribute is put back and the second error is returned.
  DWORD err = ::GetLastError();
  DWORD attr = attributes(w);
  if (err == ERROR_ACCESS_DENIED && attr != INVALID_FILE_ATTRIBUTES &&
      (attr & FILE_ATTRIBUTE_READONLY) && !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetFileAttributesW(w.c_str(), attr & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (::DeleteFileW(w.c_str())) return ERROR_SUCCESS;
    err = ::GetLastError();
    ::SetFileAttributesW(w.c_str(), attr);
  }
  return err;
}

// Works on wide paths throughout so that names that are not valid UTF-16
// still go away. Links and junctions to directories are removed, not followed.
DWORD removeTreeW(const std::wstring& path) {
  DWORD attr = attributes(path);
  if (attr == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return deleteFile(path);
  DWORD firstErr = ERROR_SUCCESS;
  // A reparse point skips the listing and goes straight to RemoveDirectoryW, which removes the
  // link and leaves its target's content alone.
  if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::wstring prefix = path;
    if (!prefix.empty() && !isSep(prefix.back())) prefix += L'\\';
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileW((prefix + L"*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError();
    do {
      std::wstring_view name = fd.cFileName;
      // Without this the recursion would enter the directory itself and its parent. `continue`
      // still evaluates the loop condition, so the search moves on.
      if (name == L"." || name == L"..") continue;
      DWORD err = removeTreeW(prefix + fd.cFileName);
      // One failure does not stop the rest from being removed; the first error is reported. An
      // entry that vanished in the meantime is no error.
      if (err != ERROR_SUCCESS && !isMissing(err) && firstErr == ERROR_SUCCESS) firstErr = err;
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
    // Something is still inside, so RemoveDirectoryW would fail as well and hide the real cause
    // behind "not empty".
    if (firstErr != ERROR_SUCCESS) return firstErr;
  }
  if (attr & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attr & ~DWORD(FILE_ATTRIBUTE_READONLY));
  }
  if (!::RemoveDirectoryW(path.c_str())) return ::GetLastError();
  return ERROR_SUCCESS;
}
}  // namespace

// True means that the file was removed, false that there was none; an error is for a file that is
// there but could not be deleted.
Result<bool> removeFile(const std::string& path) {
  DWORD err = deleteFile(widen(path));
  if (err == ERROR_SUCCESS) return true;
  if (isMissing(err)) return false;
  return fail(winError("remove " + path, err));
}

Result<> removeTree(const std::string& path) {
  DWORD err = removeTreeW(widen(path));
  if (err == ERROR_SUCCESS || isMissing(err)) return {};
  return fail(winError("remove " + path, err));
}

// A link counts as existing even when its target is gone. Any failure to read the attributes, not
// just absence, gives false.
bool fileExists(const std::string& path) {
  return attributes(widen(path)) != INVALID_FILE_ATTRIBUTES;
}

// The bits are made up from the attributes, not read from the access list. Directories give 0777
// whatever their read-only attribute says, as it does not stop writes inside them.
Result<unsigned> fileMode(const std::string& path) {
  DWORD attr = attributes(widen(path));
  if (attr == INVALID_FILE_ATTRIBUTES) return fail(lastError("stat " + path));
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return 0777u;
  return (attr & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
}

// Replaces an existing target file. MOVEFILE_WRITE_THROUGH makes the call return only once the
// move has been carried out on disk.
Result<> renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError("rename " + from));
  }
  return {};
}

Result<> setFileMode(const std::string& path, unsigned mode) {
  std::wstring w = widen(path);
  DWORD attr = attributes(w);
  if (attr == INVALID_FILE_ATTRIBUTES) return fail(lastError("chmod " + path));
  // Only the owner's write bit matters: 0600 clears the read-only attribute and 0400 sets it. The
  // other attributes are carried over, and nothing is written when the result is unchanged.
  DWORD want =
      (mode & 0200) ? (attr & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (attr | FILE_ATTRIBUTE_READONLY);
  if (want != attr && !::SetFileAttributesW(w.c_str(), want))
    return fail(lastError("chmod " + path));
  return {};
}

Result<std::string> makeTempDir(std::string_view prefix) {
  // The profile's temporary directory is already the user's alone.
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(DWORD(std::size(buf)), buf);
  // When the buffer is too small, n is the size needed instead of the length, so a value above
  // MAX_PATH means that `buf` is not usable.
  if (n == 0 || n > MAX_PATH) return fail(lastError("temporary directory"));
  for (int attempt = 0;; ++attempt) {
    auto rnd = secureRandom(6);
    if (!rnd) return fail(rnd.error());
    // GetTempPathW ends its result with a backslash, so the prefix follows directly. Six random
    // bytes add 12 hex digits.
    std::wstring dir = std::wstring(buf, n) + widen(prefix) + widen(hexEncode(*rnd));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return narrow(dir);
    // Only a name collision is worth another try, and the eleventh attempt (number 10) is the
    // last. Any other error would come back with a new name too.
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 10) {
      return fail(lastError("mkdir " + narrow(dir)));
    }
  }
}

Result<std::string> makeTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    auto rnd = secureRandom(6);
    if (!rnd) return fail(rnd.error());
    std::string path =
        (dir.empty() ? std::string(".") : dir) + "\\" + std::string(prefix) + hexEncode(*rnd);
    Handle f(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // The handle closes on return and the empty file stays, holding the name. The caller owns it
    // and must delete it.
    if (f) return path;
    // CreateFileW with CREATE_NEW reports a taken name as ERROR_FILE_EXISTS, where
    // CreateDirectoryW above uses ERROR_ALREADY_EXISTS.
    if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 10)
      return fail(lastError("create " + path));
  }
}

// --- terminals and consoles ---

bool isTerminal(Stream s) {
  DWORD mode = 0;
  // The call succeeds only for a console handle, so a stream redirected to a file or pipe gives
  // false.
  return ::GetConsoleMode(stdHandle(s), &mode) != 0;
}

std::optional<TermSize> terminalSize(Stream s) {
  // The input handle has no screen buffer; its window is the one output shows.
  Stream order[] = {s, Stream::out, Stream::err};
  for (Stream candidate : order) {
    if (candidate == Stream::in) continue;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(stdHandle(candidate), &info)) {
      // The window's edges are inclusive: Left 0 and Right 119 make 120 columns. The window is
      // used and not the buffer size, which can include scrollback.
      int cols = info.srWindow.Right - info.srWindow.Left + 1;
      int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
      if (cols > 0 && rows > 0) return TermSize{cols, rows};
    }
  }
  return std::nullopt;
}

Result<std::function<void()>> makeRaw(Stream s) {
  HANDLE h = stdHandle(s);
  DWORD old = 0;
  if (!::GetConsoleMode(h, &old)) return fail(lastError("GetConsoleMode"));
  // Starting from the old mode keeps the bits that are not named below.
  DWORD raw = old;
  if (s == Stream::in) {
    // Keys arrive one by one, unechoed, Ctrl+C as a byte, and special keys as
    // the VT sequences a remote terminal expects.
    raw &= ~DWORD(ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT);
    raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
  } else {
    // Output from the remote side is written as is, escape sequences included.
    raw |=
        ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
  }
  if (!::SetConsoleMode(h, raw)) return fail(lastError("SetConsoleMode"));
  // The caller must run the returned function to restore the console; nothing does so
  // automatically. It captures the handle and old mode by value, so it can outlive this call.
  return std::function<void()>([h, old] { ::SetConsoleMode(h, old); });
}

Result<size_t> readStream(Stream s, char* buf, size_t n) {
  HANDLE h = stdHandle(s);
  DWORD mode = 0;
  // Handled before any read, so that a zero-length request neither blocks nor consumes input.
  if (n == 0) return size_t(0);
  if (::GetConsoleMode(h, &mode)) {
    // A console gives UTF-16; the bytes handed on are UTF-8. A character
    // whose surrogate pair is split across reads waits for its second half.
    static thread_local std::wstring pending;
    static thread_local std::string spill;  // UTF-8 that did not fit last time
    // Repeats when a read brought only the first half of a pair: returning 0 bytes then would look
    // like the end of input.
    while (spill.empty()) {
      wchar_t wide[1024];
      DWORD got = 0;
      if (!::ReadConsoleW(h, wide, DWORD(std::size(wide)), &got, nullptr))
        return fail(lastError("read console"));
      if (got == 0) return size_t(0);
      pending.append(wide, got);
      size_t take = pending.size();
      // Holds back a trailing high surrogate. For U+1F600 (D83D DE00) split after D83D, that unit
      // stays in `pending`, and the next read completes it into four UTF-8 bytes.
      if (take > 0 && pending[take - 1] >= 0xD800 && pending[take - 1] <= 0xDBFF) --take;
      spill += narrow(std::wstring_view(pending).substr(0, take));
      pending.erase(0, take);
    }
    // What does not fit stays for later calls: 10 bytes read with n = 4 come out as 4, 4 and 2. A
    // cut may fall inside a UTF-8 character, so callers must treat the result as a byte stream.
    size_t k = std::min(n, spill.size());
    std::memcpy(buf, spill.data(), k);
    spill.erase(0, k);
    return k;
  }
  DWORD got = 0;
  if (!::ReadFile(h, buf, DWORD(std::min<size_t>(n, 1 << 20)), &got, nullptr)) {
    DWORD code = ::GetLastError();
    // A pipe whose writer has closed reports an error on Windows; it is turned into 0, the same
    // end-of-input result as for a file.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t(0);
    return fail(winError("read", code));
  }
  return size_t(got);
}

void ignoreBrokenPipe() {}

// Gives nullopt when the stream is not a console. A mode obtained here can be handed to
// setConsoleMode later to restore it.
std::optional<uint32_t> getConsoleMode(Stream s) {
  DWORD mode = 0;
  if (!::GetConsoleMode(stdHandle(s), &mode)) return std::nullopt;
  return uint32_t(mode);
}

bool setConsoleMode(Stream s, uint32_t mode) {
  return ::SetConsoleMode(stdHandle(s), mode) != 0;
}

ProgramCall browserCommand(const std::string& url) {
  return {"rundll32", {"url.dll,FileProtocolHandler", url}};
}

std::optional<ProgramCall> systemRdpClient(const std::string& rdpFile) {
  return ProgramCall{"mstsc.exe", {rdpFile}};
}

}  // namespace vx::platform
