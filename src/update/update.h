// Self-update: the daily check with its notice before most commands, and
// vx update.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace vx::update {

// The daily check before most commands. Never fails, never stops the command.
void noticeUpdate(Context& ctx);
// The line that says a build other than the running one is served.
std::string updateNotice(std::string_view servedVersion);
// Writes it to standard error, in red where the terminal shows colour.
void printUpdateNotice(Context& ctx, std::string_view servedVersion);

extern const cli::Command kUpdateCommand;
Result<int> cmdUpdate(Context& ctx, const Args& args);

}  // namespace vx::update
