/*
 * Pins down how a typed id picks one signed-in device, how session times are worded, and how a
 * session record is read from JSON and written back. The first two tests loop over a table of
 * cases. The time tests pass the current time in as an argument, so their results do not depend on
 * when they run.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "account/sessions.h"
#include "base/json.h"

namespace vx::account {
namespace {

using namespace std::chrono;

TEST(ResolveSession, PrefixCaseAndAmbiguity) {
  std::vector<cliSession> list(3);
  // The first two ids share the start "abcd12" once case is ignored, so one more typed character
  // decides between a single match and two.
  list[0].ID = "AbCd1234ef";
  list[1].ID = "abcd12";
  list[2].ID = "ffee0000";
  struct Case {
    const char* typed;
    const char* wantID;  // nullptr when an error is expected
    const char* error;
  } cases[] = {
      {"ff", "ffee0000", ""},
      {"  FFEE  ", "ffee0000", ""},
      {"abcd123", "AbCd1234ef", ""},
      // A full id that is also the start of another one matches both.
      {"ABCD12", nullptr, R"("abcd12" matches 2 devices; give more of the id)"},
      {"zz", nullptr, R"(no signed-in device matches "zz" (see `vx sessions`))"},
      {"   ", nullptr, "no session id given"},
  };
  for (const auto& c : cases) {
    auto s = resolveSession(list, c.typed);
    if (c.wantID) {
      // ASSERT ends the test here on an error, before the next line dereferences a result that
      // holds no value.
      ASSERT_TRUE(s) << c.typed << ": " << s.error().message();
      EXPECT_EQ(s->ID, c.wantID);
    } else {
      ASSERT_FALSE(s) << c.typed;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(SessionTimes, AgoAndUntil) {
  TimePoint now = sys_days(2025y / 3 / 7) + 12h;
  struct Case {
    std::optional<TimePoint> t;
    const char* ago;
    const char* until;
  } cases[] = {
      {std::nullopt, "-", "-"},
      {TimePoint::min(), "-", "-"},  // the zero time of the service's encoder
      {now - hours(3), "3 hours ago", "expired"},
      {now + hours(3), "3 hours ago", "in 3 hours"},
      {now, "less than a minute ago", "in less than a minute"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago(c.t, now), c.ago);
    EXPECT_EQ(until(c.t, now), c.until);
  }
}

TEST(SessionRecord, DecodesTimesAndKeepsThemForOutput) {
  auto s = sessionFromJSON(json::parse(
      R"({"id":"s1","label":"laptop","signed_in_at":"0001-01-01T00:00:00Z","last_used_at":null,
          "expires_at":"2025-03-07T12:00:00+01:00","current":true})"));
  ASSERT_TRUE(s) << s.error().message();
  // 12:00 at offset +01:00 is 11:00 UTC.
  EXPECT_EQ(s->ExpiresAt, TimePoint(sys_days(2025y / 3 / 7) + 11h));
  EXPECT_FALSE(s->LastUsedAt);
  EXPECT_EQ(ago(s->SignedInAt, sys_days(2025y / 1 / 1)), "-");
  // The text must match exactly: the +01:00 offset has to come back, not the UTC form.
  EXPECT_EQ(
      sessionToJSON(*s).dump(),
      R"({"id":"s1","label":"laptop","signed_in_at":"0001-01-01T00:00:00Z","last_used_at":null,"expires_at":"2025-03-07T12:00:00+01:00","current":true})");
  EXPECT_FALSE(sessionFromJSON(json::parse(R"({"id":"s1","expires_at":"tomorrow"})")));
}

}  // namespace
}  // namespace vx::account
