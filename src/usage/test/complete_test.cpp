/*
 * Tests shell completion in three layers: the candidates computed from the real command table, the
 * quoting and unquoting of words, and whole runs through cli::runMain. The whole runs take their
 * replies from a fake HTTP service and compare what reaches standard output and standard error.
 * Because the table is the program's own, adding or reordering help entries can change the
 * expected words here.
 */
#include <gtest/gtest.h>

#include "cli/app.h"
#include "service/testing/fake_http.h"
#include "usage/complete.h"
#include "usage/completion.h"

namespace vx::usage {
namespace {

// The list's order is kept, so comparing the joined text checks the order of the candidates as
// well as their presence. An empty list gives "".
std::string texts(const std::vector<Candidate>& list) {
  std::string out;
  for (const Candidate& c : list) out += (out.empty() ? "" : " ") + c.text;
  return out;
}

// Each row gives the words before the cursor and the word under it, then the fixed candidates and
// the kind of names to look up. With "ls -o" before and "y" typed, only "yaml" of the three listed
// values is left. No context is passed, so a row checks which names would be wanted, not the names
// themselves.
TEST(Candidates, FollowTheSynopses) {
  struct Case {
    std::vector<std::string> before;
    std::string current;
    std::string fixed;
    // Rows that leave this out still assert something: no names from the service are wanted at
    // that place.
    NameSource names = NameSource::none;
  } cases[] = {
      {{}, "s", "status sessions start stop ssh ssh-proxy"},
      {{}, "l", "login logout ls"},  // "list" and the hidden commands stay unoffered
      {{}, "f", ""},
      {{"ls"}, "", "-o"},
      {{"ls", "-o"}, "", "json yaml name"},
      {{"ls", "-o"}, "y", "yaml"},
      {{"ls", "-ojson"}, "", ""},
      {{"login"}, "", "--api --no-browser --service"},
      {{"login", "--service"}, "", "--api"},
      {{"login", "--api"}, "", ""},
      {{"sessions"}, "", "revoke"},
      {{"sessions"}, "-", "-o"},
      {{"start"}, "", "", NameSource::workspaces},
      {{"start", "gpu-1"}, "", "--wait --timeout"},
      {{"start", "gpu-1", "--timeout"}, "", ""},
      {{"ssh"}, "g", "", NameSource::workspaces},
      {{"ssh", "gpu-1"}, "-", ""},  // the rest belongs to ssh
      {{"host"}, "", "console rdp", NameSource::hosts},
      {{"host"}, "-", "-o"},
      {{"host", "rdp"}, "", "", NameSource::hosts},
      {{"host", "rdp"}, "-", "--no-launch"},
      {{"host", "console"}, "", "", NameSource::hosts},
      {{"host", "console", "web"}, "", ""},
      {{"kube"}, "", "login doctor token"},
      {{"kube", "login"}, "", "", NameSource::clusters},
      {{"kube", "doctor"}, "", "", NameSource::clusters},
      {{"kube", "token"}, "", "", NameSource::clusterIDs},
      {{"help"}, "ho", "host"},
      {{"nothing"}, "", ""},
      {{"update"}, "", ""},
  };
  for (const Case& c : cases) {
    Candidates got = candidatesFor(cli::commandTable(), c.before, c.current);
    std::string where = ::testing::PrintToString(c.before) + " " + c.current;
    EXPECT_EQ(texts(got.fixed), c.fixed) << where;
    EXPECT_EQ(got.names, c.names) << where;
  }
}

TEST(Candidates, CommandsCarryTheirDescription) {
  Candidates got = candidatesFor(cli::commandTable(), {}, "upd");
  // An assertion that stops the test, since the next line indexes the first element.
  ASSERT_EQ(got.fixed.size(), 1u);
  EXPECT_EQ(got.fixed[0].description, "Replace vx with the build this host serves.");
}

// Each name is quoted for both shells, compared with the exact text, then unquoted again. The way
// back matters because a candidate already inserted on the command line returns in quoted form at
// the next Tab.
TEST(Quoting, ShellsReadBackTheName) {
  struct Case {
    std::string_view name, bash, powershell;
  } cases[] = {
      {"gpu-1", "gpu-1", "gpu-1"},
      {"gpu 2", "gpu\\ 2", "'gpu 2'"},
      {"it's", "it\\'s", "'it''s'"},
      {"$(rm -rf ~)", "\\$\\(rm\\ -rf\\ \\~\\)", "'$(rm -rf ~)'"},
      {"a;b|c&d`e`", "a\\;b\\|c\\&d\\`e\\`", "'a;b|c&d`e`'"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'"},
      // PowerShell ends a single-quoted word at U+2018..U+201B too: each is doubled.
      {"a\u2019;Start-Process calc;\u2019", "a\u2019\\;Start-Process\\ calc\\;\u2019",
       "'a\u2019\u2019;Start-Process calc;\u2019\u2019'"},
      {"\u2018\u2019\u201a\u201b'", "\u2018\u2019\u201a\u201b\\'",
       "'\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b''"
       "'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bashQuote(c.name), c.bash);
    EXPECT_EQ(posixUnquote(bashQuote(c.name)), c.name);
    EXPECT_EQ(powershellQuote(c.name), c.powershell);
    EXPECT_EQ(powershellUnquote(powershellQuote(c.name)), c.name);
  }
  // The word under the cursor may hold a quote that is not closed yet; it still has to read as the
  // plain prefix "gp".
  EXPECT_EQ(posixUnquote("'gp"), "gp");
  EXPECT_EQ(posixUnquote("\"a\\\"b\""), "a\"b");
  // PowerShell escapes with a backtick inside double quotes where the POSIX shells use a
  // backslash.
  EXPECT_EQ(powershellUnquote("\"a`\"b\""), "a\"b");
  // PowerShell takes the curly single quotes as quotes too, so they open and close a word here.
  EXPECT_EQ(powershellUnquote("\u2018gpu 2\u2019"), "gpu 2");
  // Inside a word that is still open, a doubled curly quote stands for one of them, as with the
  // plain quote.
  EXPECT_EQ(powershellUnquote("'it\u2019\u2019s"), "it\u2019s");
}

// One complete run of vx, done in the constructor: the replies are set up first, because runMain
// may ask for them at once, and the output is then read from t. Without a script no reply is
// prepared.
struct Line {
  vx::testing::TestContext t;
  int status = -1;
  explicit Line(Args args, std::function<void(vx::testing::FakeHttp&)> script = {}) {
    if (script) script(*t.http);
    status = cli::runMain(t.ctx, args);
    t.http->expectAllUsed();
  }
};

constexpr std::string_view kWorkspaces =
    R"({"success":true,"data":[{"name":"gpu-1"},{"name":"gpu 2"},{"name":"gpu\u001b[2Jx"},)"
    R"({"name":"gpu-\u202eevil"},{"name":"other"}]})";

TEST(CompleteCommand, NamesFromTheServiceQuotedForEachShell) {
  auto workspaces = [](vx::testing::FakeHttp& h) {
    h.on("GET", "/api/vx/workspaces", 200, std::string(kWorkspaces));
  };
  // The count 1 says that "start" comes before the cursor, which leaves "gp" as the word to
  // complete. Four names begin with it, but the two with control characters must not be offered,
  // so two lines remain.
  Line bash({"__complete", "bash", "1", "start", "gp"}, workspaces);
  EXPECT_EQ(bash.status, 0);
  EXPECT_EQ(bash.t.out.str(), "gpu-1\ngpu\\ 2\n");
  EXPECT_EQ(bash.t.err.str(), "");
  // One Tab press makes one request; the assertion also guards the indexing below.
  ASSERT_EQ(bash.t.http->seen.size(), 1u);
  ASSERT_TRUE(bash.t.http->seen[0].timeout.has_value());
  // The user is waiting at the prompt, so the request must carry a limit of no more than the two
  // seconds the manual page states.
  EXPECT_LE(bash.t.http->seen[0].timeout->count(), 2000);

  // The zsh script removes the quotes from the words before passing them and adds candidates with
  // compadd, which does its own quoting, so the name goes in and out plain.
  Line zsh({"__complete", "zsh", "1", "start", "gpu "}, workspaces);
  EXPECT_EQ(zsh.t.out.str(), "gpu 2\n");
  // PowerShell passes the word as typed, with its open quote. It has to be unquoted to match "gpu
  // 2", and the answer comes back quoted as a whole.
  Line pwsh({"__complete", "powershell", "1", "ssh", "'gpu "}, workspaces);
  EXPECT_EQ(pwsh.t.out.str(), "'gpu 2'\n");
  // The current word may be left out (an empty argument some shells drop).
  Line fish({"__complete", "fish", "1", "ssh"}, workspaces);
  EXPECT_EQ(fish.t.out.str(), "gpu-1\ngpu 2\nother\n");
}

TEST(CompleteCommand, QuietWithoutTheService) {
  // A refusal by the service must not spill into the user's prompt: status 0 and nothing on either
  // stream.
  Line refused({"__complete", "bash", "1", "start", ""}, [](vx::testing::FakeHttp& h) {
    h.on("GET", "/api/vx/workspaces", 401, R"({"success":false})");
  });
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.t.out.str(), "");
  EXPECT_EQ(refused.t.err.str(), "");

  // Line builds its context and runs at once, so a test that changes the environment first needs a
  // context of its own.
  vx::testing::TestContext signedOut;
  signedOut.env.set("VX_SERVICE_TOKEN", "");
  EXPECT_EQ(cli::runMain(signedOut.ctx, {"__complete", "bash", "2", "kube", "login", ""}), 0);
  EXPECT_EQ(signedOut.out.str(), "");
  EXPECT_EQ(signedOut.err.str(), "");
}

// Fixed words need no service, and a help flag among the words is a word to
// complete, not a request for help.
TEST(CompleteCommand, FixedWordsAskNothing) {
  Line run({"__complete", "fish", "1", "ls", "-"});
  EXPECT_EQ(run.t.out.str(), "-o\n");
  // For fish a command's description follows it after a tab.
  Line words({"__complete", "fish", "0", "ve"});
  EXPECT_EQ(words.t.out.str(), "version\tPrint this vx's version.\n");
  Line help({"__complete", "bash", "2", "ls", "-h", ""});
  EXPECT_EQ(help.t.out.str(), "");
  // The count claims nine words but only one follows; this too ends quietly with status 0.
  Line bad({"__complete", "bash", "9", "ls"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.t.out.str(), "");
}

TEST(CompletionCommand, ScriptsAndUsage) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    Line run({"completion", shell});
    EXPECT_EQ(run.status, 0);
    // The shell's name must follow the hidden command, which catches a script returned for the
    // wrong shell.
    EXPECT_NE(run.t.out.str().find("__complete " + shell), std::string::npos) << shell;
  }
  // Unlike the hidden command, this one is typed by the user, so its mistakes are reported.
  Line unknown({"completion", "tcsh"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.t.err.str(),
            "vx: unknown shell \"tcsh\" - use bash, zsh, fish or powershell\n");
  Line none({"completion"});
  EXPECT_EQ(none.t.err.str(), "vx: usage: vx completion bash|zsh|fish|powershell\n");
}

}  // namespace
}  // namespace vx::usage
