// The manual page vx(1), in roff, made from the command records and the
// help screen's environment table.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace vx::usage {

// The page for this version of vx. The same records give the same page, byte
// for byte: it carries no date.
std::string manPage(cli::CommandTable table, std::string_view version);

}  // namespace vx::usage
