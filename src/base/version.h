// The program's version and the platform it was built for.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// The version text built into the program, trimmed ("1.0.1").
std::string_view currentVersion();
// Operating system and architecture names of this build ("linux", "amd64").
std::string_view buildOS();
std::string_view buildArch();
// The API origin used when neither a flag, VX_API_URL nor the api file names one.
std::string_view defaultAPIOrigin();

}  // namespace vx
