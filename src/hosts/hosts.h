// Remote hosts: the host catalogue and terminal / serial-console sessions.
#pragma once

#include "base/context.h"

namespace vx::hosts {

Result<int> cmdHost(Context& ctx, const Args& args);

}  // namespace vx::hosts
