// Escape-sequence processing of the console for one stream (Windows consoles
// interpret colours and cursor movement only when their mode says so).
#pragma once

#include <functional>
#include <optional>

#include "base/context.h"

namespace vx::cli {

using Restore = std::function<void()>;

// Standard output; always returns a restore operation (possibly a no-op).
Restore enableVTOutput();
// Standard error; none when nothing was changed (then write without colour):
// when the context says it is no terminal, or its console refuses.
std::optional<Restore> enableVTStderr(const Context& ctx);

}  // namespace vx::cli
