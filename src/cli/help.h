// The help screen, per-command help cut out of it, and the rules of the entry
// that decide about help requests and the daily update check.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vx::cli {

// One entry of the help screen: a command's synopsis (what follows "vx ") or
// an environment variable's name, and a description of one or two lines.
struct HelpEntry {
  std::string_view synopsis;
  std::string_view line1;
  std::string_view line2 = {};
};
// The tables the help screen is made from, in its order; the man page and
// shell completion are made from them too.
std::span<const HelpEntry> helpCommands();
std::span<const HelpEntry> helpEnvironment();

// The whole help screen; its layout is what commandHelp parses.
const std::string& helpScreen();
// "Usage:\n" + the entries of one command word, or the whole screen when none match.
std::string commandHelp(std::string_view command);

bool isHelpFlag(std::string_view arg);
// Whether the arguments after the command word ask for help.
bool wantsHelp(std::string_view command, const Args& rest);
// Commands that skip the daily update check.
bool quietCommand(std::string_view command, const Args& rest);

}  // namespace vx::cli
