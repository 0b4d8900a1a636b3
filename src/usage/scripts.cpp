// One script per shell. Each passes the words before the cursor and the
// word under it to `vx __complete <shell> <count> <words...>`, where <count>
// is how many words come before the one under the cursor: shells that drop
// empty arguments (PowerShell, fish's empty current token) lose nothing.
#include "usage/scripts.h"

namespace vx::usage {

namespace {

constexpr std::string_view kBash = R"script(# bash completion for vx
_vx_complete() {
    local typed=("${COMP_WORDS[@]:1:COMP_CWORD}")
    mapfile -t COMPREPLY < <(command vx __complete bash "$((COMP_CWORD - 1))" "${typed[@]}" 2>/dev/null)
}
complete -F _vx_complete vx
)script";

constexpr std::string_view kZsh = R"script(#compdef vx
# zsh completion for vx
_vx() {
  local -a candidates
  candidates=(${(f)"$(command vx __complete zsh $((CURRENT - 2)) "${(@Q)words[2,CURRENT]}" 2>/dev/null)"})
  (( ${#candidates} )) && compadd -- "${candidates[@]}"
}
if [[ "${funcstack[1]}" == _vx ]]; then
  _vx "$@"
else
  compdef _vx vx
fi
)script";

constexpr std::string_view kFish = R"script(# fish completion for vx
function __vx_complete
    set -l typed (commandline -opc)
    set -e typed[1]
    command vx __complete fish (count $typed) $typed (commandline -ct) 2>/dev/null
end
complete -c vx -f -a '(__vx_complete)'
)script";

constexpr std::string_view kPowerShell = R"script(# PowerShell completion for vx
Register-ArgumentCompleter -Native -CommandName 'vx', 'vx.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $typed = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        Select-Object -Skip 1 |
        ForEach-Object { $_.Extent.Text })
    if ($wordToComplete -ne '' -and $typed.Count -gt 0) {
        $typed = @($typed | Select-Object -First ($typed.Count - 1))
    }
    $program = $commandAst.CommandElements[0].Extent.Text
    & $program __complete powershell $typed.Count @typed $wordToComplete 2>$null |
        ForEach-Object {
            $shown = $_
            if ($shown.StartsWith("'")) { $shown = $shown.Substring(1, $shown.Length - 2) -replace '([\u0027\u2018-\u201B])\1', '$1' }
            [System.Management.Automation.CompletionResult]::new($_, $shown, 'ParameterValue', $shown)
        }
}
)script";

}  // namespace

std::optional<std::string_view> completionScript(std::string_view shell) {
  if (shell == "bash") return kBash;
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  if (shell == "powershell") return kPowerShell;
  return std::nullopt;
}

}  // namespace vx::usage
