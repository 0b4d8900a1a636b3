// SSH access: vx ssh, the ProxyCommand bridge, the generated SSH configuration
// and the forwarder that runs on a workspace.
#pragma once

#include "base/context.h"
#include "cli/command.h"

namespace vx::ssh {

extern const cli::Command kSSHCommand;
extern const cli::Command kSSHProxyCommand;
extern const cli::Command kInstallConfigCommand;
extern const cli::Command kForwardCommand;

Result<int> cmdSSH(Context& ctx, const Args& args);
Result<int> cmdSSHProxy(Context& ctx, const Args& args);
Result<int> cmdInstallConfig(Context& ctx, const Args& args);
Result<int> cmdForward(Context& ctx, const Args& args);

}  // namespace vx::ssh
