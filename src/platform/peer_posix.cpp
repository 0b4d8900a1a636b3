// The owner of a local TCP connection's client socket, read from the kernel's
// socket tables (/proc/net/tcp and tcp6 on Linux).
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace vx::platform {

Result<bool> peerIsSameUser(const TcpEndpoint& peer, const TcpEndpoint& self) {
#ifdef __linux__
  // An IPv6 socket connected to an IPv4 address is listed in tcp6 only.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;  // no IPv6 on this system
    std::ostringstream text;
    text << in.rdbuf();
    if (auto uid = ownerInProcTcpTable(text.str(), peer, self)) return *uid == ::geteuid();
  }
  return failf("the connecting socket is not in the TCP table");
#else
  (void)peer;
  (void)self;
  return failf("cannot tell who owns local connections on this system");
#endif
}

}  // namespace vx::platform
