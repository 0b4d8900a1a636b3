// Durations as people type and read them: "10m", "90s", "1h30m", "1.5h",
// "300ms" in, "15m0s", "1h30m0s", "1.5s" out.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vx {

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as "-1.5h" or
// "2h45m". A lone "0" needs no unit. Values beyond ±292 years are errors.
Result<Duration> parseDuration(std::string_view text);

// Hours, minutes and seconds with their units ("1h30m0s", "15m0s", "1.5s");
// below one second the smaller units ("300ms", "1.5µs", "2ns"); "0s" for zero.
std::string formatDuration(Duration d);

}  // namespace vx
