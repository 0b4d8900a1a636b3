// Access tokens: whatever the token file or VX_SERVICE_TOKEN holds is decoded
// before most commands for the expiry warning, and by vx status. Each input is
// tried as the token itself and as the JSON payload of a token, which the
// decoder would otherwise only reach through valid base64url.
#include <chrono>
#include <string>

#include "account/claims.h"
#include "base/encoding.h"
#include "check.h"

using namespace vx;

namespace {

const TimePoint kNow{std::chrono::seconds(1'700'000'000)};

void exercise(std::string_view token) {
  if (auto claims = account::parseTokenClaims(token)) {
    (void)account::formatSub(claims->Sub);
    if (auto expiry = claims->expiresAt()) (void)account::describeExpiry(*expiry, kNow);
  }
  (void)account::expiryWarning(token, kNow, std::chrono::hours(24));
  (void)account::expiryWarning(token, kNow, Duration::max());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  exercise(input);
  exercise("eyJhbGciOiJFZERTQSJ9." + b64u(input) + ".c2ln");
  // The warning window comes from the environment as text too.
  MapEnv env({{"VX_EXPIRY_WARN_HOURS", std::string(input)}});
  (void)account::warnWindow(env);
  return 0;
}
