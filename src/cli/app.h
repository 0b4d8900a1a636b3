// The entry: help requests, the side duties before commands, and dispatch.
#pragma once

#include "base/context.h"
#include "cli/command.h"

namespace vx::cli {

// Every command of vx, in the help screen's order.
CommandTable commandTable();

// Runs one command line (the arguments after the program name) and returns the
// process's exit status. Errors of handlers are printed here, as "vx: " and the
// message on standard error with status 1: the one way a command fails.
int runMain(Context& ctx, const Args& args);

}  // namespace vx::cli
