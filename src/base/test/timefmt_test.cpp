// RFC 3339 text: parsing with offsets and fractions, and the local-time form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"

namespace vx {
namespace {

TEST(ParseRFC3339, OffsetsFractionsAndRefusals) {
  using namespace std::chrono;
  const TimePoint want(sys_days(2025y / 3 / 7) + 8h + 5min + 500ms);
  for (const char* same :
       {"2025-03-07T09:05:00.5+01:00", "2025-03-07T08:05:00.500Z", "2025-03-07t03:05:00.5-05:00"}) {
    EXPECT_EQ(parseRFC3339(same), want) << same;
  }
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), TimePoint::min());
  for (const char* bad : {"2025-03-07 08:05:00Z", "2025-02-30T00:00:00Z", "2025-03-07T08:05:00",
                          "2025-03-07T08:05:00.Z", "2025-03-07T24:00:00Z",
                          "2025-03-07T08:05:00.1234567890Z", "2025-03-07T08:05:00+0100", ""}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(FormatRFC3339Local, WritesTheLocalOffsetAndTrimmedFraction) {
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
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(formatRFC3339Local(c.t), c.want) << c.tz;
  }
  if (hadTZ)
    ::setenv("TZ", savedTZ.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vx
