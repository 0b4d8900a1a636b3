/*
 * Checks how token claims are decoded and how durations, expiry and warnings are worded, mostly
 * through tables of inputs and exact expected texts. Tokens are built in place around a chosen
 * payload, and the current time is passed in as an argument, so no result depends on the real
 * clock. The environment is a MapEnv, except for the TZ variable, which is set in the process
 * because local time comes from there. Each table check prints its row's name, input or expected
 * text on failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "account/claims.h"
#include "base/encoding.h"
#include "base/json.h"

namespace vx::account {
namespace {

using namespace std::chrono;

// The signature is a placeholder, which is enough because parsing splits the token and decodes the
// middle part without verifying anything.
std::string tokenWith(std::string_view payload) {
  return b64u(R"({"alg":"HS256"})") + "." + b64u(payload) + ".sig";
}

TimePoint unix(double s) {
  // Going from a floating-point count to the clock's integer ticks needs an explicit
  // duration_cast.
  return TimePoint(duration_cast<Duration>(duration<double>(s)));
}

// The rows cover success, a wrong number of parts, and a middle part that does not decode or fit.
// A subject may be a string or a number, with 999999 printed plainly and 1000000 as 1e+06, whereas
// "exp" and "typ" of the wrong type spoil the whole payload. Padding is refused too.
TEST(ParseTokenClaims, Decoding) {
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // "" for success
    std::string sub;    // %v of the sub claim
    double exp;
  } cases[] = {
      {"string sub", tokenWith(R"({"sub":"alice","exp":1700000000.9,"x":[1]})"), "", "alice",
       1700000000.9},
      {"number sub", tokenWith(R"({"sub":42})"), "", "42", 0},
      {"million sub", tokenWith(R"({"sub":1000000})"), "", "1e+06", 0},
      {"large sub", tokenWith(R"({"sub":1234567})"), "", "1.234567e+06", 0},
      {"small sub", tokenWith(R"({"sub":999999})"), "", "999999", 0},
      {"fraction sub", tokenWith(R"({"sub":0.00001})"), "", "1e-05", 0},
      {"no sub", tokenWith(R"({"exp":5})"), "", "<nil>", 5},
      {"two parts", "a.b", "malformed token", "", 0},
      {"four parts", "a.b.c.d", "malformed token", "", 0},
      {"padded payload", "a." + b64u(R"({"sub":"x"})") + "=.c", "malformed token payload", "", 0},
      {"not base64url", "a.+/.c", "malformed token payload", "", 0},
      {"not json", tokenWith("nope"), "malformed token payload", "", 0},
      {"exp as string", tokenWith(R"({"exp":"soon"})"), "malformed token payload", "", 0},
      {"typ as number", tokenWith(R"({"typ":1})"), "malformed token payload", "", 0},
      {"list payload", tokenWith("[1]"), "malformed token payload", "", 0},
  };
  for (const auto& c : cases) {
    auto claims = parseTokenClaims(c.token);
    if (!c.error.empty()) {
      // ASSERT ends the test here, since the next line may read the error only from a failed
      // result.
      ASSERT_FALSE(claims) << c.name;
      EXPECT_EQ(claims.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(claims) << c.name << ": " << claims.error().message();
    EXPECT_EQ(formatSub(claims->Sub), c.sub) << c.name;
    // Exp keeps its fraction, so 1700000000.9 is compared as is; expiresAt is what drops it.
    EXPECT_EQ(claims->Exp, c.exp) << c.name;
  }
  // The fraction of a second is dropped before any comparison.
  auto c = parseTokenClaims(tokenWith(R"({"exp":1700000000.9})"));
  EXPECT_EQ(c->expiresAt(), unix(1700000000));
  // An explicit zero counts as having no expiry, not as a token that ran out in 1970.
  EXPECT_FALSE(parseTokenClaims(tokenWith(R"({"exp":0})"))->expiresAt());
}

// The unit is chosen before rounding and changes at two minutes, two hours and 48 hours. The count
// is then rounded to the nearest, halves up: 150 seconds is 2.5 minutes and gives 3, and one
// second under two hours gives "120 minutes" instead of moving on to hours.
TEST(HumanizeUntil, Thresholds) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {seconds(0), "less than a minute"},
      {seconds(119), "less than a minute"},
      {minutes(2), "2 minutes"},
      {seconds(150), "3 minutes"},
      {-seconds(150), "3 minutes"},
      {hours(2) - seconds(1), "120 minutes"},
      {hours(2), "2 hours"},
      {hours(2) + minutes(29), "2 hours"},
      {hours(2) + minutes(30), "3 hours"},
      {hours(47) + minutes(50), "48 hours"},
      {hours(48), "2 days"},
      {hours(60), "3 days"},
      {-hours(60), "3 days"},
      {Duration::min(), "106752 days"},  // the magnitude of the most negative duration
  };
  // The Duration::min() row guards the sign handling: its magnitude is one tick more than the
  // largest Duration, so simply negating it would overflow.
  for (const auto& c : cases) EXPECT_EQ(humanizeUntil(c.d), c.want) << c.want;
}

// POSIX offsets count westward, so "UTC-1" lies east and 08:05 UTC prints as 09:05. tzset makes
// the C library take up the new value.
TEST(DescribeExpiry, LocalTimeAndDirection) {
  ::setenv("TZ", "UTC-1", 1);  // one hour east of UTC, no daylight saving
  ::tzset();
  TimePoint expiry = sys_days(2025y / 3 / 7) + 8h + 5min;  // 09:05 local
  EXPECT_EQ(describeExpiry(expiry, expiry - hours(3)), "expires in 3 hours (2025-03-07 09:05)");
  EXPECT_EQ(describeExpiry(expiry, expiry), "expires in less than a minute (2025-03-07 09:05)");
  // 49 hours is just over two days and rounds down to 2.
  EXPECT_EQ(describeExpiry(expiry, expiry + hours(49)),
            "expired 2 days ago (2025-03-07 09:05) - run `vx login`");
  // One nanosecond past the expiry is enough to change the wording, while the exact moment above
  // still counts as valid.
  EXPECT_EQ(describeExpiry(expiry, expiry + nanoseconds(1)),
            "expired less than a minute ago (2025-03-07 09:05) - run `vx login`");
}

// The whole trimmed text must be a number that is not negative, so "1.5h" and "-3" fall back to 24
// hours. Zero is a valid setting, distinct from unset, and 1e-3 hours is 3.6 seconds.
TEST(WarnWindow, FromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Duration want;
  } cases[] = {
      {nullptr, hours(24)},
      {"", hours(24)},
      {"  ", hours(24)},
      {"0", Duration(0)},
      {" 1.5 ", minutes(90)},
      {"2", hours(2)},
      {"-3", hours(24)},
      {"soon", hours(24)},
      {"1e-3", milliseconds(3600)},
      {"+2", hours(2)},
      {"1.5h", hours(24)},
      {"1e400", hours(24)},
      {"inf", Duration::min()},  // too long for any duration: no advance warning
      // Longer than a short string's inline buffer: the trimmed text must stay
      // valid after the environment lookup's copy is gone.
      {"   0000000000000000000000000000000000000000000048   ", hours(48)},
  };
  for (const auto& c : cases) {
    MapEnv env;
    // A null value leaves the variable unset, which keeps that row apart from the one that sets it
    // to an empty string.
    if (c.value) env.set("VX_EXPIRY_WARN_HOURS", c.value);
    EXPECT_EQ(warnWindow(env), c.want) << (c.value ? c.value : "unset");
  }
}

// The window only governs the advance warning and includes its edge: 24 hours left warns with a
// 24-hour window, 25 does not. An expired token is reported even with a window of 0, and a token
// that does not parse or has no expiry gives no text.
TEST(ExpiryWarning, Table) {
  TimePoint now = unix(1'700'000'000);
  auto expiringIn = [&](Duration d) {
    // The doubled braces are fmt's escape for literal ones. The cast to whole seconds loses
    // nothing, as now and the offsets used are whole seconds.
    return tokenWith(fmt::format(R"({{"exp":{}}})",
                                 duration_cast<seconds>((now + d).time_since_epoch()).count()));
  };
  struct Case {
    const char* name;
    std::string token;
    Duration window;
    const char* want;
  } cases[] = {
      {"empty token", "", hours(24), ""},
      {"opaque token", "svc_abcdef", hours(24), ""},
      {"no exp", tokenWith(R"({"sub":"a"})"), hours(24), ""},
      {"exp zero", tokenWith(R"({"exp":0})"), hours(24), ""},
      {"23 hours left", expiringIn(hours(23)), hours(24),
       "vx: token expires in 23 hours. Run `vx login` to renew."},
      {"25 hours left", expiringIn(hours(25)), hours(24), ""},
      {"exactly the window", expiringIn(hours(24)), hours(24),
       "vx: token expires in 24 hours. Run `vx login` to renew."},
      {"expired 90 s ago", expiringIn(-seconds(90)), hours(24),
       "vx: token expired less than a minute ago. Run `vx login`."},
      {"window 0 silences the advance warning", expiringIn(minutes(5)), Duration(0), ""},
      {"window 0 still reports expiry", expiringIn(-hours(3)), Duration(0),
       "vx: token expired 3 hours ago. Run `vx login`."},
      {"expiring now is not expired", expiringIn(Duration(0)), hours(1),
       "vx: token expires in less than a minute. Run `vx login` to renew."},
  };
  for (const auto& c : cases) EXPECT_EQ(expiryWarning(c.token, now, c.window), c.want) << c.name;
}

}  // namespace
}  // namespace vx::account
