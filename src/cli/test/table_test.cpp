// The command table: the help screen it makes, the policies of each command
// line, and the records' own texts.
#include <gtest/gtest.h>

#include <set>

#include "base/version.h"
#include "cli/app.h"
#include "cli/help.h"

namespace vx::cli {
namespace {

// Holds the real commandTable() to three things: the exact help screen made from it, the record
// and policies that findCommand yields for given command lines, and the rules each record must
// keep by itself. The table is the one shared input, and no handler runs. The screen is spelled
// out in full, so a change to an entry, to the order of entries or to the Env part needs the same
// change here. Only the default API origin is looked up, not written out.
TEST(CommandTable, MakesTheFixedHelpScreen) {
  // A std::string, since + cannot join two literals. Adjacent literals merge before + applies, so
  // the expected text is one long literal, the origin and a second long literal.
  const std::string origin(defaultAPIOrigin());
  // The install-config synopsis is the widest here that shares a line with its description: it
  // takes 30 characters with the indent, which leaves one space before the description column.
  EXPECT_EQ(
      helpScreen(commandTable()),
      "vx - Orvanta workspace CLI\n"
      "\n"
      "Usage:\n"
      "  vx login [--api URL] [--no-browser]\n"
      "                               Sign in (device-code); stores a token.\n"
      "  vx login --service [--api URL]\n"
      "                               Sign in as a machine identity for CI/automation,\n"
      "                               using VX_CLIENT_ID and VX_CLIENT_SECRET. No browser.\n"
      "  vx status [--api URL]        Show who you are signed in as and token expiry.\n"
      "  vx logout [--all]            Revoke CLI tokens (all devices); --all drops the key.\n"
      "  vx sessions [-o json|yaml|name]\n"
      "                               List the devices signed in to the CLI.\n"
      "  vx sessions revoke <id>      Sign one device out.\n"
      "  vx ls [-o json|yaml|name]    List your workspaces.\n"
      "  vx start <workspace> [--wait] [--timeout 15m]\n"
      "                               Start a stopped workspace; --wait returns once it is up.\n"
      "  vx stop <workspace>          Stop a workspace. Its files stay; its GPU is released.\n"
      "  vx ssh <workspace> [args]    Connect over SSH (sets up a key automatically).\n"
      "  vx host [-o json|yaml|name]  List the remote hosts you can reach.\n"
      "  vx host <name>               Open a terminal on one.\n"
      "  vx host console <name>       Open its serial console, through its management "
      "controller.\n"
      "  vx host rdp [--no-launch] <name>\n"
      "                               Open a Windows desktop in your own RDP client (mstsc,\n"
      "                               Windows App, xfreerdp); --no-launch only prints where to "
      "connect.\n"
      "  vx kube [-o json|yaml|name]  List the Kubernetes clusters you can use.\n"
      "  vx kube login <cluster>      Add one to your kubeconfig and switch to it.\n"
      "  vx kube doctor <cluster>     Find out why a cluster does not connect.\n"
      "  vx kube token <cluster-id>   Print a cluster pass (kubectl calls this).\n"
      "  vx install-config [--remove] Add workspaces to ~/.ssh/config (VS Code, scp, rsync).\n"
      "  vx ssh-proxy <ws|wss-url>    SSH ProxyCommand bridge (used internally).\n"
      "  vx update                    Replace vx with the build this host serves.\n"
      "  vx version                   Print this vx's version.\n"
      "  vx help <command>            Show the usage for one command.\n"
      "\n"
      "Env:\n"
      "  VX_API_URL    API base (default " +
          origin +
          "); --api overrides.\n"
          "  VX_CONFIG_DIR Config dir (default ~/.config/vx).\n"
          "  VX_SERVICE_TOKEN\n"
          "                A vx-svc token to use directly, ahead of the stored token (CI).\n"
          "  VX_CLIENT_ID, VX_CLIENT_SECRET\n"
          "                Machine identity credential for `vx login --service`.\n"
          "  VX_EXPIRY_WARN_HOURS\n"
          "                Warn this many hours before the token expires (default 24; 0 off).\n"
          "  VX_NO_UPDATE_CHECK\n"
          "                Set to anything to stop the daily check for a newer vx.\n");
}

// What the entry does before each command line: the help scan, the daily
// update check and the expiry warning, and which handler gets which words.
TEST(CommandTable, PoliciesOfEachCommandLine) {
  constexpr auto kAll = HelpScan::all;
  constexpr auto kFirstArgument = HelpScan::firstArgument;
  constexpr auto kNoScan = HelpScan::none;
  constexpr auto kNone = ExpiryWarning::none;
  constexpr auto kBefore = ExpiryWarning::beforeHandler;
  constexpr auto kByHandler = ExpiryWarning::byHandler;
  // Several rows show how a command of two words is chosen. `host rdp` without a name falls back
  // to "host", but `kube token` without an id stays "kube token" and keeps that command's
  // policies. "tokens" is not taken for "token", and the second word must come directly after the
  // first, so `kube -o json token id` is plain "kube". Aliases yield the main record: "list" gives
  // "ls" and "--help" gives "-h".
  struct Case {
    Args args;
    std::string_view words;  // the command's words, "" for none
    // ssh looks for a help flag only in its first argument, so in `vx ssh ws -h` the flag is left
    // to the arguments. Commands with no scan receive even a leading -h themselves.
    HelpScan scan;
    // False for `kube token`, which kubectl calls, and for ssh-proxy, as well as for the update,
    // version, help and completion commands.
    bool updateCheck;
    // The plain kube command, its login and its doctor issue the warning from their handlers,
    // while `kube token` has none. For ls, start, stop, ssh, install-config and host it comes
    // before the handler.
    ExpiryWarning expiry;
  } cases[] = {
      {{"login"}, "login", kAll, true, kNone},
      {{"status"}, "status", kAll, true, kNone},
      {{"logout"}, "logout", kAll, true, kNone},
      {{"sessions", "revoke", "x"}, "sessions", kAll, true, kNone},
      {{"ls"}, "ls", kAll, true, kBefore},
      {{"list"}, "ls", kAll, true, kBefore},
      {{"start", "ws"}, "start", kAll, true, kBefore},
      {{"stop", "ws"}, "stop", kAll, true, kBefore},
      {{"ssh", "ws"}, "ssh", kFirstArgument, true, kBefore},
      {{"ssh-proxy", "x"}, "ssh-proxy", kNoScan, false, kNone},
      {{"install-config"}, "install-config", kAll, true, kBefore},
      {{"forward"}, "forward", kNoScan, false, kNone},
      {{"host"}, "host", kAll, true, kBefore},
      {{"host", "console", "x"}, "host", kAll, true, kBefore},
      {{"host", "rdp", "x"}, "host rdp", kAll, true, kBefore},
      {{"host", "rdp"}, "host", kAll, true, kBefore},
      {{"kube"}, "kube", kAll, true, kByHandler},
      {{"kube", "login", "c"}, "kube login", kAll, true, kByHandler},
      {{"kube", "doctor", "c"}, "kube doctor", kAll, true, kByHandler},
      {{"kube", "token", "id"}, "kube token", kAll, false, kNone},
      {{"kube", "token"}, "kube token", kAll, false, kNone},
      {{"kube", "tokens"}, "kube", kAll, true, kByHandler},
      {{"kube", "-o", "json", "token", "id"}, "kube", kAll, true, kByHandler},
      {{"update"}, "update", kAll, false, kNone},
      {{"version"}, "version", kAll, false, kNone},
      {{"--version"}, "version", kAll, false, kNone},
      {{"help", "ls"}, "help", kNoScan, false, kNone},
      {{"-h"}, "-h", kNoScan, false, kNone},
      {{"--help"}, "-h", kNoScan, false, kNone},
      {{"completion", "bash"}, "completion", kNoScan, false, kNone},
      {{"__complete", "bash"}, "__complete", kNoScan, false, kNone},
      {{"bogus"}, "", kAll, true, kNone},
  };
  for (const Case& c : cases) {
    const Command* got = findCommand(commandTable(), c.args);
    std::string where = ::testing::PrintToString(c.args);
    // The "bogus" row expects no record, so its policy columns are not compared, and `continue`
    // keeps the null pointer from being read below.
    if (c.words.empty()) {
      EXPECT_EQ(got, nullptr) << where;
      continue;
    }
    // Ends the whole test on a missing record, since the lines below read through the pointer.
    ASSERT_NE(got, nullptr) << where;
    std::string words(got->word);
    if (!got->subword.empty()) words += " " + std::string(got->subword);
    EXPECT_EQ(words, c.words) << where;
    EXPECT_EQ(got->helpScan, c.scan) << where;
    EXPECT_EQ(got->updateCheck, c.updateCheck) << where;
    EXPECT_EQ(got->expiryWarning, c.expiry) << where;
  }
}

// Walks the table itself, hidden commands included, so a new record is checked without a new row
// here.
TEST(CommandTable, RecordsAreWhole) {
  // Holds the full words of each record, so "kube" and "kube token" can both be present; insert()
  // reports false in `second` for a repeat.
  std::set<std::string> seen;
  for (const Command* c : commandTable()) {
    std::string words(c->word);
    if (!c->subword.empty()) words += " " + std::string(c->subword);
    EXPECT_TRUE(seen.insert(words).second) << "two records for " << words;
    // Comparing two booleans for difference is an exclusive or: exactly one handler must be set,
    // and a record with both or with neither fails.
    EXPECT_NE(c->handler == nullptr, c->tableHandler == nullptr) << words;
    // A usage error names the command it is about.
    for (std::string_view u : c->usage) {
      // Only the first word is required, so a command of two words may share the usage text of its
      // group. The "vx: " seen in front of usage errors is not part of the record.
      EXPECT_TRUE(u.starts_with("usage: vx " + std::string(c->word))) << u;
    }
    // Every synopsis begins with the command's words.
    for (const HelpEntry& e : c->help) {
      // The added space makes the match end at a whole word: for the words "kube token", a
      // synopsis "kube tokens" would fail. Hidden commands have no entries, so the loop passes
      // over them.
      EXPECT_TRUE(e.synopsis == words || e.synopsis.starts_with(words + " ")) << e.synopsis;
    }
    // Every visible command that takes arguments says how to give them.
    bool takesNothing = c->help.size() == 1 && c->help[0].synopsis == words;
    // A command such as `update`, whose only synopsis is its own word, takes no arguments and
    // needs no usage text. Hidden commands and those with a tableHandler are exempt too.
    if (!c->hidden() && !takesNothing && c->tableHandler == nullptr) {
      EXPECT_FALSE(c->usage.empty()) << words;
    }
  }
}

}  // namespace
}  // namespace vx::cli
