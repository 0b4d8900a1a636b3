// Small string helpers shared by every subsystem: trimming, case, splitting,
// UTF-8 walking and the %q form used to echo user input in messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);

// Decodes one UTF-8 character at s[i]; returns the code point and advances i.
// A malformed byte decodes as U+FFFD and advances by one.
char32_t decodeUTF8(std::string_view s, size_t& i);
void appendUTF8(std::string& out, char32_t c);
// Number of code points (malformed bytes count one each).
size_t runeCount(std::string_view s);

// Whether a code point prints as itself (letters, marks, numbers, punctuation,
// symbols and the ASCII space); controls, format characters and the other
// spaces do not.
bool isPrintable(char32_t c);
// Unicode white space.
bool isUnicodeSpace(char32_t c);

// The double-quoted form with backslash escapes: quote("a\"b\n") == "\"a\\\"b\\n\"".
std::string quote(std::string_view s);

}  // namespace vx
