/*
 * Checks the cluster record's derived values, the choice of a cluster by typed name, and the
 * argument rules and listing output of vx kube. The first two groups work on records built in
 * memory. The command tests script the service's answer on a TestContext's fake HTTP client, run
 * cmdKube and compare what reached its out and err streams. Each run gets a fresh context, so
 * output from one case cannot leak into the next. Tables of cases use an empty error text to mean
 * success, except where a comment says otherwise.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "kube/internal.h"
#include "service/testing/fake_http.h"

namespace vx::kube {
namespace {

// Only the name is filled in, which is all that the resolve cases compare.
kubeCluster named(std::string name) {
  kubeCluster c;
  c.Name = std::move(name);
  return c;
}

TEST(KubeCluster, RoutesAndNamespaces) {
  kubeCluster c;
  c.Name = "gpu";
  c.APIURL = "https://api";
  c.CACert = "PEM";
  // ProxyURL is still empty here, so the API address is the main entry; setting it below moves
  // that address to the ".direct" entry.
  ASSERT_EQ(c.routes().size(), 1u);
  EXPECT_EQ(c.routes()[0].Name, "vxks-gpu");
  EXPECT_EQ(c.routes()[0].Server, "https://api");
  EXPECT_EQ(c.routes()[0].CA, "PEM");

  c.ProxyURL = "https://proxy";
  auto r = c.routes();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Name, "vxks-gpu");
  EXPECT_EQ(r[0].Server, "https://proxy");
  EXPECT_EQ(r[0].CA, "");
  EXPECT_EQ(r[1].Name, "vxks-gpu.direct");
  EXPECT_EQ(r[1].Server, "https://api");
  EXPECT_EQ(r[1].CA, "PEM");

  EXPECT_EQ(c.namespaceFor("x"), "x");  // no namespaces: anything goes
  c.Namespaces = {"team-a", "team-b"};
  EXPECT_EQ(c.namespaceFor("team-b"), "team-b");
  // A namespace that is no longer listed, like an empty one, falls back to the first in the list.
  EXPECT_EQ(c.namespaceFor("gone"), "team-a");
  EXPECT_EQ(c.namespaceFor(""), "team-a");
  // Having namespaces does not make a cluster shared: Sharing decides, and its case counts, as the
  // next check shows.
  EXPECT_FALSE(c.shared());
  c.Sharing = "Shared";
  EXPECT_FALSE(c.shared());
  c.Sharing = "shared";
  EXPECT_TRUE(c.shared());
}

// "gpu" is also a prefix of "gpu-2", so the exact match has to win before prefixes are counted. An
// empty name is a prefix of everything: it picks the sole cluster of a list of one and is
// ambiguous with two. The control character in the last case must come back escaped in the
// message.
TEST(ResolveCluster, ExactFirstThenUniquePrefix) {
  std::vector<kubeCluster> two = {named("gpu"), named("gpu-2")};
  struct Case {
    std::vector<kubeCluster> list;
    std::string typed, want, error;
  } cases[] = {
      {two, "gpu", "gpu", ""},
      {two, "gpu-", "gpu-2", ""},
      {two, "g", "", R"("g" matches gpu, gpu-2)"},
      {two, "GPU", "", "no cluster named \"GPU\" - run `vx kube ls` to list them"},
      {two, "", "", R"("" matches gpu, gpu-2)"},
      {{named("only")}, "", "only", ""},
      {{}, "", "", "no cluster named \"\" - run `vx kube ls` to list them"},
      {two, "a\x1b", "", "no cluster named \"a\\x1b\" - run `vx kube ls` to list them"},
  };
  for (const auto& c : cases) {
    auto got = resolveCluster(c.typed, c.list);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which a failed result
      // does not have.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Name, c.want);
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Three shapes of record: c1 has every column filled, c2 is dedicated yet lists a namespace and
// has an empty role and status, and c3 is shared with no namespaces and lacks several keys.
constexpr const char* kList =
    R"({"success":true,"data":[)"
    R"({"id":"c1","name":"gpu","role":"admin","status":"active","region":"eu-1",)"
    R"("sharing":"shared","namespaces":["a","b"],"maintenance_note":"Tue 02:00"},)"
    R"({"id":"c2","name":"big","role":"","status":"","sharing":"dedicated","namespaces":["x"]},)"
    R"({"id":"c3","name":"s2","sharing":"shared"}]})";

// A format flag is accepted only with the listing forms; next to login, token or doctor it gives
// the format usage instead of the general one. Subcommands are matched by case, so "LS" is
// refused.
TEST(CmdKube, ArgumentGrammar) {
  const std::string usage =
      "usage: vx kube [ls | login <cluster> | doctor <cluster> | token <cluster-id>]";
  const std::string formatUsage = "usage: vx kube [ls] -o json|yaml|name";
  struct Case {
    Args args;
    bool lists;
    std::string error;
  } cases[] = {
      {{}, true, ""},
      {{"ls"}, true, ""},
      {{"list"}, true, ""},
      {{"-o", "name"}, true, ""},
      {{"ls", "-o", "json"}, true, ""},
      {{"ls", "x"}, false, usage},
      {{"LS"}, false, usage},
      {{"login"}, false, usage},
      {{"login", "a", "b"}, false, usage},
      {{"token"}, false, usage},
      {{"frob", "x"}, false, usage},
      {{"-o", "json", "login", "x"}, false, formatUsage},
      {{"token", "x", "-o", "yaml"}, false, formatUsage},
      {{"doctor", "x", "--output=name"}, false, formatUsage},
      {{"-o", "xml"}, false, ""},  // the flag's own error
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    // Only the listing cases get a scripted answer, since the others must fail on their arguments.
    if (c.lists) t.http->on("GET", "/api/vx/kube/clusters", 200, kList);
    auto r = cmdKube(t.ctx, c.args);
    if (c.lists) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // With `lists` false, an empty error still demands a failure but leaves its text unchecked.
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

// The words after "kube login", "kube doctor" or "kube token": one name and no
// format, else vx kube's usage errors.
TEST(CmdKube, SubjectOfTheFormsWithACluster) {
  const std::string usage =
      "usage: vx kube [ls | login <cluster> | doctor <cluster> | token <cluster-id>]";
  const std::string formatUsage = "usage: vx kube [ls] -o json|yaml|name";
  struct Case {
    Args args;
    std::string subject, error;
  } cases[] = {
      {{"x"}, "x", ""},
      {{"ls"}, "ls", ""},
      {{}, "", usage},
      {{"a", "b"}, "", usage},
      {{"x", "-o", "yaml"}, "", formatUsage},
      {{"--output=name", "x"}, "", formatUsage},
      {{"a", "b", "-ojson"}, "", formatUsage},
      {{"x", "-o"}, "", "-o needs a format: json, yaml or name"},
  };
  // The format error outranks the count error: "a b -ojson" has two names and still reports the
  // format usage. "ls" is an ordinary cluster name in this position.
  for (const auto& c : cases) {
    auto r = kubeSubject(c.args);
    std::string where = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << where << ": " << r.error().message();
      EXPECT_EQ(*r, c.subject) << where;
    } else {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().message(), c.error) << where;
    }
  }
}

TEST(CmdKube, TableCleansLabelsAndShowsNamespacesOfSharedClusters) {
  testing::TestContext t;
  t.http->on("GET", "/api/vx/kube/clusters", 200, kList);
  ASSERT_TRUE(cmdKube(t.ctx, {}));
  // NAMESPACES depends on sharing: "big" is dedicated, so it shows "all" despite its listed "x",
  // while "s2" is shared with none and shows "-". An empty role or status stays blank, but an
  // empty region or note becomes "-".
  EXPECT_EQ(t.out.str(),
            "NAME  ROLE   STATUS  REGION  NAMESPACES  NOTE\n"
            "gpu   admin  active  eu-1    a,b         Tue 02:00\n"
            "big                  -       all         -\n"
            "s2                   -       -           -\n");
  EXPECT_EQ(t.err.str(), "");
}

TEST(CmdKube, EmptyListIsAMessageOrAnEmptyDocument) {
  testing::TestContext t;
  t.http->on("GET", "/api/vx/kube/clusters", 200, R"({"success":true,"data":[]})");
  ASSERT_TRUE(cmdKube(t.ctx, {"ls"}));
  // The notice goes to standard error, so a script reading standard output gets nothing.
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(), "no clusters have been shared with you\n");

  testing::TestContext j;
  // The answer has no "data" key at all, which counts as an empty list and still prints a valid
  // JSON document.
  j.http->on("GET", "/api/vx/kube/clusters", 200, R"({"success":true})");
  ASSERT_TRUE(cmdKube(j.ctx, {"-o", "json"}));
  EXPECT_EQ(j.out.str(), "[]\n");
}

TEST(CmdKube, JsonHasEveryKeyAndNamesAreCleaned) {
  testing::TestContext t;
  t.http->on("GET", "/api/vx/kube/clusters", 200,
             R"({"data":[{"id":"c1","name":"a\u001b]0;x\u0007b"}]})");
  ASSERT_TRUE(cmdKube(t.ctx, {"-o", "json"}));
  // The record sent only an id and a name, so these keys show that absent fields are written as
  // empty values.
  EXPECT_NE(t.out.str().find(R"("maintenance_note": "")"), std::string::npos) << t.out.str();
  EXPECT_NE(t.out.str().find(R"("namespaces": [])"), std::string::npos) << t.out.str();

  testing::TestContext n;
  n.http->on("GET", "/api/vx/kube/clusters", 200,
             R"({"data":[{"id":"c1","name":"a\u001b]0;x\u0007b"}]})");
  ASSERT_TRUE(cmdKube(n.ctx, {"-o", "name"}));
  // The ESC and BEL characters are dropped while the printable rest of the sequence stays, which
  // turns the name into "a]0;xb".
  EXPECT_EQ(n.out.str(), "a]0;xb\n");
}

}  // namespace
}  // namespace vx::kube
