// UTF-8 <-> UTF-16 for the wide-character Win32 calls of every library's
// *_windows.cpp files. Implemented in utf16_windows.cpp: Windows builds only.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// Malformed UTF-8 bytes and unpaired surrogates become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace vx
