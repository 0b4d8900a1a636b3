// The rules for version texts: three groups of 1 to 6 digits ("1.10.0"),
// compared numerically.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vx::update {

// The text itself when it is a version, else "".
std::string validVersion(std::string_view text);
// Major, minor and patch, or none when the text is not a version.
std::optional<std::array<long, 3>> versionParts(std::string_view text);
// Whether a is newer than b. An invalid a is never newer; a valid a is newer
// than an invalid b.
bool newerVersion(std::string_view a, std::string_view b);

}  // namespace vx::update
