// Remote desktops: `vx host rdp`, which lets the user's own RDP client reach a
// Windows desktop through the service's desktop broker.
#pragma once

#include "base/context.h"
#include "cli/command.h"

namespace vx::desktop {

extern const cli::Command kHostRDPCommand;

// `vx host rdp [--no-launch] <name>`; `args` are the words after "host rdp".
Result<int> cmdHostRDP(Context& ctx, const Args& args);

}  // namespace vx::desktop
