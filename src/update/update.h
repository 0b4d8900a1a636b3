// Self-update: the daily check with its notice, and vx update.
#pragma once

#include "base/context.h"

namespace vx::update {

// The daily check before most commands. Never fails, never stops the command.
void noticeUpdate(Context& ctx);
Result<int> cmdUpdate(Context& ctx, const Args& args);

}  // namespace vx::update
