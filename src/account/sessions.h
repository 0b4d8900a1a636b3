// The signed-in devices of the account as the service lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::account {

struct cliSession {
  std::string ID;
  std::string Label;
  std::optional<TimePoint> SignedInAt;
  std::optional<TimePoint> LastUsedAt;
  std::optional<TimePoint> ExpiresAt;
  bool Current = false;
  // The times as the service wrote them, for the json and yaml outputs.
  std::optional<std::string> rawSignedInAt, rawLastUsedAt, rawExpiresAt;
};

Result<cliSession> sessionFromJSON(const json& v);
ojson sessionToJSON(const cliSession& s);

// The one session whose identifier begins with what was typed (case and
// surrounding spaces ignored).
Result<cliSession> resolveSession(const std::vector<cliSession>& list, std::string_view typed);

// "3 hours ago", or "-" for an unknown time.
std::string ago(const std::optional<TimePoint>& t, TimePoint now);
// "in 3 hours", "expired", or "-" for an unknown time.
std::string until(const std::optional<TimePoint>& t, TimePoint now);

}  // namespace vx::account
