// Programs on Windows: the search path with PATHEXT, command lines quoted as
// the C runtime reads them back, CreateProcessW with only the standard handles
// inherited, and waiting for a started program.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

namespace {

std::wstring toLowerASCII(std::wstring s) {
  for (wchar_t& c : s) {
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  }
  return s;
}

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(L';', start);
    std::wstring item =
        s.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.push_back(item);
    if (end == std::wstring::npos) return out;
    start = end + 1;
  }
}

std::vector<std::wstring> pathExtensions() {
  std::vector<std::wstring> exts;
  for (std::wstring e : splitList(widen(envVar(L"PATHEXT")))) {
    if (e.front() != L'.') e.insert(e.begin(), L'.');
    exts.push_back(toLowerASCII(e));
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

bool isRegularFile(const std::wstring& p) {
  DWORD attr = attributes(p);
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(const std::wstring& p) {
  size_t dot = p.find_last_of(L'.');
  size_t sep = p.find_last_of(L":\\/");
  return dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep);
}

// `base` as is when it already names a file with an extension, else with each
// of PATHEXT's extensions in turn.
std::optional<std::wstring> findExecutable(const std::wstring& base,
                                           const std::vector<std::wstring>& exts) {
  if (hasExtension(base) && isRegularFile(base)) return base;
  for (const auto& e : exts) {
    if (isRegularFile(base + e)) return base + e;
  }
  return std::nullopt;
}

// One argument as the C runtime's parser reads it back: quoted when it holds
// white space or quotes (or is empty); inside quotes, backslashes are literal
// except before a quote or the closing quote, where they are doubled.
std::wstring quoteArg(std::wstring_view a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(a);
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < a.size() && a[i] == L'\\') ++i, ++backslashes;
    if (i == a.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += a[i];
  }
  out += L'"';
  return out;
}

// argv[0] is read without backslash escapes, up to the next white space or
// between quotes, so it is only ever wrapped in quotes.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring argv0 = widen(program);
  std::erase(argv0, L'"');
  std::wstring cmd = argv0.empty() || argv0.find_first_of(L" \t") != std::wstring::npos
                         ? L"\"" + argv0 + L"\""
                         : argv0;
  for (const auto& a : args) {
    cmd += L' ';
    cmd += quoteArg(widen(a));
  }
  return cmd;
}

// Handles a child should inherit: our three standard handles, duplicated as
// inheritable and listed explicitly so that no other inheritable handle of
// this process (a socket, a pipe) leaks into the child.
class InheritedStdio {
 public:
  InheritedStdio() {
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE h = ::GetStdHandle(ids[i]);
      HANDLE dup = nullptr;
      if (h != nullptr && h != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        std_[i] = dup;
        list_.push_back(dup);
      }
    }
    if (list_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size / sizeof(buffer_[0]) + 1);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_.data(),
                                     list_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(attrs);
      return;
    }
    attrs_ = attrs;
  }
  InheritedStdio(const InheritedStdio&) = delete;
  InheritedStdio& operator=(const InheritedStdio&) = delete;
  ~InheritedStdio() {
    if (attrs_ != nullptr) ::DeleteProcThreadAttributeList(attrs_);
    for (HANDLE h : list_) ::CloseHandle(h);
  }

  // Fills the start-up information; false when nothing can be inherited.
  bool apply(STARTUPINFOEXW& si) const {
    if (attrs_ == nullptr) return false;
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_[0];
    si.StartupInfo.hStdOutput = std_[1];
    si.StartupInfo.hStdError = std_[2];
    si.lpAttributeList = attrs_;
    return true;
  }

 private:
  HANDLE std_[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> list_;
  std::vector<std::max_align_t> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs_ = nullptr;
};

Result<HANDLE> spawn(const std::string& program, const std::vector<std::string>& args,
                     bool detached) {
  auto path = lookPath(program);
  if (!path) {
    return fail(
        Error(fmt::format("program {} not found on PATH", quote(program)), ErrorKind::notFound));
  }
  std::wstring app = widen(*path);
  // CreateProcessW hands batch files to cmd.exe, which reads the command line
  // by rules of its own (% and ^ among them) that no quoting here can satisfy.
  std::wstring ext = toLowerASCII(app.substr(std::min(app.size(), app.find_last_of(L'.'))));
  if (ext == L".bat" || ext == L".cmd") {
    return failf("exec: \"{}\": batch files are not started ({})", program, *path);
  }
  std::wstring cmd = commandLine(program, args);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  BOOL inherit = FALSE;
  InheritedStdio stdio;
  if (detached) {
    // A browser opener needs none of our handles and must not hold our console.
    flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  } else if (stdio.apply(si)) {
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return fail(lastError("fork/exec " + *path));
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// While a child runs in our console it gets Ctrl+C and Ctrl+Break itself and
// decides what they mean; we only wait for it. A handler routine (unlike the
// "ignore" flag of SetConsoleCtrlHandler(NULL, TRUE)) is not inherited.
BOOL WINAPI ignoreInterrupt(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::wstring> exts = pathExtensions();
  std::wstring w = widen(name);
  if (w.find_first_of(L":\\/") != std::wstring::npos) {
    if (auto found = findExecutable(w, exts)) return narrow(*found);
    return std::nullopt;
  }
  // The current directory is not searched: a program dropped there must not
  // run in place of ssh or mstsc.
  for (const std::wstring& dir : splitList(widen(envVar(L"PATH")))) {
    std::wstring base = dir;
    if (!isSep(base.back())) base += L'\\';
    base += w;
    if (auto found = findExecutable(base, exts)) return narrow(*found);
  }
  return std::nullopt;
}

Result<int> runProcess(const std::string& program, const std::vector<std::string>& args) {
  ::SetConsoleCtrlHandler(ignoreInterrupt, TRUE);
  auto proc = spawn(program, args, false);
  if (!proc) {
    ::SetConsoleCtrlHandler(ignoreInterrupt, FALSE);
    return fail(proc.error());
  }
  Handle h(*proc);
  DWORD waited = ::WaitForSingleObject(h.get(), INFINITE);
  ::SetConsoleCtrlHandler(ignoreInterrupt, FALSE);
  if (waited != WAIT_OBJECT_0) return fail(lastError("wait"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code)) return fail(lastError("wait"));
  return int(code);
}

Result<> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto proc = spawn(program, args, true);
  if (!proc) return fail(proc.error());
  ::CloseHandle(*proc);
  return {};
}

Process::Process(Process&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}
Process::~Process() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args) {
  auto proc = spawn(program, args, false);
  if (!proc) return fail(proc.error());
  return Process(reinterpret_cast<std::intptr_t>(*proc));
}

Result<int> Process::wait() {
  if (handle_ == kNone) return failf("wait: no program");
  Handle h(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
  if (::WaitForSingleObject(h.get(), INFINITE) != WAIT_OBJECT_0) return fail(lastError("wait"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code)) return fail(lastError("wait"));
  return int(code);
}

void Process::terminate() {
  if (handle_ != kNone) ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

}  // namespace vx::platform
