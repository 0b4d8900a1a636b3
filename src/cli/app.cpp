// The command table and the one exit path of every command.
#include "cli/app.h"

#include <array>
#include <string_view>

#include <fmt/core.h>

#include "account/account.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/help.h"
#include "cli/output.h"
#include "desktop/desktop.h"
#include "hosts/hosts.h"
#include "kube/kube.h"
#include "ssh/ssh.h"
#include "update/update.h"
#include "usage/completion.h"
#include "workspaces/workspaces.h"

namespace vx::cli {

namespace {

// `vx host rdp ...` opens a desktop; every other form of `vx host` is the list
// or a terminal.
Result<int> cmdHostOrDesktop(Context& ctx, const Args& args) {
  if (args.size() >= 2 && args[0] == "rdp")
    return desktop::cmdHostRDP(ctx, Args(args.begin() + 1, args.end()));
  return hosts::cmdHost(ctx, args);
}

struct Command {
  std::string_view word;
  Result<int> (*handler)(Context&, const Args&);
  bool expiryWarning;
};

constexpr std::array kCommands = {
    Command{"login", account::cmdLogin, false},
    Command{"status", account::cmdStatus, false},
    Command{"logout", account::cmdLogout, false},
    Command{"sessions", account::cmdSessions, false},
    Command{"ls", workspaces::cmdLs, true},
    Command{"list", workspaces::cmdLs, true},
    Command{"start", workspaces::cmdStart, true},
    Command{"stop", workspaces::cmdStop, true},
    Command{"ssh", ssh::cmdSSH, true},
    Command{"ssh-proxy", ssh::cmdSSHProxy, false},
    Command{"install-config", ssh::cmdInstallConfig, true},
    Command{"forward", ssh::cmdForward, false},
    Command{"host", cmdHostOrDesktop, true},
    Command{"kube", kube::cmdKube, false},
    Command{"update", update::cmdUpdate, false},
};

void write(std::ostream& s, std::string_view text) {
  s.write(text.data(), std::streamsize(text.size()));
  s.flush();
}

// An error's message carries names as the service sent them ("%q matches
// %s"); on a terminal their escape sequences would act, so it is cleaned there
// and left exact for a program reading standard error.
int reportError(Context& ctx, const Error& e) {
  const std::string& message = e.message();
  write(ctx.err, fmt::format("vx: {}\n", ctx.stderrIsTerminal ? cleanLines(message) : message));
  return 1;
}

int usage(Context& ctx, int status) {
  write(status == 0 ? ctx.out : ctx.err, helpScreen());
  return status;
}

}  // namespace

namespace {
// Commands fail through their result; an exception that still escapes from a
// library is reported the same way instead of aborting the process.
Result<int> runHandler(const Command& c, Context& ctx, const Args& rest) {
  try {
    return c.handler(ctx, rest);
  } catch (const std::exception& e) {
    return failf("internal error: {}", e.what());
  }
}
}  // namespace

int runMain(Context& ctx, const Args& args) {
  if (args.empty()) return usage(ctx, 1);
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());

  // Completion stays off the help screen and out of the side duties: shells
  // run it at start-up and on every Tab press.
  if (word == "completion" || word == usage::kCompleteCommand) {
    Result<int> status =
        word == "completion" ? usage::cmdCompletion(ctx, rest) : usage::cmdComplete(ctx, rest);
    if (status) return *status;
    return reportError(ctx, status.error());
  }

  if (wantsHelp(word, rest)) {
    write(ctx.out, commandHelp(word));
    return 0;
  }
  if (!quietCommand(word, rest)) update::noticeUpdate(ctx);

  if (word == "-h" || word == "--help") return usage(ctx, 0);
  if (word == "help") {
    if (rest.empty()) return usage(ctx, 0);
    write(ctx.out, commandHelp(rest[0]));
    return 0;
  }
  if (word == "version" || word == "--version") {
    write(ctx.out, fmt::format("vx {} ({}/{})\n", currentVersion(), buildOS(), buildArch()));
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.word != word) continue;
    if (c.expiryWarning) account::warnIfTokenExpiring(ctx);
    Result<int> status = runHandler(c, ctx, rest);
    ctx.out.flush();
    if (!status) return reportError(ctx, status.error());
    return *status;
  }
  write(ctx.err, fmt::format("vx: unknown command {}\n", quote(word)));
  return usage(ctx, 1);
}

}  // namespace vx::cli
