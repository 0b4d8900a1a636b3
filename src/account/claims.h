// What vx reads from its access token (the claims of its payload, never
// checked against the signature) and how it words durations and expiry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::account {

struct vxClaims {
  // The "sub" claim as %v prints it: a string as is, a number in its shortest
  // form (1e+06 from one million up); absent or null: none.
  std::optional<std::string> Sub;
  std::string Typ;
  double Exp = 0;  // seconds since the epoch; 0 means no expiry claim
  double Iat = 0;

  // The expiry as a time, whole seconds only; none when Exp is 0.
  std::optional<TimePoint> expiresAt() const;
};

// Splits the token into its three parts and decodes the middle one.
// Errors: "malformed token", "malformed token payload".
Result<vxClaims> parseTokenClaims(std::string_view token);

// The "sub" claim as %v prints it: nothing as "<nil>".
std::string formatSub(const std::optional<std::string>& sub);

// "3 days", "5 hours", "12 minutes" or "less than a minute"; the sign is ignored.
std::string humanizeUntil(Duration d);

// The "Token:" line of vx status: "expires in 3 hours (2025-03-07 09:05)" or
// "expired 2 days ago (...) - run `vx login`", in the local time zone.
std::string describeExpiry(TimePoint expiry, TimePoint now);

// VX_EXPIRY_WARN_HOURS as a duration; 24 hours when unset or unusable.
Duration warnWindow(const Env& env);

// The warning to print before a command, or "" when there is nothing to say.
std::string expiryWarning(std::string_view token, TimePoint now, Duration window);

}  // namespace vx::account
