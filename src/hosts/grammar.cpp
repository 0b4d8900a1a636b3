// The forms of vx host, told apart once the output flag is out.
#include "hosts/catalogue.h"

namespace vx::hosts {

Result<HostArgs> parseHostArgs(const Args& args) {
  HostArgs a;
  if (args.empty() || args[0] == "ls" || args[0] == "list") {
    if (args.size() > 1) return failf("{}", kHostUsage);
    a.list = true;
    return a;
  }
  if (args[0] == "console" && args.size() >= 2) {
    if (args.size() > 2) return failf("{}", kHostUsage);
    a.console = true;
    a.name = args[1];
    return a;
  }
  if (args.size() > 1) return failf("{}", kHostUsage);
  a.name = args[0];
  return a;
}

}  // namespace vx::hosts
