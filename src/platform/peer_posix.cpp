// The owner of a loopback TCP connection, read from the kernel's socket
// tables (/proc/net/tcp and tcp6 on Linux).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/platform.h"

namespace vx::platform {

namespace {
// The uid owning the socket whose local port is `from` and remote port `to`,
// from one table; -1 when the table has no such line. Sockets in TIME_WAIT
// (state 06) belong to no process any more and are listed with uid 0, so an
// old connection that used the same ports is never taken for the live one.
long ownerIn(const char* table, uint16_t from, uint16_t to) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    if (!row || state == "06") continue;
    auto port = [](const std::string& addr) {
      size_t colon = addr.rfind(':');
      return colon == std::string::npos ? -1L : std::strtol(addr.c_str() + colon + 1, nullptr, 16);
    };
    // Only connections between loopback addresses count.
    auto loopback = [](const std::string& addr) {
      std::string ip = addr.substr(0, addr.rfind(':'));
      return ip == "0100007F" || ip == "00000000000000000000000001000000" ||
             ip == "0000000000000000FFFF00000100007F";
    };
    if (port(local) == from && port(remote) == to && loopback(local) && loopback(remote))
      return uid;
  }
  return -1;
}
}  // namespace

Result<bool> loopbackPeerIsSameUser(uint16_t localPort, uint16_t peerPort) {
#ifdef __linux__
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    long uid = ownerIn(table, peerPort, localPort);
    if (uid >= 0) return uid == long(::geteuid());
  }
  return failf("the connecting socket is not in the TCP table");
#else
  return failf("cannot tell who owns local connections on this system");
#endif
}

}  // namespace vx::platform
