// Whole command lines run in-process through runMain against the scripted
// transport: the exit status and the exact bytes on both streams.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cli/app.h"
#include "cli/help.h"
#include "service/testing/fake_http.h"

namespace vx::cli {
namespace {

using namespace std::chrono;

// Replays command lines against canned HTTP answers. Each case registers its answers in a fresh
// testing::TestContext, calls runMain with its arguments, then compares the returned status and
// the two captured streams, so cases share no state. The fake transport fails a test both for a
// request without an answer and for an answer that was not asked for, so a list of answers also
// states which requests a command makes. The last test checks the fake itself by catching those
// two failures.
struct Answer {
  const char* method;
  const char* path;
  int status;
  const char* body;
};

// The records leave out different fields: gpu-1 has no label, gpu-12 neither label nor phase, cpu
// no phase, and each gap shows as "-" in the table. Two names begin with "gpu", which is what
// makes `start gpu` ambiguous.
constexpr const char* kWorkspaces =
    R"({"success":true,"data":[{"name":"gpu-1","phase":"Active"},{"name":"gpu-12"},)"
    R"({"name":"cpu","label":"x","ssh_url":"wss://t/cpu","ssh_ready":true}]})";
// The times are set against the clock fixed in the loop below, 12:00 UTC on 7 March 2025: a
// sign-in at 09:00 gives "3 hours ago", an expiry at noon on the 9th "in 2 days", one on the 1st
// "expired". A null time, a missing time and an empty label print "-". The first id has ten
// characters, of which the table shows eight.
constexpr const char* kSessions =
    R"({"data":[{"id":"abcd1234ef","label":"laptop","signed_in_at":"2025-03-07T09:00:00Z",)"
    R"("last_used_at":null,"expires_at":"2025-03-09T12:00:00Z","current":true},)"
    R"({"id":"ffee0000","label":"","expires_at":"2025-03-01T00:00:00Z"}]})";

// A row with no answers also proves that the command stopped before any request. Hints, such as
// the note for an empty list, are expected on standard error, so that standard output holds
// nothing but the listing.
TEST(RunMain, CommandLines) {
  // Built from the live table, so these rows check the stream and status that go with the help
  // text, not its wording.
  const std::string help = helpScreen(commandTable());
  const Answer workspaces{"GET", "/api/vx/workspaces", 200, kWorkspaces};
  const Answer sessions{"GET", "/api/vx/sessions", 200, kSessions};
  struct Case {
    const char* name;
    // The row with " FFEE " expects a DELETE for ffee0000: the id is trimmed, matched by its
    // beginning without regard to case, and sent in full.
    Args args;
    std::vector<Answer> answers;
    int status;
    std::string out, err;
  } cases[] = {
      // Dispatch and help.
      {"no arguments", {}, {}, 1, "", help},
      {"help flag", {"--help"}, {}, 0, help, ""},
      {"help for one command",
       {"help", "ls"},
       {},
       0,
       "Usage:\n  vx ls [-o json|yaml|name]    List your workspaces.\n",
       ""},
      {"unknown command", {"frobnicate"}, {}, 1, "", "vx: unknown command \"frobnicate\"\n" + help},
      // Usage errors, before any request.
      {"ls with an argument", {"ls", "extra"}, {}, 1, "", "vx: usage: vx ls [-o json|yaml|name]\n"},
      {"unknown format",
       {"ls", "-o", "xml"},
       {},
       1,
       "",
       "vx: unknown output format \"xml\": use json, yaml or name\n"},
      {"sessions format with a word",
       {"sessions", "-o", "json", "revoke", "ab"},
       {},
       1,
       "",
       "vx: usage: vx sessions [-o json|yaml|name]\n"},
      {"sessions unknown word",
       {"sessions", "frob"},
       {},
       1,
       "",
       "vx: usage: vx sessions [-o json|yaml|name | revoke <id>]\n"},
      // Listings.
      {"ls table",
       {"ls"},
       {workspaces},
       0,
       "WORKSPACE  LABEL  SSH    STATUS\n"
       "gpu-1      -      -      Active\n"
       "gpu-12     -      -      -\n"
       "cpu        x      ready  -\n",
       ""},
      {"ls json",
       {"ls", "-o", "json"},
       {{"GET", "/api/vx/workspaces", 200, R"({"data":[{"name":"cpu","label":"<x>"}]})"}},
       0,
       "[\n  {\n    \"name\": \"cpu\",\n    \"label\": \"<x>\",\n    \"phase\": \"\",\n"
       "    \"ssh_url\": \"\",\n    \"ssh_ready\": false\n  }\n]\n",
       ""},
      {"list names", {"list", "-oname"}, {workspaces}, 0, "gpu-1\ngpu-12\ncpu\n", ""},
      {"ls with no workspaces",
       {"ls"},
       {{"GET", "/api/vx/workspaces", 200, R"({"data":[]})"}},
       0,
       "",
       "No workspaces yet. Start one in the web app first.\n"},
      {"sessions table",
       {"sessions"},
       {sessions},
       0,
       "ID          DEVICE  SIGNED IN    LAST USED  EXPIRES\n"
       "abcd1234 *  laptop  3 hours ago  -          in 2 days\n"
       "ffee0000    -       -            -          expired\n",
       "* this device. `vx sessions revoke <id>` signs one device out; `vx logout` signs out all "
       "of "
       "them.\n"},
      {"sessions names", {"sessions", "-o", "name"}, {sessions}, 0, "abcd1234ef\nffee0000\n", ""},
      {"sessions revoke",
       {"sessions", "rm", " FFEE "},
       {sessions, {"DELETE", "/api/vx/sessions/ffee0000", 200, "{}"}},
       0,
       "Signed out ffee0000 (-).\n",
       ""},
      // Names that pick nothing or too much, and what the service refuses.
      {"start ambiguous",
       {"start", "gpu"},
       {workspaces},
       1,
       "",
       "vx: \"gpu\" is ambiguous - matches 2 workspaces (try `vx ls`)\n"},
      {"revoke unknown",
       {"sessions", "revoke", "zz"},
       {sessions},
       1,
       "",
       "vx: no signed-in device matches \"zz\" (see `vx sessions`)\n"},
      {"revoke refused",
       {"sessions", "revoke", "ab"},
       {sessions, {"DELETE", "/api/vx/sessions/abcd1234ef", 403, R"({"message":"not yours"})"}},
       1,
       "",
       "vx: could not sign out abcd1234: not yours\n"},
      {"service message",
       {"ls"},
       {{"GET", "/api/vx/workspaces", 503, R"({"message":"down for maintenance"})"}},
       1,
       "",
       "vx: down for maintenance\n"},
      {"token refused",
       {"sessions"},
       {{"GET", "/api/vx/sessions", 401, "{}"}},
       1,
       "",
       "vx: not authorized - run `vx login` again\n"},
      {"record of the wrong shape",
       {"ls"},
       {{"GET", "/api/vx/workspaces", 200, R"({"data":[{"name":5}]})"}},
       1,
       "",
       "vx: field \"name\" is not a string\n"},
      {"answer that is no envelope",
       {"ls"},
       {{"GET", "/api/vx/workspaces", 200, "[]"}},
       1,
       "",
       "vx: the service's answer is not a JSON object\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared after SCOPED_TRACE so that it is destroyed first: an unused answer is reported when
    // the context ends, and the trace must still name the row then.
    testing::TestContext t;
    // A fixed clock keeps the relative times in the sessions table from changing with the day of
    // the run.
    t.ctx.now = [] { return TimePoint(sys_days(2025y / 3 / 7) + 12h); };
    for (const auto& a : c.answers) t.http->on(a.method, a.path, a.status, a.body);
    int status = runMain(t.ctx, c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(t.err.str(), c.err);
  }
}

// A name from the service inside an error message: escape sequences in it
// (a clipboard write, a screen clear) never reach a terminal, while a program
// reading standard error still gets the name as sent.
TEST(RunMain, ErrorLinesAreCleanedOnATerminalOnly) {
  // Two sequences: ESC ] up to the closing BEL, then ESC [2J.
  const std::string hostile = "gpu\x1b]52;c;aGk=\x07\x1b[2J";
  const std::string list =
      R"({"data":[{"name":"gpu\u001b]52;c;aGk=\u0007\u001b[2J","phase":"Pending"}]})";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    testing::TestContext t;
    t.ctx.stderrIsTerminal = terminal;
    t.env.set("VX_NO_UPDATE_CHECK", "1");  // the daily check looks only at terminals
    t.http->on("GET", "/api/vx/workspaces", 200, list);
    EXPECT_EQ(runMain(t.ctx, {"ssh", "gpu"}), 1);
    // Only ESC and BEL go; the printable rest of both sequences stays in the name, which the
    // message holds twice.
    std::string shown = terminal ? "gpu]52;c;aGk=[2J" : hostile;
    EXPECT_EQ(t.err.str(), "vx: " + shown + " is still starting. `vx start " + shown +
                               " --wait` returns once it is up.\n");
  }
}

// EXPECT_NONFATAL_FAILURE passes only if its block yields exactly one non-fatal failure containing
// the given text.
TEST(FakeHttp, FailsOnUnexpectedRequestsAndUnusedAnswers) {
  // The context must end inside the block, because the unused answer is reported on its
  // destruction.
  EXPECT_NONFATAL_FAILURE(
      {
        testing::TestContext t;
        t.http->on("GET", "/api/vx/workspaces", 200, "{}");
      },
      "answer for GET /api/vx/workspaces never asked for");
  // No answer is registered. EXPECT_FALSE has to hold as well, since its own failure would be a
  // second one in the block.
  EXPECT_NONFATAL_FAILURE(
      {
        testing::TestContext t;
        net::HttpRequest req;
        req.url = "https://api.test/api/vx/sessions";
        EXPECT_FALSE(t.http->send(req));
      },
      "unexpected request GET /api/vx/sessions");
}

}  // namespace
}  // namespace vx::cli
