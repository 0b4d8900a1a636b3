// vx start and vx stop. The service does the work; the client decides from
// the current phase whether to ask at all, and when waiting polls the list.
#include "workspaces/lifecycle.h"

#include <chrono>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/text.h"
#include "cli/console.h"
#include "cli/output.h"
#include "service/api.h"
#include "workspaces/workspaces.h"

namespace vx::workspaces {

namespace {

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
class progressLine {
 public:
  explicit progressLine(Context& ctx) : ctx_(ctx) {
    if (ctx.stderrIsTerminal) restore_ = cli::enableVTStderr();
  }
  ~progressLine() {
    clear();
    if (restore_) (*restore_)();
  }
  bool active() const { return restore_.has_value(); }
  void show(const std::string& text) {
    if (!active()) return;
    ctx_.err << "\r\x1b[K" << text << std::flush;
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    ctx_.err << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  Context& ctx_;
  std::optional<cli::Restore> restore_;
  bool shown_ = false;
};

std::string waitingText(const std::string& name, const std::string& phase, Duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string shownPhase = cli::cleanLine(phase);
  return fmt::format("Waiting for {}: {} ({})", name, shownPhase.empty() ? "-" : shownPhase,
                     formatDuration(secs));
}

}  // namespace

Result<lifecycleArgs> parseLifecycleArgs(std::string_view command, const Args& args,
                                         bool flagsAllowed) {
  std::string usage =
      flagsAllowed ? fmt::format("usage: vx {} <workspace> [--wait] [--timeout 15m]", command)
                   : fmt::format("usage: vx {} <workspace>", command);
  lifecycleArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flagsAllowed && arg == "--wait") {
      a.wait = true;
    } else if (flagsAllowed && arg == "--timeout") {
      if (i + 1 >= args.size()) return fail(Error(usage));
      const std::string& value = args[++i];
      auto d = parseDuration(value);
      if (!d || *d <= Duration(0)) {
        return failf("--timeout wants a duration such as 10m, got {}", quote(value));
      }
      a.timeout = *d;
      a.wait = true;  // a time-out only means something when waiting
    } else if (arg.starts_with("-")) {
      return fail(Error(usage));
    } else if (!a.name.empty()) {
      return fail(Error(usage));
    } else {
      a.name = arg;
    }
  }
  if (a.name.empty()) return fail(Error(usage));
  return a;
}

Result<> startWorkspace(Context& ctx, std::string_view typed, bool wait, Duration timeout,
                        Duration pollInterval, std::ostream& out) {
  auto w = resolveWorkspace(ctx, typed);
  if (!w) return fail(w.error());
  const std::string& name = w->Name;
  std::string shown = cli::cleanLine(name);  // the name in messages for people
  if (w->Phase == "Active") {
    out << fmt::format("{} is already running.\n", shown);
    return {};
  }
  if (w->Phase == "Failed") {
    return failf("{} is failing to start; open it in the web app to see why", shown);
  }
  if (w->Phase == "Deleting") return failf("{} is being deleted", shown);
  // Any phase in between means a start is already under way.
  if (w->Phase == "Stopped") {
    if (auto r = postAction(ctx, name, "start"); !r) return r;
  }
  if (wait) {
    out << fmt::format("Starting {}...\n", shown) << std::flush;
    return waitForActive(ctx, name, timeout, pollInterval, out);
  }
  out << fmt::format(
      "Starting {}. `vx ls` shows it Active when it is ready, or run `vx start {} --wait`.\n",
      shown, shown);
  return {};
}

Result<> waitForActive(Context& ctx, const std::string& name, Duration timeout,
                       Duration pollInterval, std::ostream& out) {
  TimePoint begin = ctx.now();
  // A time-out longer than the clock's range means no deadline at all.
  TimePoint deadline = timeout >= TimePoint::max() - begin ? TimePoint::max() : begin + timeout;
  progressLine progress(ctx);
  std::string shown = cli::cleanLine(name);  // the name in messages for people
  for (;;) {
    auto list = fetchWorkspaces(ctx);
    if (!list) return fail(list.error());
    std::string phase;
    for (const auto& w : *list) {
      if (w.Name == name) {
        phase = w.Phase;
        break;
      }
    }
    if (phase.empty() || phase == "Deleting") return failf("{} is gone", shown);
    if (phase == "Active") {
      progress.clear();
      out << fmt::format("{} is up.\n", shown);
      return {};
    }
    if (phase == "Failed") {
      return failf("{} failed to start; open it in the web app to see why", shown);
    }
    if (phase == "Stopped") return failf("{} was stopped while starting", shown);
    if (ctx.now() > deadline) {
      return failf("{} is not up after {}; it is still starting, check `vx ls`", shown,
                   formatDuration(timeout));
    }
    if (!progress.active()) {
      ctx.pause(pollInterval);
      continue;
    }
    // On a terminal the same wait is cut into ticks so the elapsed time moves.
    for (Duration left = pollInterval; left > Duration(0); left -= kProgressTick) {
      progress.show(waitingText(shown, phase, ctx.now() - begin));
      ctx.pause(std::min(left, kProgressTick));
    }
  }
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
  auto a = parseLifecycleArgs("start", args, true);
  if (!a) return fail(a.error());
  if (auto r = startWorkspace(ctx, a->name, a->wait, a->timeout, kStartPollInterval, ctx.out); !r) {
    return fail(r.error());
  }
  return 0;
}

Result<int> cmdStop(Context& ctx, const Args& args) {
  auto a = parseLifecycleArgs("stop", args, false);
  if (!a) return fail(a.error());
  if (auto r = stopWorkspace(ctx, a->name, ctx.out); !r) return fail(r.error());
  return 0;
}

}  // namespace vx::workspaces
