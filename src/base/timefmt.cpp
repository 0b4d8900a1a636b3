// RFC 3339 parsing and local-time formatting.
#include "base/timefmt.h"

#include <chrono>
#include <ctime>
#include <string>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/core.h>

namespace vx {

namespace {

using namespace std::chrono;

// Empty text is refused, so a missing field cannot pass as zero.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that allDigits has accepted. Callers here pass at most four digits, so the int
// cannot overflow.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// Reads fields at fixed positions. The shortest valid text is 20 characters: 19 for date and time,
// then "Z". The size test comes first, so the indexing after it stays in bounds.
std::optional<TimePoint> parseRFC3339(std::string_view t) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  for (auto [at, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!allDigits(t.substr(at, len))) return std::nullopt;
  }
  year_month_day date{year(number(t.substr(0, 4))), month(unsigned(number(t.substr(5, 2)))),
                      day(unsigned(number(t.substr(8, 2))))};
  int h = number(t.substr(11, 2)), m = number(t.substr(14, 2)), s = number(t.substr(17, 2));
  // date.ok() refuses days the month lacks, such as February 30. Second 60 is refused too, so leap
  // seconds do not parse.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  std::string_view rest = t.substr(19);
  nanoseconds frac{0};
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // n counts the dot as well, so this admits one to nine digits.
    if (n == 1 || n > 10) return std::nullopt;
    std::string digits(rest.substr(1, n - 1));
    // Padding on the right turns the digits into nanoseconds: "5" becomes 500000000.
    digits.resize(9, '0');
    frac = nanoseconds(std::stoll(digits));
    rest.remove_prefix(n);
  }
  seconds offset{0};
  if (rest == "Z" || rest == "z") {
    // UTC
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             allDigits(rest.substr(1, 2)) && allDigits(rest.substr(4, 2))) {
    offset = hours(number(rest.substr(1, 2))) + minutes(number(rest.substr(4, 2)));
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // The text gives local time, so the offset is subtracted: 09:05 at +01:00 is 08:05 UTC.
  auto instant = sys_days(date) + hours(h) + minutes(m) + seconds(s) - offset;
  // A nanosecond clock spans about 1677 to 2262; times outside (the zero time
  // of year 1 among them) are pinned to its ends.
  constexpr auto kLo = floor<seconds>(TimePoint::min()) + seconds(1);
  // The comparison is made in whole seconds, before the conversion to nanoseconds that could
  // overflow. The second of margin leaves room for the fraction added at the end.
  constexpr auto kHi = floor<seconds>(TimePoint::max()) - seconds(1);
  if (instant < kLo) return TimePoint::min();
  if (instant > kHi) return TimePoint::max();
  return TimePoint(duration_cast<TimePoint::duration>(instant.time_since_epoch()) + frac);
}

static_assert(std::is_same_v<TimePoint::duration, Duration>,
              "time arithmetic below counts in the clock's own ticks");

// Subtraction overflows only when the operands have opposite signs, so comparing the two times
// tells which end to pin to.
Duration timeBetween(TimePoint from, TimePoint to) {
  Duration::rep out = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                             &out)) {
    return to > from ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

// A sum overflows only when both operands have the same sign, so the sign of d picks the end.
TimePoint timeAfter(TimePoint t, Duration d) {
  Duration::rep out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d > Duration::zero() ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(out));
}

Duration secondsAsDuration(long long s) {
  constexpr Duration::rep kTicksPerSecond = duration_cast<Duration>(seconds(1)).count();
  Duration::rep out = 0;
  if (__builtin_mul_overflow(s, kTicksPerSecond, &out)) {
    // Zero cannot overflow, so whatever is not positive here is negative.
    return s > 0 ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

std::string formatRFC3339Local(TimePoint t) {
  // floor rounds towards the past, so the fraction is never negative: half a second before 1970 is
  // second -1 plus 500 ms.
  auto whole = floor<seconds>(t);
  auto frac = duration_cast<nanoseconds>(t - whole).count();
  std::tm tm{};
  if (auto local = localTime(Clock::to_time_t(whole))) {
    tm = *local;
  } else {
    tm = fmt::gmtime(Clock::to_time_t(whole));  // then the offset below reads "Z"
  }
  // The zone offset is the local wall time read back as if it were UTC.
  auto wall = sys_days(year_month_day{year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)),
                                      day(unsigned(tm.tm_mday))}) +
              hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  // For 22:13:20 UTC shown as 17:13:20, the difference is -300 minutes.
  auto offset = duration_cast<minutes>(wall - time_point_cast<seconds>(whole)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Zero-padding to nine digits keeps the place value: 1 ns is "000000001", and 120 ms is
    // "120000000", trimmed to "12". The trimming stops because frac is not zero.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already saved; with a negative value both the quotient and the remainder would
  // carry a minus. An offset of 330 then gives 05:30.
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

}  // namespace vx
