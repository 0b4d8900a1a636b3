/*
 * Checks the parts a cluster doctor's report is built from: the server address read out of a
 * kubeconfig, the wording of dial errors, the report's line layout, the filter on group names, the
 * HTTP client and the kubeconfig path. Each test calls one function directly and compares the
 * exact text or settings that come back. Where a client is needed, the context's factory is
 * replaced by one that records what it was asked for and hands back a fake. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "kube/doctor.h"
#include "kube/kubeconfig.h"
#include "service/testing/fake_http.h"

namespace vx::kube {
namespace {

TEST(KubeconfigServer, OnlyTheFirstMainEntryCounts) {
  struct Case {
    const char* name;
    const char* text;
    // An empty string stands for no usable server, whatever the cause; broken YAML gives the same
    // result as a missing entry.
    const char* want;
  } cases[] = {
      {"main entry", "clusters:\n- name: vxks-gpu\n  cluster:\n    server: https://a\n",
       "https://a"},
      {"direct twin is not the main entry",
       "clusters:\n- name: vxks-gpu.direct\n  cluster: {server: https://d}\n", ""},
      {"first of two decides, even without a server",
       "clusters:\n- name: vxks-gpu\n  cluster: {}\n- name: vxks-gpu\n  cluster: {server: "
       "https://b}\n",
       ""},
      {"through an alias", "x: &c {name: vxks-gpu, cluster: {server: https://c}}\nclusters: [*c]\n",
       "https://c"},
      {"items that are not mappings are passed over",
       "clusters:\n- plain\n- name: vxks-gpu\n  cluster: {server: https://e}\n", "https://e"},
      {"cluster is not a mapping", "clusters:\n- name: vxks-gpu\n  cluster: [server]\n", ""},
      {"server is not text", "clusters:\n- name: vxks-gpu\n  cluster: {server: {a: 1}}\n", ""},
      {"clusters is not a list", "clusters: {vxks-gpu: {server: https://f}}\n", ""},
      {"names compare exactly", "clusters:\n- name: VXKS-gpu\n  cluster: {server: https://g}\n",
       ""},
      {"not YAML", "clusters: [\n", ""},
      {"two documents", "clusters: []\n---\na: 1\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kubeconfigServer(c.text, "gpu"), c.want) << c.name;
  }
}

TEST(KubeDoctorWords, DialErrorsByKindThroughWrapping) {
  auto wrapped = [](ErrorKind kind) {
    // Wrapping changes the message but must keep the kind, since the kind alone picks the wording;
    // plain and notFound share the general one.
    return wrapf(Error("inner", kind), "post \"https://x\": {}", "inner");
  };
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {wrapped(ErrorKind::nameLookup), "the name does not resolve"},
      {wrapped(ErrorKind::certificate),
       "it does not present the certificate registered for this cluster"},
      {wrapped(ErrorKind::deadline), "no answer - check your VPN or network"},
      {wrapped(ErrorKind::plain), "cannot connect - check your VPN or network"},
      {wrapped(ErrorKind::notFound), "cannot connect - check your VPN or network"},
      {Error("timed out", ErrorKind::deadline), "no answer - check your VPN or network"},
  };
  for (const auto& c : cases) EXPECT_EQ(explainDialError(c.err), c.want) << c.err.message();
}

// The verdict is padded to 6 columns and the name to 13, so "path" gets nine spaces and
// "permissions" two. An empty detail leaves the padding in place.
TEST(KubeDoctorWords, ReportLinesLineUp) {
  EXPECT_EQ(reportLine(true, "permissions", "list pods: yes"),
            "ok    permissions  list pods: yes\n");
  EXPECT_EQ(reportLine(false, "path", "x"), "FAIL  path         x\n");
  EXPECT_EQ(reportLine(false, "kubeconfig", ""), "FAIL  kubeconfig   \n");
}

// Groups starting with "vxks:" or "vx:vxks:" stay, in their order and matched by case. The escape
// byte is dropped from the last one, so it cannot colour a terminal, while the printable "[31m"
// remains.
TEST(KubeDoctorWords, OnlyOrvantaGroupsAreKept) {
  EXPECT_EQ(orvantaGroups({"system:authenticated", "vxks:c1:edit", "vx:vxks:admin", "VXKS:x",
                           "xvxks:y", "vxks:\x1b[31mred"}),
            (std::vector<std::string>{"vxks:c1:edit", "vx:vxks:admin", "vxks:[31mred"}));
  EXPECT_TRUE(orvantaGroups({}).empty());
}

// The probes' client comes from the context's factory, with the route's CA
// and the doctor's own limits; a factory that fails is put in the doctor's words.
TEST(KubeDoctorClient, MadeByTheContextWithTheRoutesSettings) {
  testing::TestContext t;
  std::vector<net::ClientSettings> asked;
  auto probe = std::make_shared<testing::FakeHttp>();
  t.ctx.clientFactory = [&](const Env&, const net::ClientSettings& s) -> Result<HttpClientPtr> {
    asked.push_back(s);
    if (s.caPEM == "bad") return failf("no certificate in the text");
    return probe;
  };
  auto client = kubeDoctorClient(t.ctx, {"c1", "https://k8s.test", "PEM"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->http, probe);
  // Stops the test here if nothing was recorded, as the lines below index the first element.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caPEM, "PEM");
  EXPECT_EQ(asked[0].tlsFloor, net::TlsFloor::tls12);
  EXPECT_EQ(asked[0].timeout, std::chrono::milliseconds(10'000));
  EXPECT_FALSE(asked[0].followRedirects);
  EXPECT_FALSE(asked[0].systemProxy);

  // The factory's own message must not show through; the caller sees only the doctor's sentence.
  auto bad = kubeDoctorClient(t.ctx, {"c1", "https://k8s.test", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the certificate registered for this cluster cannot be read");
}

// Without KUBECONFIG the file is under the home of the context's environment.
TEST(KubeconfigPath, HomeFromTheEnvironment) {
  MapEnv env{{{"HOME", "/home/ann"}}};
  EXPECT_EQ(kubeconfigPath(env), "/home/ann/.kube/config");
  // KUBECONFIG wins although HOME is still set.
  env.set("KUBECONFIG", "/etc/k.yaml");
  EXPECT_EQ(kubeconfigPath(env), "/etc/k.yaml");
}

}  // namespace
}  // namespace vx::kube
