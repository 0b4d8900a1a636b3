// Times as RFC 3339 text: the one parser and the one local-time formatter that
// the key comment, the update state and the service's records share; and the
// arithmetic on such times that cannot overflow.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vx {

// The wall-clock time of `t` in the system's time zone; none when the system
// cannot place it. On Windows the zone is the one set in Windows, whatever a
// TZ variable says: the C runtime reads TZ only in its own POSIX-like form and
// takes a zone name such as "America/New_York" (which shells from Unix-like
// environments export) for UTC.
std::optional<std::tm> localTime(std::time_t t);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local zone offset ("Z" when it is zero).
std::string formatRFC3339Local(TimePoint t);
// Parses RFC 3339 text with an optional fraction of up to nine digits. Times
// before 1678 or after 2261 come back as TimePoint::min() or max().
std::optional<TimePoint> parseRFC3339(std::string_view text);

// The zero time "0001-01-01T00:00:00Z", which stands for an unset time (vx
// writes it so itself), parses as TimePoint::min(), as does every other time
// before 1678: none of them is a known instant.
constexpr bool isZeroTime(TimePoint t) {
  return t == TimePoint::min();
}

// Arithmetic on times read from the service or from files, where the plain
// operators overflow (TimePoint::min() - now wraps to a large positive
// duration): a result out of range is pinned to the nearer end of its type.
//
// `to - from`: how long after `from` the time `to` is (negative when before).
Duration timeBetween(TimePoint from, TimePoint to);
// `t + d`.
TimePoint timeAfter(TimePoint t, Duration d);
// A count of seconds (from a service's answer, say) as a Duration.
Duration secondsAsDuration(long long seconds);

// a / b rounded towards negative infinity (days and seconds before 1970).
inline long long floorDiv(long long a, long long b) {
  long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace vx
