// Remote hosts: the host catalogue and terminal / serial-console sessions.
#pragma once

#include "base/context.h"
#include "cli/command.h"

namespace vx::hosts {

// `vx host`: the list, a terminal, a serial console.
extern const cli::Command kHostCommand;

Result<int> cmdHost(Context& ctx, const Args& args);

}  // namespace vx::hosts
