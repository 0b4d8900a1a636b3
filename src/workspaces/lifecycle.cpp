// vx start and vx stop. The service does the work; the client decides from
// the current phase whether to ask at all, and when waiting polls the list.
#include "workspaces/lifecycle.h"

#include <chrono>

#include <fmt/core.h>

#include "base/duration.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/console.h"
#include "cli/output.h"
#include "service/api.h"
#include "workspaces/workspaces.h"

namespace vx::workspaces {

namespace {

constexpr std::string_view kStartUsage = "usage: vx start <workspace> [--wait] [--timeout 15m]";
constexpr std::string_view kStopUsage = "usage: vx stop <workspace>";

using namespace std::chrono_literals;

// How often the list is asked for while waiting for a start.
constexpr Duration kStartPollInterval = 5s;
// How often the waiting line on a terminal is redrawn between polls.
constexpr Duration kProgressTick = 1s;

std::string lifecyclePath(std::string_view name, std::string_view action) {
  return fmt::format("/api/vx/workspaces/{}/{}", service::escapePathSegment(name), action);
}

Result<> postAction(Context& ctx, std::string_view name, std::string_view action) {
  // The answer is the workspace; nothing in it is needed here.
  json answer;
  return service::authedJSON(ctx, "POST", lifecyclePath(name, action), nullptr, &answer);
}

// The one line on a terminal that says what the wait sees; each redraw goes
// back to the line's start and clears it, and clear() leaves nothing behind.
class ProgressLine {
 public:
  explicit ProgressLine(Context& ctx)
      : restore_(cli::enableVTStderr(ctx)), line_(ctx.err, cli::StatusLine::Wipe::eraseEscape) {}
  ~ProgressLine() {
    clear();
    if (restore_) (*restore_)();
  }
  bool active() const { return restore_.has_value(); }
  void show(const std::string& text) {
    if (active()) line_.show(text);
  }
  void clear() { line_.clear(); }

 private:
  std::optional<cli::Restore> restore_;
  cli::StatusLine line_;
};

std::string waitingText(const std::string& name, const std::string& phase, Duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string shownPhase = cli::cleanLine(phase);
  return fmt::format("Waiting for {}: {} ({})", name, shownPhase.empty() ? "-" : shownPhase,
                     formatDuration(secs));
}

// One wait of `vx start`: the polls share one time-out counted from `begin`,
// so a wait for a stop followed by the wait for the start stays within it.
struct PollClock {
  TimePoint begin;
  TimePoint deadline;
  Duration timeout;
  Duration interval;
};

PollClock startPolling(Context& ctx, Duration timeout, Duration interval) {
  TimePoint begin = ctx.now();
  // A time-out longer than the clock's range pins at its end: no deadline at all.
  return {begin, timeAfter(begin, timeout), timeout, interval};
}

// The phase of the workspace named exactly `name` in a fresh list; "" when it
// is not there.
Result<std::string> currentPhase(Context& ctx, const std::string& name) {
  auto list = fetchWorkspaces(ctx);
  if (!list) return fail(list.error());
  for (const auto& w : *list) {
    if (w.Name == name) return w.Phase;
  }
  return std::string();
}

// Sleeps one poll interval. On a terminal the same wait is cut into ticks so
// the elapsed time on the waiting line moves.
void pauseBetweenPolls(Context& ctx, ProgressLine& progress, const PollClock& clock,
                       const std::string& shown, const std::string& phase) {
  if (!progress.active()) {
    ctx.pause(clock.interval);
    return;
  }
  for (Duration left = clock.interval; left > Duration(0); left -= kProgressTick) {
    progress.show(waitingText(shown, phase, ctx.now() - clock.begin));
    ctx.pause(std::min(left, kProgressTick));
  }
}

// Polls until the workspace is no longer "Stopping"; the phase it shows then.
Result<std::string> waitWhileStopping(Context& ctx, const std::string& name,
                                      const PollClock& clock) {
  ProgressLine progress(ctx);
  std::string shown = cli::cleanLine(name);
  for (;;) {
    auto phase = currentPhase(ctx, name);
    if (!phase) return fail(phase.error());
    if (*phase != "Stopping") return phase;
    if (ctx.now() > clock.deadline) {
      return failf("{} is still stopping after {}; check `vx ls`", shown,
                   formatDuration(clock.timeout));
    }
    pauseBetweenPolls(ctx, progress, clock, shown, *phase);
  }
}

Result<> waitUntilActive(Context& ctx, const std::string& name, const PollClock& clock,
                         std::ostream& out) {
  ProgressLine progress(ctx);
  std::string shown = cli::cleanLine(name);  // the name in messages for people
  for (;;) {
    auto phase = currentPhase(ctx, name);
    if (!phase) return fail(phase.error());
    if (phase->empty() || *phase == "Deleting") return failf("{} is gone", shown);
    if (*phase == "Active") {
      progress.clear();
      out << fmt::format("{} is up.\n", shown);
      return {};
    }
    if (*phase == "Failed") {
      return failf("{} failed to start; open it in the web app to see why", shown);
    }
    if (*phase == "Stopped") return failf("{} was stopped while starting", shown);
    if (ctx.now() > clock.deadline) {
      return failf("{} is not up after {}; it is still starting, check `vx ls`", shown,
                   formatDuration(clock.timeout));
    }
    pauseBetweenPolls(ctx, progress, clock, shown, *phase);
  }
}

}  // namespace

Result<LifecycleArgs> parseLifecycleArgs(std::string_view usage, const Args& args,
                                         bool flagsAllowed) {
  LifecycleArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flagsAllowed && arg == "--wait") {
      a.wait = true;
    } else if (flagsAllowed && arg == "--timeout") {
      if (i + 1 >= args.size()) return failf("{}", usage);
      const std::string& value = args[++i];
      auto d = parseDuration(value);
      if (!d || *d <= Duration(0)) {
        return failf("--timeout wants a duration such as 10m, got {}", quote(value));
      }
      a.timeout = *d;
      a.wait = true;  // a time-out only means something when waiting
    } else if (arg.starts_with("-")) {
      return failf("{}", usage);
    } else if (!a.name.empty()) {
      return failf("{}", usage);
    } else {
      a.name = arg;
    }
  }
  if (a.name.empty()) return failf("{}", usage);
  return a;
}

