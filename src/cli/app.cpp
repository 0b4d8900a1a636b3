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

int usage(Context& ctx, CommandTable table, int status) {
  write(status == 0 ? ctx.out : ctx.err, helpScreen(table));
  return status;
}

Result<int> cmdVersion(Context& ctx, const Args&) {
  write(ctx.out, fmt::format("vx {} ({}/{})\n", currentVersion(), buildOS(), buildArch()));
  return 0;
}

// `vx help` alone is the help screen; words after the first are ignored.
Result<int> cmdHelp(Context& ctx, const Args& args, CommandTable table) {
  if (args.empty()) return usage(ctx, table, 0);
  write(ctx.out, commandHelp(table, args[0]));
  return 0;
}

Result<int> cmdHelpScreen(Context& ctx, const Args&, CommandTable table) {
  return usage(ctx, table, 0);
}

constexpr HelpEntry kVersionHelp[] = {{"version", "Print this vx's version."}};
constexpr Command kVersionCommand{
    .word = "version",
    .alias = "--version",
    .help = kVersionHelp,
    .updateCheck = false,
    .handler = cmdVersion,
};

constexpr HelpEntry kHelpHelp[] = {{"help <command>", "Show the usage for one command."}};
constexpr FlagSpec kHelpFlags[] = {{"-h", "", "--help"}};
constexpr Command kHelpCommand{
    .word = "help",
    .help = kHelpHelp,
    .helpScan = HelpScan::none,
    .updateCheck = false,
    .tableHandler = cmdHelp,
};

// `vx -h` and `vx --help`: the help screen on standard output.
constexpr Command kHelpFlagCommand{
    .word = "-h",
    .alias = "--help",
    .flags = kHelpFlags,
    .helpScan = HelpScan::none,
    .updateCheck = false,
    .tableHandler = cmdHelpScreen,
};

// The help screen shows the visible commands in this order.
constexpr std::array<const Command*, 23> kTable = {
    &account::kLoginCommand,
    &account::kStatusCommand,
    &account::kLogoutCommand,
    &account::kSessionsCommand,
    &workspaces::kLsCommand,
    &workspaces::kStartCommand,
    &workspaces::kStopCommand,
    &ssh::kSSHCommand,
    &hosts::kHostCommand,
    &desktop::kHostRDPCommand,
    &kube::kKubeCommand,
    &kube::kKubeLoginCommand,
    &kube::kKubeDoctorCommand,
    &kube::kKubeTokenCommand,
    &ssh::kInstallConfigCommand,
    &ssh::kSSHProxyCommand,
    &ssh::kForwardCommand,
    &update::kUpdateCommand,
    &kVersionCommand,
    &kHelpCommand,
    &kHelpFlagCommand,
    &usage::kCompletionCommand,
    &usage::kCompleteCommand,
};

// Commands fail through their result; an exception that still escapes from a
// library is reported the same way instead of aborting the process.
Result<int> runHandler(const Command& c, Context& ctx, const Args& rest) {
  try {
    if (c.tableHandler != nullptr) return c.tableHandler(ctx, rest, kTable);
    return c.handler(ctx, rest);
  } catch (const std::exception& e) {
    return failf("internal error: {}", e.what());
  }
}

// The side duties are best-effort and silent when they fail; an exception from
// one of them must not stop the command it runs before.
template <class F>
void sideDuty(F&& duty) {
  try {
    duty();
  } catch (const std::exception&) {
  }
}

}  // namespace

CommandTable commandTable() {
  return kTable;
}

int runMain(Context& ctx, const Args& args) {
  if (args.empty()) return usage(ctx, kTable, 1);
  const std::string& word = args[0];
  const Command* command = findCommand(kTable, args);

  // An unknown word is scanned like any command, so `vx bogus -h` is help.
  if (wantsHelp(command != nullptr ? command->helpScan : HelpScan::all,
                Args(args.begin() + 1, args.end()))) {
    write(ctx.out, commandHelp(kTable, word));
    return 0;
  }
  if (command == nullptr || command->updateCheck) sideDuty([&] { update::noticeUpdate(ctx); });
  if (command == nullptr) {
    write(ctx.err, fmt::format("vx: unknown command {}\n", quote(word)));
    return usage(ctx, kTable, 1);
  }

  if (command->expiryWarning == ExpiryWarning::beforeHandler)
    sideDuty([&] { account::warnIfTokenExpiring(ctx); });
  Result<int> status = runHandler(
      *command, ctx, Args(args.begin() + std::ptrdiff_t(wordCount(*command)), args.end()));
  ctx.out.flush();
  if (!status) return reportError(ctx, status.error());
  return *status;
}

}  // namespace vx::cli
