// Starting and stopping workspaces, and waiting for a start to finish.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vx::workspaces {

struct LifecycleArgs {
  std::string name;
  bool wait = false;
  Duration timeout = std::chrono::minutes(15);
};

// The arguments of vx start (flags allowed) or vx stop (no flags); `usage` is
// the command's usage error.
Result<LifecycleArgs> parseLifecycleArgs(std::string_view usage, const Args& args,
                                         bool flagsAllowed);

Result<> startWorkspace(Context& ctx, std::string_view typed, bool wait, Duration timeout,
                        Duration pollInterval, std::ostream& out);
Result<> waitForActive(Context& ctx, const std::string& name, Duration timeout,
                       Duration pollInterval, std::ostream& out);
Result<> stopWorkspace(Context& ctx, std::string_view typed, std::ostream& out);

}  // namespace vx::workspaces
