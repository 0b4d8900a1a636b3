// The owner of a loopback TCP connection on Windows. The check itself (the
// TCP table's owning process, then its token's user) comes with the desktop
// relay that needs it; until then nothing is taken on trust.
#include "platform/platform.h"

namespace vx::platform {

Result<bool> loopbackPeerIsSameUser(uint16_t, uint16_t) {
  return failf("cannot tell who owns local connections on this system yet");
}

}  // namespace vx::platform
