// Version texts and their order.
#include "update/version.h"

namespace vx::update {

namespace {
// Caps a group at 999999, which fits even a 32-bit long, so the sum in versionParts cannot
// overflow.
constexpr size_t kMaxGroupDigits = 6;
}

std::optional<std::array<long, 3>> versionParts(std::string_view text) {
  std::array<long, 3> parts{};
  size_t group = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty group, as in "1..1", and a third dot before group could index past parts.
      if (digits == 0 || ++group > 2) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > kMaxGroupDigits) return std::nullopt;
      parts[group] = parts[group] * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
  }
  // "1.0" ends in group 1, and "1.0." reaches group 2 without a digit.
  if (group != 2 || digits == 0) return std::nullopt;
  return parts;
}

std::string validVersion(std::string_view text) {
  return versionParts(text) ? std::string(text) : std::string();
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  // Tested before b, so two invalid texts give false.
  if (!pa) return false;
  auto pb = versionParts(b);
  if (!pb) return true;
  return *pa > *pb;  // element by element, major first
}

}  // namespace vx::update
