// RFC 3339 text: parsing with offsets and fractions, and the local-time form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/timefmt.h"

namespace vx {
namespace {

// The three accepted spellings name one instant: 09:05 at +01:00 and 03:05 at -05:00 are both
// 08:05 UTC.
TEST(ParseRFC3339, OffsetsFractionsAndRefusals) {
  using namespace std::chrono;
  const TimePoint want(sys_days(2025y / 3 / 7) + 8h + 5min + 500ms);
  for (const char* same :
       {"2025-03-07T09:05:00.5+01:00", "2025-03-07T08:05:00.500Z", "2025-03-07t03:05:00.5-05:00"}) {
    EXPECT_EQ(parseRFC3339(same), want) << same;
  }
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), TimePoint::min());
  // Each entry breaks one rule: the T separator, the calendar, a missing zone, a dot without
  // digits, hour 24, ten fraction digits, an offset without its colon, and empty text.
  for (const char* bad : {"2025-03-07 08:05:00Z", "2025-02-30T00:00:00Z", "2025-03-07T08:05:00",
                          "2025-03-07T08:05:00.Z", "2025-03-07T24:00:00Z",
                          "2025-03-07T08:05:00.1234567890Z", "2025-03-07T08:05:00+0100", ""}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

// Differences and sums at the ends of the clock's range: pinned, never wrapped.
TEST(TimeArithmetic, PinsAtTheEndsInsteadOfWrapping) {
  using namespace std::chrono;
  const TimePoint now = sys_days(2025y / 3 / 7) + 9h;
  const TimePoint lo = TimePoint::min(), hi = TimePoint::max();
  // Year 1 lies before the clock's range, so parsing pins it and this equals lo.
  const TimePoint zero = *parseRFC3339("0001-01-01T00:00:00Z");
  // Here "most" is the most negative duration, the opposite end from "longest".
  const Duration longest = Duration::max(), most = Duration::min();
  struct Between {
    TimePoint from, to;
    Duration want;
  } between[] = {
      {now, now + 5s, 5s},
      {now + 5s, now, -5s},
      {zero, now, longest},  // a check made "in year 1" is long past
      {now, zero, most},     // a ticket expiring in year 1 has expired
      {lo, hi, longest},
      {hi, lo, most},
      {lo, lo, Duration::zero()},
      {TimePoint(Duration(-1)), hi, longest},
      {TimePoint(Duration(1)), lo, most},
      {TimePoint(Duration(0)), lo, Duration(lo.time_since_epoch())},  // just fits
  };
  for (const auto& c : between) {
    EXPECT_EQ(timeBetween(c.from, c.to), c.want)
        << c.from.time_since_epoch().count() << " to " << c.to.time_since_epoch().count();
  }
  // The lowest count is one larger in magnitude than the highest, so lo + longest does not
  // overflow: it lands one tick before the epoch.
  struct After {
    TimePoint t;
    Duration d;
    TimePoint want;
  } after[] = {
      {now, 24h, now + 24h}, {now, longest, hi},     {now, most, lo + (now - TimePoint())},
      {hi, Duration(1), hi}, {lo, Duration(-1), lo}, {lo, longest, TimePoint(Duration(-1))},
  };
  for (const auto& c : after) {
    EXPECT_EQ(timeAfter(c.t, c.d), c.want) << c.d.count();
  }
  // At 1,000,000,000 ticks a second, 9,223,372,036 seconds still fit in 64 bits and one second
  // more does not.
  struct Seconds {
    long long s;
    Duration want;
  } counts[] = {
      {600, 600s},
      {-600, -600s},
      {9'223'372'036, 9'223'372'036s},  // the last count that fits
      {9'223'372'037, longest},
      {-9'223'372'037, most},
      {std::numeric_limits<long long>::max(), longest},
      {std::numeric_limits<long long>::min(), most},
  };
  for (const auto& c : counts) EXPECT_EQ(secondsAsDuration(c.s), c.want) << c.s;

  EXPECT_TRUE(isZeroTime(zero));
  // January 1677 is just before the range begins and is pinned to the minimum, which counts as
  // zero; 1678 is inside it.
  EXPECT_TRUE(isZeroTime(*parseRFC3339("1677-01-01T00:00:00Z")));
  EXPECT_FALSE(isZeroTime(*parseRFC3339("1678-01-01T00:00:00Z")));
  EXPECT_FALSE(isZeroTime(hi));
}

// POSIX TZ strings count hours west of Greenwich as positive, so "EST5" gives -05:00 and
// "IST-5:30" gives +05:30.
TEST(FormatRFC3339Local, WritesTheLocalOffsetAndTrimmedFraction) {
  // The value is copied because later setenv calls may invalidate the pointer getenv returned.
  // hadTZ tells an unset variable from an empty one.
  std::string savedTZ = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool hadTZ = std::getenv("TZ") != nullptr;
  const TimePoint base = Clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    TimePoint t;
    std::string want;
  } cases[] = {
      {"UTC0", base, "2023-11-14T22:13:20Z"},
      {"UTC0", base + std::chrono::milliseconds(120), "2023-11-14T22:13:20.12Z"},
      {"UTC0", base + std::chrono::nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"EST5", base, "2023-11-14T17:13:20-05:00"},
      {"IST-5:30", base + std::chrono::microseconds(500), "2023-11-15T03:43:20.0005+05:30"},
  };
  // tzset makes the C library reread TZ, which localtime_r is not required to do by itself.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(formatRFC3339Local(c.t), c.want) << c.tz;
  }
  // TZ belongs to the whole process, so it is put back for the tests that run afterwards.
  if (hadTZ)
    ::setenv("TZ", savedTZ.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vx
