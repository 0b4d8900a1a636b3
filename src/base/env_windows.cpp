// The process environment on Windows, read and written in UTF-16 so that
// values outside the ANSI code page arrive intact as UTF-8.
#include "base/win32.h"

#include "base/context.h"
#include "base/utf16.h"

namespace vx {

std::optional<std::string> ProcessEnv::lookup(std::string_view name) const {
  std::wstring w = widen(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;  // not set (a set, empty one needs 1 for its terminator)
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void ProcessEnv::set(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

}  // namespace vx