Result<> startWorkspace(Context& ctx, std::string_view typed, bool wait, Duration timeout,
                        Duration pollInterval, std::ostream& out) {
  auto w = resolveWorkspace(ctx, typed);
  if (!w) return fail(w.error());
  const std::string& name = w->Name;
  std::string shown = cli::cleanLine(name);  // the name in messages for people
  std::string phase = w->Phase;
  PollClock clock = startPolling(ctx, timeout, pollInterval);
  // A start sent while the workspace is stopping is lost when the stop
  // completes: it has to wait for "Stopped".
  if (phase == "Stopping") {
    if (!wait) {
      return failf("{} is still stopping - run `vx start {}` again once `vx ls` shows it Stopped",
                   shown, shown);
    }
    out << fmt::format("Waiting for {} to stop...\n", shown) << std::flush;
    auto after = waitWhileStopping(ctx, name, clock);
    if (!after) return fail(after.error());
    if (after->empty()) return failf("{} is gone", shown);
    phase = *after;
  }
  if (phase == "Active") {
    out << fmt::format("{} is already running.\n", shown);
    return {};
  }
  if (phase == "Failed") {
    return failf("{} is failing to start; open it in the web app to see why", shown);
  }
  if (phase == "Deleting") return failf("{} is being deleted", shown);
  // Any phase in between means a start is already under way.
  if (phase == "Stopped") {
    if (auto r = postAction(ctx, name, "start"); !r) return r;
  }
  if (wait) {
    out << fmt::format("Starting {}...\n", shown) << std::flush;
    return waitUntilActive(ctx, name, clock, out);
  }
  out << fmt::format(
      "Starting {}. `vx ls` shows it Active when it is ready, or run `vx start {} --wait`.\n",
      shown, shown);
  return {};
}

Result<> waitForActive(Context& ctx, const std::string& name, Duration timeout,
                       Duration pollInterval, std::ostream& out) {
  return waitUntilActive(ctx, name, startPolling(ctx, timeout, pollInterval), out);
}

Result<> stopWorkspace(Context& ctx, std::string_view typed, std::ostream& out) {
  auto w = resolveWorkspace(ctx, typed);
  if (!w) return fail(w.error());
  const std::string& name = w->Name;
  std::string shown = cli::cleanLine(name);  // the name in messages for people
  if (w->Phase == "Stopped") {
    out << fmt::format("{} is already stopped.\n", shown);
    return {};
  }
  if (w->Phase == "Deleting") return failf("{} is being deleted", shown);
  if (auto r = postAction(ctx, name, "stop"); !r) return r;
  out << fmt::format("Stopped {}. Its files stay on its volume; `vx start {}` brings it back.\n",
                     shown, shown);
  return {};
}

Result<int> cmdStart(Context& ctx, const Args& args) {
  auto a = parseLifecycleArgs(kStartUsage, args, true);
  if (!a) return fail(a.error());
  if (auto r = startWorkspace(ctx, a->name, a->wait, a->timeout, kStartPollInterval, ctx.out); !r) {
    return fail(r.error());
  }
  return 0;
}

Result<int> cmdStop(Context& ctx, const Args& args) {
  auto a = parseLifecycleArgs(kStopUsage, args, false);
  if (!a) return fail(a.error());
  if (auto r = stopWorkspace(ctx, a->name, ctx.out); !r) return fail(r.error());
  return 0;
}

namespace {
constexpr cli::HelpEntry kStartHelp[] = {
    {"start <workspace> [--wait] [--timeout 15m]",
     "Start a stopped workspace; --wait returns once it is up."}};
constexpr std::string_view kStartUsages[] = {kStartUsage};
constexpr cli::FlagSpec kStartFlags[] = {{"--wait"}, {"--timeout", "15m"}};
constexpr cli::HelpEntry kStopHelp[] = {
    {"stop <workspace>", "Stop a workspace. Its files stay; its GPU is released."}};
constexpr std::string_view kStopUsages[] = {kStopUsage};
}  // namespace

constexpr cli::Command kStartCommand{
    .word = "start",
    .help = kStartHelp,
    .usage = kStartUsages,
    .flags = kStartFlags,
    .expiryWarning = cli::ExpiryWarning::beforeHandler,
    .handler = cmdStart,
};

constexpr cli::Command kStopCommand{
    .word = "stop",
    .help = kStopHelp,
    .usage = kStopUsages,
    .expiryWarning = cli::ExpiryWarning::beforeHandler,
    .handler = cmdStop,
};

}  // namespace vx::workspaces
