/*
 * Runs lookup and listing against one canned three-workspace answer from a fake HTTP service,
 * checking which names resolve, the exact error texts and how records decode.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "service/testing/fake_http.h"
#include "workspaces/workspaces.h"

namespace vx::workspaces {
namespace {

// "gpu-1" is also a prefix of "gpu-12", so an exact match has to win over the prefix search. The
// records leave out different keys, and "extra" is a key the decoder does not know.
constexpr const char* kList =
    R"({"success":true,"data":[{"name":"gpu-1","phase":"Active"},{"name":"gpu-12"},)"
    R"({"name":"cpu","label":"x","ssh_ready":true,"extra":1}]})";

TEST(ResolveWorkspace, ExactThenUniquePrefix) {
  struct Case {
    std::string typed, want, error;
  } cases[] = {
      {"gpu-1", "gpu-1", ""},
      {"gpu-12", "gpu-12", ""},
      {"c", "cpu", ""},
      {"gpu", "", R"("gpu" is ambiguous - matches 2 workspaces (try `vx ls`))"},
      {"", "", R"("" is ambiguous - matches 3 workspaces (try `vx ls`))"},
      {"GPU-1", "", R"(no workspace named "GPU-1" (try `vx ls`))"},
      {"a\nb", "", R"(no workspace named "a\nb" (try `vx ls`))"},
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    t.http->on("GET", "/api/vx/workspaces", 200, kList);
    auto w = resolveWorkspace(t.ctx, c.typed);
    // An empty `error` marks a case that must resolve.
    if (c.error.empty()) {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->Name, c.want);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.error);
    }
  }
}

TEST(FetchWorkspaces, DecodesAndRejectsWrongTypes) {
  testing::TestContext t;
  t.http->on("GET", "/api/vx/workspaces", 200, kList);
  auto list = fetchWorkspaces(t.ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[2].SSHReady);
  // Keys missing from the answer are written back as empty strings, and "extra" is dropped.
  EXPECT_EQ(encodeJSON(workspaceToJSON((*list)[2])),
            R"({"name":"cpu","label":"x","phase":"","ssh_url":"","ssh_ready":true})");

  // One record with a numeric name fails the whole fetch.
  t.http->on("GET", "/api/vx/workspaces", 200, R"({"data":[{"name":5}]})");
  EXPECT_FALSE(fetchWorkspaces(t.ctx));
}

}  // namespace
}  // namespace vx::workspaces
