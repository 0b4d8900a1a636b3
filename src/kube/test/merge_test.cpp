// The merge against golden files: test/merge/<case>/input.yaml merged with the
// cluster of cluster.json (or the default one) must give expected.yaml byte
// for byte, keeping every line of the input outside the cluster's entries, or
// fail with the text of error.txt. The end-to-end tests have kubectl read
// every expected.yaml. VX_UPDATE_GOLDEN=1 writes the
// expected files from what the merge produces, for review.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "kube/kubeconfig.h"
#include "kube/test/surviving_lines.h"
#include "platform/platform.h"
#include "service/testing/temp_dir.h"

namespace vx::kube {
namespace {

namespace fs = std::filesystem;

kubeCluster defaultCluster() {
  kubeCluster c;
  c.ID = "c-1";
  c.Name = "gpu";
  c.APIURL = "https://api.gpu.test:6443";
  c.CACert = "-----BEGIN CERTIFICATE-----\nGPU\n-----END CERTIFICATE-----\n";
  return c;
}

std::string readOr(const fs::path& p, std::string fallback) {
  auto text = platform::readFile(p.string());
  return text ? *text : fallback;
}

// Whether every line of `old` outside the cluster's entries is in `merged`, in order.
::testing::AssertionResult linesSurvive(std::string_view old, std::string_view merged) {
  if (auto lost = check::lostLine(old, merged)) {
    return ::testing::AssertionFailure() << "lost line: " << *lost;
  }
  return ::testing::AssertionSuccess();
}

TEST(MergeKubeconfig, GoldenFiles) {
  fs::path root = fs::path(KUBE_TEST_DIR) / "merge";
  std::vector<fs::path> cases;
  for (const auto& d : fs::directory_iterator(root)) cases.push_back(d.path());
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty());
  bool update = std::getenv("VX_UPDATE_GOLDEN") != nullptr;
  for (const auto& dir : cases) {
    SCOPED_TRACE(dir.filename().string());
    std::string input = readOr(dir / "input.yaml", "");
    kubeCluster cluster = defaultCluster();
    if (auto spec = platform::readFile((dir / "cluster.json").string())) {
      auto v = parseJSON(*spec);
      ASSERT_TRUE(v);
      auto c = clusterFromJSON(*v);
      ASSERT_TRUE(c);
      cluster = *c;
    }
    auto merged = mergeKubeconfig(input, cluster);
    if (fs::exists(dir / "error.txt")) {
      ASSERT_FALSE(merged) << *merged;
      EXPECT_EQ(merged.error().message(), trimSpace(readOr(dir / "error.txt", "")));
      continue;
    }
    if (fs::exists(dir / "error-prefix.txt")) {
      ASSERT_FALSE(merged) << *merged;
      EXPECT_TRUE(
          merged.error().message().starts_with(trimSpace(readOr(dir / "error-prefix.txt", ""))))
          << merged.error().message();
      continue;
    }
    ASSERT_TRUE(merged) << merged.error().message();
    if (update) {
      ASSERT_TRUE(platform::writeFile((dir / "expected.yaml").string(), *merged, 0644));
    }
    EXPECT_EQ(*merged, readOr(dir / "expected.yaml", "<no expected.yaml>"));
    // Outside the cluster's own entries nothing is lost, moved or reworded.
    if (input.find("vxks-") == std::string::npos) {
      EXPECT_TRUE(linesSurvive(input, *merged));
    }
    // A second merge changes nothing: the file is already in the writer's layout.
    auto again = mergeKubeconfig(*merged, cluster);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *merged);
  }
}

TEST(KubeconfigNamespace, FirstContextOfTheName) {
  const char* text =
      "contexts:\n"
      "- name: a\n"
      "  context: {namespace: one}\n"
      "- name: a\n"
      "  context: {namespace: two}\n"
      "- name: b\n"
      "  context: {cluster: x}\n";
  EXPECT_EQ(kubeconfigNamespace(text, "a"), "one");
  EXPECT_EQ(kubeconfigNamespace(text, "b"), "");
  EXPECT_EQ(kubeconfigNamespace(text, "c"), "");
  EXPECT_EQ(kubeconfigNamespace("[", "a"), "");
}

TEST(VerifyMerge, RefusesChangesOutsideTheClusterEntries) {
  kubeCluster c = defaultCluster();
  const std::string good =
      "clusters:\n- name: vxks-gpu\n  cluster: {server: x}\n"
      "users:\n- name: vxks-gpu\n  user: {}\n"
      "contexts:\n- name: vxks-gpu\n  context: {}\n"
      "current-context: vxks-gpu\n";
  struct Case {
    std::string old, merged;
    bool ok;
  } cases[] = {
      {"", good, true},
      {"prefs: 1\n", good + "prefs: 1\n", true},
      {"prefs: 1\n", good + "prefs: 2\n", false},
      {"prefs: 1\n", good, false},
      {"", good + "kind: Config\n", true},  // keys only the new text has are not compared
      {"", "clusters: []\n" + good.substr(good.find("users")), false},
      {"clusters:\n- name: other\n", good, false},
      {"", good.substr(0, good.find("current")) + "current-context: other\n", false},
      {"", "[", false},
  };
  for (const auto& k : cases) {
    auto r = verifyMerge(k.old, k.merged, c);
    EXPECT_EQ(bool(r), k.ok) << k.old << "---\n" << k.merged;
    if (!r) {
      EXPECT_EQ(r.error().message(), kUnsafeEdit);
    }
  }
  auto bad = verifyMerge("a: [", good, c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("it is not valid YAML: ")) << bad.error().message();
}

}  // namespace
}  // namespace vx::kube

namespace vx::kube {
namespace {

// A mapping of 40,000 keys (about 1 MB): reading and checking the file once
// took time that grew with the square of the keys (10,000 keys: 10 s, 40,000:
// over two minutes); it now takes a fraction of a second.
TEST(MergeKubeconfig, LargeMappingsMergeInLinearWork) {
  std::string text = "apiVersion: v1\npreferences:\n";
  for (int i = 0; i < 40'000; ++i) text += fmt::format("  key{}: value{}\n", i, i);
  auto merged = mergeKubeconfig(text, defaultCluster());
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(merged->starts_with(text));
}

TEST(MergeKubeconfig, RefusesTextsOver64MiB) {
  const std::string over = "a: " + std::string((size_t(64) << 20) - 3, 'x') + "\n";
  ASSERT_EQ(over.size(), (size_t(64) << 20) + 1);
  auto merged = mergeKubeconfig(over, defaultCluster());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "it is larger than 64 MiB");
  auto verified = verifyMerge(over, "current-context: vxks-gpu\n", defaultCluster());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "it is larger than 64 MiB");
}

namespace fs = std::filesystem;

// The file is read no further than one byte past the limit.
TEST(ReadKubeconfig, StopsOneBytePastTheLimit) {
  testing::TempDir dir;
  const std::string path = dir / "config";
  for (size_t size : {size_t(10), (size_t(64) << 20) + 100'000}) {
    ASSERT_TRUE(platform::writeFile(path, "x", 0600));
    fs::resize_file(path, size);  // sparse: quick to make
    auto text = readKubeconfig(path);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->size(), std::min(size, (size_t(64) << 20) + 1));
  }
  EXPECT_TRUE(readKubeconfig(dir / "missing").error().is(ErrorKind::notFound));
}

}  // namespace
}  // namespace vx::kube
