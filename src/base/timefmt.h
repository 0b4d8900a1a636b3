// Times as RFC 3339 text: the one parser and the one local-time formatter that
// the key comment, the update state and the service's records share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vx {

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local zone offset ("Z" when it is zero).
std::string formatRFC3339Local(TimePoint t);
// Parses RFC 3339 text with an optional fraction of up to nine digits. Times
// before 1678 or after 2261 come back as TimePoint::min() or max().
std::optional<TimePoint> parseRFC3339(std::string_view text);

}  // namespace vx
