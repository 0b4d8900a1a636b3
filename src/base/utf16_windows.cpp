// UTF-8 <-> UTF-16 through the system's own conversions.
#include "base/win32.h"

#include <algorithm>

#include "base/utf16.h"

namespace vx {

// Each conversion asks the system twice, first without a buffer for the length and then to fill a
// string of exactly that size, and returns an empty string if the first call fails.
std::wstring widen(std::string_view s) {
  // The system call treats a length of zero as an error, so empty input is answered here.
  if (s.empty()) return {};
  // With the length passed explicitly, n counts no terminating null.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

}  // namespace vx
