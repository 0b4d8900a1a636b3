// vx host.
#include "hosts/hosts.h"

namespace vx::hosts {

Result<int> cmdHost(Context&, const Args&) {
  return failf("host: not built yet");
}

}  // namespace vx::hosts
