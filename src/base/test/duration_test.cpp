/*
 * Checks parsing and formatting of durations against tables of text and values. For parseDuration
 * both the exact value and the exact error text are pinned, since the message quotes the whole
 * input back. The two directions do not mirror each other's spelling: "10m" is accepted as input,
 * while formatDuration writes fifteen minutes as "15m0s".
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/duration.h"

namespace vx {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Terms add up, so a repeated unit is allowed and "1m1m" is two minutes. Zero may stand without a
// unit. The two longest rows are the ends of a signed 64-bit nanosecond count, whose negative end
// is one larger in magnitude.
TEST(ParseDuration, AcceptsTheCommandLineNotation) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"10m", minutes(10)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"-1m", -minutes(1)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2h45m3.25s", hours(2) + minutes(45) + milliseconds(3250)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"7ns", nanoseconds(7)},
      {"1m1m", minutes(2)},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"0.100000000000000000000h", minutes(6)},  // digits beyond 63 bits are dropped
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// In "1h 30m" the unit runs on until the next digit, so the space is reported as part of "h ". A
// value out of range, such as 3000000h against a limit near 2562047h, reads as invalid.
TEST(ParseDuration, RefusesWhatIsNotADuration) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5M", R"(time: unknown unit "M" in duration "5M")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"=5m", R"(time: invalid duration "=5m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.error) << c.in;
  }
}

// Once a larger unit appears, the smaller ones down to seconds are written even when zero.
TEST(FormatDuration, CompactNotation) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {minutes(15), "15m0s"},
      {minutes(90), "1h30m0s"},
      {minutes(5), "5m0s"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {milliseconds(300), "300ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(2), "2ns"},
      {-minutes(1), "-1m0s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace vx
