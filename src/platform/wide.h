// Helpers for the *_windows.cpp files: UTF-8 <-> UTF-16 conversion for the
// wide-character Win32 calls (base's widen and narrow), errors carrying the
// system's own text, and an owning kernel handle. Implemented in
// platform_windows.cpp; only Windows builds may include this.
#pragma once

#include "base/win32.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf16.h"
#include "platform/platform.h"

namespace vx::platform {

// "<what>: <system message>" for a GetLastError() code; missing files and
// directories carry ErrorKind::notFound.
Error winError(std::string_view what, uint32_t code);
// The same for the calling thread's last error.
Error lastError(std::string_view what);

// The process's standard handle for `s` (GetStdHandle's, not owned).
HANDLE stdHandle(Stream s);

bool isSep(wchar_t c);
// An environment variable as UTF-8, "" when unset.
std::string envVar(const wchar_t* name);
DWORD attributes(const std::wstring& path);

// What a file or directory created with `mode` is created with: an access
// list for the user alone when ownerOnlyAccess gives one, else nothing of its
// own (get() is null and the folder's list applies).
class CreationSecurity {
 public:
  static Result<CreationSecurity> forMode(unsigned mode, bool directory);
  CreationSecurity(CreationSecurity&& other) noexcept;
  CreationSecurity(const CreationSecurity&) = delete;
  CreationSecurity& operator=(const CreationSecurity&) = delete;
  ~CreationSecurity();
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  CreationSecurity() = default;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Owns a kernel handle; CreateFileW fails with INVALID_HANDLE_VALUE, other
// calls with NULL, so both count as "none".
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now, so that the caller can see a failure (a delayed write error).
  bool close() {
    bool ok = true;
    if (*this) ok = ::CloseHandle(h_) != 0;
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace vx::platform
