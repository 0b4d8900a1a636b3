// Helpers for the *_windows.cpp files: UTF-8 <-> UTF-16 conversion for the
// wide-character Win32 calls, and errors carrying the system's own text.
// Implemented in platform_windows.cpp; only Windows builds may include this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::platform {

// Malformed UTF-8 bytes and unpaired surrogates become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<what>: <system message>" for a GetLastError() code; missing files and
// directories carry ErrorKind::notFound.
Error winError(std::string_view what, uint32_t code);
// The same for the calling thread's last error.
Error lastError(std::string_view what);

}  // namespace vx::platform
