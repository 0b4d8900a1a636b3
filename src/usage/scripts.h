// The completion scripts that `vx completion <shell>` prints. They hold no
// words of their own: each Tab press asks `vx __complete`, so a script never
// falls behind the vx it runs.
#pragma once

#include <optional>
#include <string_view>

namespace vx::usage {

// The hidden command the scripts call.
inline constexpr std::string_view kCompleteWord = "__complete";

// The script for "bash", "zsh", "fish" or "powershell".
std::optional<std::string_view> completionScript(std::string_view shell);

}  // namespace vx::usage
