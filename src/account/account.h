// Sign-in and account commands: login, status, logout, sessions, and the
// token expiry warning printed before workspace and host commands.
#pragma once

#include "base/context.h"

namespace vx::account {

Result<int> cmdLogin(Context& ctx, const Args& args);
Result<int> cmdStatus(Context& ctx, const Args& args);
Result<int> cmdLogout(Context& ctx, const Args& args);
Result<int> cmdSessions(Context& ctx, const Args& args);

// Prints a one-line warning on standard error when the token has expired or
// expires within VX_EXPIRY_WARN_HOURS. Never fails.
void warnIfTokenExpiring(Context& ctx);

}  // namespace vx::account
