// Terminals here interpret escape sequences already: nothing to switch on.
#include "cli/console.h"
#include "platform/platform.h"

namespace vx::cli {

Restore enableVTOutput() {
  return [] {};
}

std::optional<Restore> enableVTStderr(const Context& ctx) {
  // Colour only where a terminal shows it.
  if (!ctx.stderrIsTerminal) return std::nullopt;
  return Restore([] {});
}

}  // namespace vx::cli
