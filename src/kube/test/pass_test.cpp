/*
 * Checks how a short-lived cluster pass is fetched, cached on disk and printed as the credential
 * JSON that kubectl reads. The command tests run cmdKubeToken against a fake HTTP service, a
 * temporary configuration directory and a fixed clock, then look at its output, its error stream
 * and the cache file. A cached pass is used while it has enough life left; otherwise a new one is
 * requested and replaces it. The local SHA-256 and the expiry formatting are tested on their own,
 * without a context.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "kube/internal.h"
#include "kube/sha256.h"
#include "platform/platform.h"
#include "service/testing/fake_http.h"
#include "service/testing/temp_dir.h"

namespace vx::kube {
namespace {

// Expiry times in the tests are offsets from this instant in milliseconds, so limits can be hit
// exactly.
constexpr long long kNowMillis = 1'800'000'000'000;

// gtest builds a new fixture for each test, but contexts made within one test share its directory,
// and so its cache files.
struct PassTest : ::testing::Test {
  // A context whose configuration directory is private and whose clock is fixed.
  void prepare(testing::TestContext& t) {
    t.env.set("VX_CONFIG_DIR", dir);
    t.ctx.now = [] { return TimePoint(std::chrono::milliseconds(kNowMillis)); };
  }
  // Call prepare first: the path depends on the configuration directory set there. A failed
  // assertion here leaves only this helper, not the calling test.
  void cache(testing::TestContext& t, std::string_view id, std::string_view text) {
    ASSERT_TRUE(platform::savePrivateFile(kubePassPath(t.env, id), text));
  }
  // The doubled braces are literal ones for fmt. The token goes in unescaped, so it must hold no
  // quotes or backslashes.
  static std::string answer(std::string_view token, long long expires) {
    return fmt::format(R"({{"success":true,"data":{{"token":"{}","expiresAt":{}}}}})", token,
                       expires);
  }
  testing::TempDir tmp;
  // Must stay declared after tmp, whose path it reads: members are initialised in order of
  // declaration.
  std::string dir = tmp.path.string();
};

// SHA-256 padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block (55
// + 1 + 8 = 64) while 56 need a second; 119 and 120 are the same edge one block later.
TEST(Sha256, MatchesOpenSSLAcrossBlockBoundaries) {
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
    std::string data(n, 'x');
    // Varying bytes reveal a wrong byte or word order that a run of equal bytes could hide.
    for (size_t i = 0; i < n; ++i) data[i] = char(i * 7 + 3);
    auto mine = sha256(data);
    EXPECT_EQ(hexEncode(std::string_view(reinterpret_cast<const char*>(mine.data()), mine.size())),
              *crypto::sha256Hex(data))
        << n;
  }
}

// Milliseconds are rounded down, not towards zero: -1 becomes the last second of 1969. Times
// outside years 1 to 9999 are held at the nearest end, so even the extreme integers give a
// well-formed date.
TEST(ExecCredential, ExpiryIsUTCSecondsWithMillisecondsCutAndFourDigitYears) {
  struct Case {
    long long millis;
    std::string want;
  } cases[] = {
      {1'700'000'000'999, "2023-11-14T22:13:20Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      // Four digits of year at the edges, whatever the service sends.
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, "9999-12-31T23:59:59Z"},  // year 10000
      {std::numeric_limits<long long>::max(), "9999-12-31T23:59:59Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00Z"},
      {-62'135'596'800'001, "0001-01-01T00:00:00Z"},  // year 0
      {std::numeric_limits<long long>::min(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execCredential({"t", c.millis}),
              R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",)"
              R"("status":{"token":"t","expirationTimestamp":")" +
                  c.want + R"("}})");
  }
}

// More than 60 seconds must remain: 61,000 ms keeps the old pass, exactly 60,000 ms does not. An
// empty token or cut-off JSON counts as no cache at all.
TEST_F(PassTest, CachedPassIsUsedUntilAMinuteBeforeItExpires) {
  struct Case {
    std::string cached;
    bool fresh;
  } cases[] = {
      {R"({"token":"old","expiresAt":)" + std::to_string(kNowMillis + 61'000) + "}", false},
      {R"({"token":"old","expiresAt":)" + std::to_string(kNowMillis + 60'000) + "}", true},
      {R"({"token":"old","expiresAt":)" + std::to_string(kNowMillis - 1) + "}", true},
      {R"({"token":"","expiresAt":)" + std::to_string(kNowMillis + 600'000) + "}", true},
      {R"({"token":"old",)", true},
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    prepare(t);
    cache(t, "c1", c.cached);
    // The service gets an answer only where a request is expected; the other case must be met from
    // the file.
    if (c.fresh)
      t.http->on("POST", "/api/vx/kube/clusters/c1/pass", 200,
                 answer("new", kNowMillis + 3'600'000));
    ASSERT_TRUE(cmdKubeToken(t.ctx, "c1"));
    EXPECT_NE(t.out.str().find(c.fresh ? R"("token":"new")" : R"("token":"old")"),
              std::string::npos)
        << c.cached;
    // Even the unreadable cache file is replaced without a warning.
    EXPECT_EQ(t.err.str(), "");
    if (c.fresh) {
      // The fresh pass replaced the cache file, compact and without a line feed.
      auto text = platform::readFile(kubePassPath(t.env, "c1"));
      ASSERT_TRUE(text);
      EXPECT_EQ(*text,
                R"({"token":"new","expiresAt":)" + std::to_string(kNowMillis + 3'600'000) + "}");
    }
  }
}

TEST_F(PassTest, CacheFileBelongsToOneTokenAndApiBase) {
  testing::TestContext t;
  prepare(t);
  std::string first = kubePassPath(t.env, "c1");
  t.env.set("VX_SERVICE_TOKEN", "other");
  EXPECT_NE(kubePassPath(t.env, "c1"), first);
  // Going back to the first token gives the first path again, so the name depends on the settings
  // alone and a later run finds the same file.
  t.env.set("VX_SERVICE_TOKEN", "tok");
  EXPECT_EQ(kubePassPath(t.env, "c1"), first);
  t.env.set("VX_API_URL", "https://api2.test");
  EXPECT_NE(kubePassPath(t.env, "c1"), first);
  EXPECT_NE(kubePassPath(t.env, "c2"), kubePassPath(t.env, "c1"));
  std::string name = first.substr(first.find_last_of('/') + 1);
  // 32 characters of name and 5 of ".json".
  EXPECT_EQ(name.size(), 32u + 5u);
  EXPECT_TRUE(name.ends_with(".json"));
}

TEST_F(PassTest, NewCacheFileIsPrivateAndExistingOneKeepsItsBits) {
  testing::TestContext t;
  prepare(t);
  // With 30 seconds to live the pass is written to the cache but is already too near its end to be
  // reused.
  t.http->on("POST", "/api/vx/kube/clusters/c1/pass", 200, answer("p", kNowMillis + 30'000));
  ASSERT_TRUE(cmdKubeToken(t.ctx, "c1"));
  std::string path = kubePassPath(t.env, "c1");
  EXPECT_EQ(*platform::fileMode(path), 0600u);
  EXPECT_EQ(*platform::fileMode(kubePassDir(t.env)), 0700u);
  // A mode that differs from the default shows whether the rewrite keeps the file's bits or resets
  // them to 0600.
  ASSERT_TRUE(platform::setFileMode(path, 0640));
  // The pass lives only 30 s, so the next call asks again and rewrites the file.
  t.http->on("POST", "/api/vx/kube/clusters/c1/pass", 200, answer("q", kNowMillis + 30'000));
  ASSERT_TRUE(cmdKubeToken(t.ctx, "c1"));
  EXPECT_EQ(*platform::fileMode(path), 0640u);
}

// The slash and the space are percent-encoded, so an id cannot add segments to the request path.
TEST_F(PassTest, ClusterIdIsOnePathSegment) {
  testing::TestContext t;
  prepare(t);
  t.http->on("POST", "/api/vx/kube/clusters/a%2Fb%20c/pass", 200,
             answer("p", kNowMillis + 600'000));
  ASSERT_TRUE(cmdKubeToken(t.ctx, "a/b c"));
}

TEST_F(PassTest, ServiceErrorsAndUnwritableCache) {
  {
    testing::TestContext t;
    prepare(t);
    t.http->on("POST", "/api/vx/kube/clusters/c1/pass", 401, R"({"success":false,"message":"no"})");
    auto r = cmdKubeToken(t.ctx, "c1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not signed in - run `vx login`");
    // Nothing may reach standard output on failure, where kubectl expects a credential.
    EXPECT_EQ(t.out.str(), "");
  }
  {
    testing::TestContext t;
    prepare(t);
    // An empty token counts as none, and the directory named next is never created, so no saved
    // login can stand in for it.
    t.env.set("VX_SERVICE_TOKEN", "");
    t.env.set("VX_CONFIG_DIR", dir + "/empty");
    auto r = cmdKubeToken(t.ctx, "c1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not logged in - run `vx login`");
  }
  {
    // A cache directory that cannot be made (a file holds its name): the
    // credential still goes out.
    testing::TestContext t;
    prepare(t);
    ASSERT_TRUE(platform::makeDirs(dir + "/ro", 0700));
    ASSERT_TRUE(platform::writeFile(dir + "/ro/kube", "", 0600));
    // Replaces the directory that prepare set; the fixed clock stays.
    t.env.set("VX_CONFIG_DIR", dir + "/ro");
    t.http->on("POST", "/api/vx/kube/clusters/c1/pass", 200, answer("p", kNowMillis + 600'000));
    ASSERT_TRUE(cmdKubeToken(t.ctx, "c1"));
    EXPECT_TRUE(t.out.str().starts_with(R"({"apiVersion")"));
    // The warning goes to the error stream, which keeps the JSON on standard output readable.
    EXPECT_TRUE(t.err.str().starts_with("vx: could not cache the cluster pass: ")) << t.err.str();
  }
}

}  // namespace
}  // namespace vx::kube
