// vx start and vx stop (not built yet).
#include "workspaces/workspaces.h"

namespace vx::workspaces {

Result<int> cmdStart(Context&, const Args&) { return failf("start: not built yet"); }
Result<int> cmdStop(Context&, const Args&) { return failf("stop: not built yet"); }

}  // namespace vx::workspaces
