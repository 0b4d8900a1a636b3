// Local time on POSIX systems: the C library's, which follows TZ.
#include <ctime>
#include <optional>

#include "base/timefmt.h"

namespace vx {

std::optional<std::tm> localTime(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace vx
