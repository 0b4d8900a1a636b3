// The help screen made from the command table, per-command help cut out of
// it, and the help scan of the entry.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cli/command.h"

namespace vx::cli {

// The environment entries of the help screen, in its order.
std::span<const HelpEntry> helpEnvironment();

// The whole help screen: the visible commands' entries in the table's order,
// then the environment. Its layout is what commandHelp parses.
std::string helpScreen(CommandTable table);
// "Usage:\n" + the entries of one command word, or the whole screen when none match.
std::string commandHelp(CommandTable table, std::string_view command);

bool isHelpFlag(std::string_view arg);
// Whether the arguments after the command word ask for help.
bool wantsHelp(HelpScan scan, const Args& rest);

// The command that a command line (the arguments after the program name)
// chooses: a command of two words before the one of its first word; null
// when nothing matches.
const Command* findCommand(CommandTable table, const Args& args);
// How many arguments the command's words take up: 1, or 2 for "kube token".
size_t wordCount(const Command& c);

}  // namespace vx::cli
