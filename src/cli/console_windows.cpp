// Console modes through GetConsoleMode / SetConsoleMode.
#include "cli/console.h"
#include "platform/platform.h"

namespace vx::cli {

namespace {
// Adds escape-sequence bits to a stream's current console mode and hands back an operation that
// writes the old mode again, which the caller runs when its output is done.
constexpr uint32_t kEnableVirtualTerminalProcessing = 0x0004;
constexpr uint32_t kDisableNewlineAutoReturn = 0x0008;
}  // namespace

Restore enableVTOutput() {
  using platform::Stream;
  auto old = platform::getConsoleMode(Stream::out);
  if (!old) return [] {};
  // A console may refuse the second bit, so the first is then tried alone; if that fails too,
  // there is nothing to restore.
  if (!platform::setConsoleMode(
          Stream::out, *old | kEnableVirtualTerminalProcessing | kDisableNewlineAutoReturn) &&
      !platform::setConsoleMode(Stream::out, *old | kEnableVirtualTerminalProcessing)) {
    return [] {};
  }
  uint32_t mode = *old;
  // Captures the mode by value, since the operation runs after this function has returned.
  return [mode] { platform::setConsoleMode(Stream::out, mode); };
}

std::optional<Restore> enableVTStderr(const Context& ctx) {
  using platform::Stream;
  if (!ctx.stderrIsTerminal) return std::nullopt;
  auto old = platform::getConsoleMode(Stream::err);
  if (!old) return std::nullopt;
  // Unlike for standard output, a refusal is reported to the caller, who then writes without
  // colour.
  if (!platform::setConsoleMode(Stream::err, *old | kEnableVirtualTerminalProcessing)) {
    return std::nullopt;
  }
  uint32_t mode = *old;
  return Restore([mode] { platform::setConsoleMode(Stream::err, mode); });
}

}  // namespace vx::cli
