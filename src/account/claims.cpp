// Token claims, the wording of durations and the expiry warning. Nothing here
// ends a command: a token that does not decode simply gets no warning.
#include "account/claims.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "account/account.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "service/config.h"

namespace vx::account {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr Duration kDefaultWarnWindow = hours(24);

// Expiry seconds are pinned to half of what a nanosecond clock holds (about
// the year 2116), so that the difference to the current time cannot overflow.
int64_t clampSeconds(double s) {
  constexpr double kLimit = double(std::numeric_limits<int64_t>::max() / 1'000'000'000 / 2);
  if (std::isnan(s)) return 0;
  if (s >= kLimit) return int64_t(kLimit);
  if (s <= -kLimit) return -int64_t(kLimit);
  return int64_t(s);  // toward zero
}

}  // namespace

std::optional<TimePoint> vxClaims::expiresAt() const {
  if (Exp == 0) return std::nullopt;
  return TimePoint(std::chrono::seconds(clampSeconds(Exp)));
}

namespace {

std::string subText(const json& sub) {
  if (sub.is_string()) return sub.get<std::string>();
  if (sub.is_boolean()) return sub.get<bool>() ? "true" : "false";
  if (sub.is_number()) {
    // The shortest digits that read back the same; exponent form when the
    // decimal exponent is below -4 or at least 6, as %v writes numbers.
    double v = sub.get<double>();
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, size_t(sci.ptr - buf));
    int exponent = 0;
    if (auto e = s.find('e'); e != std::string_view::npos) {
      std::string_view digits = s.substr(e + 1);
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    }
    if (v == 0 || std::isinf(v) || std::isnan(v) || (exponent >= -4 && exponent < 6)) {
      if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
      auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      return std::string(buf, fixed.ptr);
    }
    return std::string(s);
  }
  return sub.dump();
}

}  // namespace

Result<vxClaims> parseTokenClaims(std::string_view token) {
  auto parts = split(token, '.');
  if (parts.size() != 3) return failf("malformed token");
  auto payload = b64uDecode(parts[1]);
  if (!payload) return failf("malformed token payload");
  auto doc = parseJSON(*payload);
  if (!doc) return failf("malformed token payload");

  vxClaims c;
  if (doc->is_null()) return c;  // a null payload decodes to no claims at all
  if (!doc->is_object()) return failf("malformed token payload");
  if (auto it = doc->find("sub"); it != doc->end() && !it->is_null()) c.Sub = subText(*it);
  for (auto r : {readField(*doc, "typ", c.Typ), readField(*doc, "exp", c.Exp),
                 readField(*doc, "iat", c.Iat)}) {
    if (!r) return failf("malformed token payload");
  }
  return c;
}

std::string formatSub(const std::optional<std::string>& sub) {
  return sub ? *sub : "<nil>";
}

namespace {

// Rounds a non-negative value to the nearest whole number, halves up; done
// here rather than with std::round so that vx needs no maths library at
// start-up (this is its only use of one).
int64_t roundNonNegative(double x) {
  auto whole = int64_t(x);
  return x - double(whole) >= 0.5 ? whole + 1 : whole;
}

}  // namespace

std::string humanizeUntil(Duration d) {
  // Magnitude in floating point: the full range of a duration fits.
  double ns = std::fabs(double(d.count()));
  double hoursF = ns / 3.6e12;
  double minutesF = ns / 6e10;
  if (ns >= 48 * 3.6e12) return fmt::format("{} days", roundNonNegative(hoursF / 24));
  if (ns >= 2 * 3.6e12) return fmt::format("{} hours", roundNonNegative(hoursF));
  if (ns >= 2 * 6e10) return fmt::format("{} minutes", roundNonNegative(minutesF));
  return "less than a minute";
}

std::string describeExpiry(TimePoint expiry, TimePoint now) {
  std::time_t t = Clock::to_time_t(expiry);
  auto local = localTime(t);
  std::string when = fmt::format("{:%Y-%m-%d %H:%M}", local ? *local : fmt::gmtime(t));
  if (now > expiry) {
    return fmt::format("expired {} ago ({}) - run `vx login`", humanizeUntil(now - expiry), when);
  }
  return fmt::format("expires in {} ({})", humanizeUntil(expiry - now), when);
}

Duration warnWindow(const Env& env) {
  std::string value = env.get("VX_EXPIRY_WARN_HOURS");
  std::string_view text = trimSpace(value);
  if (text.empty()) return kDefaultWarnWindow;
  // A decimal number with optional sign, fraction and exponent; "inf" and
  // "nan" count as numbers, as the usual float parsers read them.
  std::string_view digits = text;
  if (digits[0] == '+') digits.remove_prefix(1);  // "+-3" then reads as -3, still refused
  double hoursValue = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hoursValue);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultWarnWindow;
  if (hoursValue < 0) return kDefaultWarnWindow;
  double ns = hoursValue * 3.6e12;
  // Values no duration can hold (and NaN) come out as the most negative
  // duration, which switches the advance warning off.
  if (!(ns < 9.2233720368547758e18)) return Duration::min();
  return Duration(int64_t(ns));
}

std::string expiryWarning(std::string_view token, TimePoint now, Duration window) {
  if (token.empty()) return "";
  auto claims = parseTokenClaims(token);
  if (!claims) return "";
  auto expiry = claims->expiresAt();
  if (!expiry) return "";
  if (now > *expiry) {
    return fmt::format("vx: token expired {} ago. Run `vx login`.", humanizeUntil(now - *expiry));
  }
  Duration left = *expiry - now;
  if (window > Duration(0) && left <= window) {
    return fmt::format("vx: token expires in {}. Run `vx login` to renew.", humanizeUntil(left));
  }
  return "";
}

void warnIfTokenExpiring(Context& ctx) {
  std::string warning =
      expiryWarning(service::bearerToken(ctx.env), ctx.now(), warnWindow(ctx.env));
  if (!warning.empty()) ctx.err << warning << '\n' << std::flush;
}

}  // namespace vx::account
