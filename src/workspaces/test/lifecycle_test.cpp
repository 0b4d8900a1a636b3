#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "service/testing/fake_http.h"
#include "workspaces/lifecycle.h"

namespace vx::workspaces {
namespace {

using namespace std::chrono_literals;

// Queues one answer of the workspace list per list given; none: the request fails.
void scriptLists(testing::FakeHttp& http, const std::vector<std::string>& lists) {
  if (lists.empty()) http.fail("GET", "/api/vx/workspaces", Error("connection refused"));
  for (const auto& data : lists) {
    http.on("GET", "/api/vx/workspaces", 200, R"({"success":true,"data":)" + data + "}");
  }
}

std::string phase(const char* p) {
  return std::string(R"([{"name":"gpu-1","phase":")") + p +
         R"("},{"name":"gpu-12","phase":"Active"}])";
}

TEST(WaitForActive, EndsOnEachPhase) {
  struct Case {
    const char* name;
    std::vector<std::string> lists;
    Duration timeout;
    std::string error;  // "" for success
    int polls;
  } cases[] = {
      {"up after one wait", {phase("Starting"), phase("Active")}, 15min, "", 2},
      {"failed",
       {phase("Starting"), phase("Failed")},
       15min,
       "gpu-1 failed to start; open it in the web app to see why",
       2},
      {"stopped", {phase("Stopped")}, 15min, "gpu-1 was stopped while starting", 1},
      {"deleting", {phase("Deleting")}, 15min, "gpu-1 is gone", 1},
      {"empty phase", {phase("")}, 15min, "gpu-1 is gone", 1},
      {"vanished", {R"([{"name":"gpu-12","phase":"Active"}])"}, 15min, "gpu-1 is gone", 1},
      // Polls at 0, 5, 10 and 15 s: only the last one is past the deadline.
      {"deadline",
       {phase("Starting"), phase("Pending"), phase("Starting"), phase("Starting")},
       12s,
       "gpu-1 is not up after 12s; it is still starting, check `vx ls`",
       4},
      {"list fails", {}, 15min, "connection refused", 1},
      // Now plus 2,100,000 hours is past the end of the clock: no deadline.
      {"time-out beyond the clock's range", {phase("Starting"), phase("Active")}, 2100000h, "", 2},
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    scriptLists(*t.http, c.lists);
    TimePoint clock = TimePoint{} + 494000h;  // late 2026
    std::vector<Duration> sleeps;
    t.ctx.now = [&] { return clock; };
    t.ctx.sleep = [&](Duration d) {
      sleeps.push_back(d);
      clock += d;
    };

    auto r = waitForActive(t.ctx, "gpu-1", c.timeout, 5s, t.out);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
    EXPECT_EQ(t.out.str(), c.error.empty() ? "gpu-1 is up.\n" : "") << c.name;
    EXPECT_EQ(t.http->seen.size(), size_t(c.polls)) << c.name;
    EXPECT_EQ(sleeps, std::vector<Duration>(size_t(c.polls - 1), 5s)) << c.name;
    EXPECT_EQ(t.err.str(), "") << c.name;  // not a terminal: no waiting line
  }
}

// On a terminal (as the context says) the wait shows one line, redrawn in
// place each second with the phase and the time waited, and wiped at the end.
TEST(WaitForActive, WaitingLineOnATerminal) {
  testing::TestContext t;
  t.ctx.stderrIsTerminal = true;
  scriptLists(*t.http, {phase("Starting"), phase("Pend\\u0007ing"), phase("Active")});
  TimePoint clock = TimePoint{} + 494000h;
  t.ctx.now = [&] { return clock; };
  t.ctx.sleep = [&](Duration d) { clock += d; };

  ASSERT_TRUE(waitForActive(t.ctx, "gpu-1", 15min, 2s, t.out));
  EXPECT_EQ(t.out.str(), "gpu-1 is up.\n");
  EXPECT_EQ(t.err.str(),
            "\r\x1b[KWaiting for gpu-1: Starting (0s)"
            "\r\x1b[KWaiting for gpu-1: Starting (1s)"
            "\r\x1b[KWaiting for gpu-1: Pending (2s)"
            "\r\x1b[KWaiting for gpu-1: Pending (3s)"
            "\r\x1b[K");
}

// A start asked for while the workspace is stopping would be lost when the
// stop completes: without --wait it fails, with --wait the start request goes
// out once the list shows the workspace Stopped.
TEST(StartWorkspace, WhileStopping) {
  struct Case {
    const char* name;
    bool wait;
    Duration timeout;
    std::vector<std::string> phases;  // one list per poll, after the lookup's "Stopping"
    int startAfter;                   // the start request follows this poll; -1: none
    std::string out, error;
    int sleeps;
  } cases[] = {
      {"without --wait",
       false,
       15min,
       {},
       -1,
       "",
       "gpu-1 is still stopping - run `vx start gpu-1` again once `vx ls` shows it Stopped",
       0},
      {"stopped, then started",
       true,
       15min,
       {"Stopping", "Stopped", "Starting", "Active"},
       1,
       "Waiting for gpu-1 to stop...\nStarting gpu-1...\ngpu-1 is up.\n",
       "",
       2},
      {"started by someone else meanwhile",
       true,
       15min,
       {"Starting", "Active"},
       -1,
       "Waiting for gpu-1 to stop...\nStarting gpu-1...\ngpu-1 is up.\n",
       "",
       0},
      {"already running once stopped",
       true,
       15min,
       {"Active"},
       -1,
       "Waiting for gpu-1 to stop...\ngpu-1 is already running.\n",
       "",
       0},
      {"gone while stopping",
       true,
       15min,
       {""},
       -1,
       "Waiting for gpu-1 to stop...\n",
       "gpu-1 is gone",
       0},
      // Polls at 0, 5 and 10 s: the last one is past the deadline.
      {"still stopping at the deadline",
       true,
       7s,
       {"Stopping", "Stopping", "Stopping"},
       -1,
       "Waiting for gpu-1 to stop...\n",
       "gpu-1 is still stopping after 7s; check `vx ls`",
       2},
      // Both waits share the time-out: polls at 0, 5 (start sent), 5, 10, 15 s.
      {"one time-out for both waits",
       true,
       12s,
       {"Stopping", "Stopped", "Starting", "Starting", "Starting"},
       1,
       "Waiting for gpu-1 to stop...\nStarting gpu-1...\n",
       "gpu-1 is not up after 12s; it is still starting, check `vx ls`",
       3},
  };
  auto list = [](const std::string& p) {
    if (p.empty()) return std::string(R"({"data":[{"name":"gpu-12","phase":"Active"}]})");
    return R"({"data":)" + phase(p.c_str()) + "}";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx::testing::TestContext t;
    t.http->on("GET", "/api/vx/workspaces", 200, list("Stopping"));
    for (int i = 0; i < int(c.phases.size()); ++i) {
      t.http->on("GET", "/api/vx/workspaces", 200, list(c.phases[size_t(i)]));
      if (i == c.startAfter) t.http->on("POST", "/api/vx/workspaces/gpu-1/start", 200, "{}");
    }
    TimePoint clock = TimePoint{} + 494000h;
    int sleeps = 0;
    t.ctx.now = [&] { return clock; };
    t.ctx.sleep = [&](Duration d) {
      ++sleeps;
      clock += d;
    };
    auto r = startWorkspace(t.ctx, "gpu-1", c.wait, c.timeout, 5s, t.out);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(sleeps, c.sleeps);
    t.http->expectAllUsed();
  }
}

}  // namespace
}  // namespace vx::workspaces
