// SSH access: vx ssh, the ProxyCommand bridge, the generated SSH configuration
// and the forwarder that runs on a workspace.
#pragma once

#include "base/context.h"
#include "cli/command.h"

namespace vx::ssh {

extern const cli::Command sshCommand;
extern const cli::Command sshProxyCommand;
extern const cli::Command installConfigCommand;
extern const cli::Command forwardCommand;

Result<int> cmdSSH(Context& ctx, const Args& args);
Result<int> cmdSSHProxy(Context& ctx, const Args& args);
Result<int> cmdInstallConfig(Context& ctx, const Args& args);
Result<int> cmdForward(Context& ctx, const Args& args);

}  // namespace vx::ssh
