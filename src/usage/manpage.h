// The manual page vx(1), in roff, made from the tables of the help screen.
#pragma once

#include <string>
#include <string_view>

namespace vx::usage {

// The page for this version of vx. The same tables give the same page, byte
// for byte: it carries no date.
std::string manPage(std::string_view version);

}  // namespace vx::usage
