// vx forward: the workspace side of the tunnel. Accepts WebSocket tunnels and
// connects each one to a fixed TCP target.
#include <fmt/core.h>

#include "base/text.h"
#include "net/tunnel.h"
#include "ssh/internal.h"
#include "ssh/ssh.h"

namespace vx::ssh {

Result<ForwardArgs> parseForwardArgs(const Args& args) {
  ForwardArgs f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* dest = nullptr;
    if (a == "-l" || a == "--listen") dest = &f.listen;
    if (a == "-t" || a == "--target") dest = &f.target;
    if (!dest) return failf("forward: unknown arg {}", quote(a));
    // The value is always the next argument, whatever it looks like.
    if (i + 1 >= args.size()) return failf("forward: {} requires a value", a);
    *dest = args[++i];
  }
  return f;
}

Result<int> cmdForward(Context& ctx, const Args& args) {
  auto f = parseForwardArgs(args);
  if (!f) return fail(f.error());
  std::string line = fmt::format("vx forward: ws {} -> tcp {}\n", f->listen, f->target);
  ctx.err.write(line.data(), std::streamsize(line.size()));
  ctx.err.flush();
  auto served = net::serveForward(f->listen, f->target);
  // Serving only ever ends in an error (the address is in use, for instance).
  return fail(wrapf(served.error(), "forward: {}", served.error()));
}

namespace {
constexpr cli::FlagSpec kForwardFlags[] = {{"--listen", "ADDRESS", "-l"},
                                           {"--target", "ADDRESS", "-t"}};
}  // namespace

// Runs on a workspace, where nobody reads help or notices: hidden, with no
// side duties.
constexpr cli::Command kForwardCommand{
    .word = "forward",
    .flags = kForwardFlags,
    .helpScan = cli::HelpScan::none,
    .updateCheck = false,
    .handler = cmdForward,
};

}  // namespace vx::ssh
