// Sign-in and account commands: login, status, logout, sessions, and the
// token expiry warning printed before workspace and host commands.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "cli/command.h"

namespace vx::account {

extern const cli::Command kLoginCommand;
extern const cli::Command kStatusCommand;
extern const cli::Command kLogoutCommand;
extern const cli::Command kSessionsCommand;

Result<int> cmdLogin(Context& ctx, const Args& args);
Result<int> cmdStatus(Context& ctx, const Args& args);
Result<int> cmdLogout(Context& ctx, const Args& args);
Result<int> cmdSessions(Context& ctx, const Args& args);

// Writes the token file, then the api file; nothing else is stored by a sign-in.
Result<> persistLogin(const Env& env, std::string_view api, std::string_view token);
// The text shown before waiting for approval of a device sign-in.
std::string loginPrompt(std::string_view link, std::string_view userCode, bool codeInLink);

// Why no browser should be opened here ("remote session"), or "".
std::string browserSkipReason(const Env& env);

// Prints a one-line warning on standard error when the token has expired or
// expires within VX_EXPIRY_WARN_HOURS. Never fails.
void warnIfTokenExpiring(Context& ctx);

}  // namespace vx::account
