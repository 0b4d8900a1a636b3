// The daily update check before most commands: at most one manifest request a
// day per API base, and a notice on a terminal while the served build differs
// from the running one. Nothing here ever fails a command.
#include <chrono>

#include <fmt/core.h>

#include "base/timefmt.h"
#include "base/version.h"
#include "cli/console.h"
#include "net/http.h"
#include "platform/platform.h"
#include "service/config.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/state.h"
#include "update/update.h"
#include "update/version.h"

namespace vx::update {

namespace {
constexpr auto kCheckEvery = std::chrono::hours(24);
// The check runs before the user's command: a slow service may hold it this long, once a day.
constexpr auto kCheckDeadline = std::chrono::seconds(2);

bool checkDue(const updateState& stored, const std::string& api, TimePoint now) {
  // A missing state, or the zero time written for an unset one, is due.
  if (stored.API != api || !stored.Checked || isZeroTime(*stored.Checked)) return true;
  // A check time in the future waits for 24 hours after it, like any other.
  return timeBetween(*stored.Checked, now) > kCheckEvery;
}

void check(Context& ctx) {
  std::string api = service::apiBase(ctx.env);
  updateState state = loadUpdateState(ctx.env);
  bool hashedNow = false;
  if (checkDue(state, api, ctx.now())) {
    // Whatever the outcome, the check is not repeated for a day; a failed one
    // leaves no digests, so no notice until a later check succeeds.
    updateState fresh;
    fresh.Checked = ctx.now();
    fresh.API = api;
    fresh.SeenNotes = state.SeenNotes;
    if (auto served = fetchServed(ctx.http(), api, kCheckDeadline);
        served && !served->digest.empty()) {
      if (auto self = selfHash(ctx)) {
        fresh.Latest = served->digest;
        fresh.Current = *self;
        fresh.LatestVersion = served->version;
        hashedNow = true;
      }
    }
    saveUpdateState(ctx.env, fresh);
    state = fresh;
  }
  if (state.Latest.empty() || state.Latest == state.Current) return;
  // The executable may have been replaced since it was last hashed.
  if (!hashedNow) {
    if (auto self = selfHash(ctx); self && *self != state.Current) {
      state.Current = *self;
      saveUpdateState(ctx.env, state);
    }
  }
  if (state.Latest != state.Current) printUpdateNotice(ctx, state.LatestVersion);
}
}  // namespace

std::string updateNotice(std::string_view servedVersion) {
  if (newerVersion(servedVersion, currentVersion())) {
    return fmt::format("vx: version {} is available (you have {}). Run `vx update`.", servedVersion,
                       currentVersion());
  }
  return "vx: an update is available. Run `vx update`.";
}

void printUpdateNotice(Context& ctx, std::string_view servedVersion) {
  std::string text = updateNotice(servedVersion);
  std::optional<cli::Restore> restore;
  if (ctx.env.get("NO_COLOR").empty()) restore = cli::enableVTStderr(ctx);
  if (restore) text = "\x1b[31m" + text + "\x1b[0m";
  ctx.err << text << '\n';
  ctx.err.flush();
  if (restore) (*restore)();
}

void noticeUpdate(Context& ctx) {
  // The previous update's executable goes first, even with the check switched off.
  // Builds moved out of an update's way are looked for only where a running
  // build's file could not be removed: the search reads the directory.
  if (auto self = selfPath(ctx)) removeOldBuilds(*self, !platform::canRemoveRunningProgram());
  if (!ctx.env.get("VX_NO_UPDATE_CHECK").empty()) return;
  if (!ctx.stderrIsTerminal) return;
  try {
    check(ctx);
  } catch (const std::exception&) {
    // A check that went wrong in an unforeseen way still lets the command run.
  }
}

}  // namespace vx::update
