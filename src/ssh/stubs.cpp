// Commands of this subsystem that are not built yet.
#include "ssh/ssh.h"

namespace vx::ssh {

Result<int> cmdSSH(Context&, const Args&) { return failf("ssh: not built yet"); }
Result<int> cmdSSHProxy(Context&, const Args&) { return failf("ssh-proxy: not built yet"); }
Result<int> cmdInstallConfig(Context&, const Args&) { return failf("install-config: not built yet"); }
Result<int> cmdForward(Context&, const Args&) { return failf("forward: not built yet"); }

}  // namespace vx::ssh
