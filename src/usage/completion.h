// `vx completion <shell>` and the hidden command its scripts call on every
// Tab press. Both are kept off the help screen and skip the side duties (the
// update check, the expiry warning): shells run them at start-up and while
// the user types.
#pragma once

#include "base/context.h"
#include "cli/command.h"
#include "usage/scripts.h"

namespace vx::usage {

// `vx completion` and `vx __complete`, hidden from the help screen.
extern const cli::Command kCompletionCommand;
extern const cli::Command kCompleteCommand;

// Prints the completion script of one shell.
Result<int> cmdCompletion(Context& ctx, const Args& args);

// `vx __complete <shell> <count> <words...>`: the candidates for the word that
// follows the first <count> words, one a line, quoted as the shell needs.
// Prints nothing rather than an error, and asks the service at most once.
Result<int> cmdComplete(Context& ctx, const Args& args, cli::CommandTable table);

// Quoting for what the shells insert as it is (names are outside input).
std::string bashQuote(std::string_view s);
std::string powershellQuote(std::string_view s);
// A word as the shell will pass it: quotes and escapes taken out.
std::string posixUnquote(std::string_view s);
std::string powershellUnquote(std::string_view s);

}  // namespace vx::usage
