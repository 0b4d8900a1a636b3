#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/version.h"
#include "platform/platform.h"
#include "service/testing/fake_http.h"
#include "service/testing/temp_dir.h"
#include "update/manifest.h"
#include "update/state.h"
#include "update/update.h"

namespace vx::update {
namespace {

using testing::TempDir;

const std::string kDigest(64, 'a');

std::string manifest(std::string_view digest, std::string_view extra = "") {
  return fmt::format(R"({{"data":{{"{}":"{}","vx-other-os":"{}"}}{}}})", vxTarget(), digest,
                     std::string(64, 'f'), extra);
}

TEST(Manifest, TargetIsThisBuild) {
  EXPECT_EQ(vxTarget(), buildOS() == "windows" ? "vx-windows-amd64.exe"
                                               : fmt::format("vx-{}-{}", buildOS(), buildArch()));
}

TEST(Manifest, Decode) {
  struct Case {
    const char* name;
    std::string body;
    std::string digest, version;  // when decoding succeeds
    size_t notes = 0;
    bool ok = true;
  } cases[] = {
      {"served", manifest(kDigest, R"(,"version":"1.2.0")"), kDigest, "1.2.0"},
      {"invalid version dropped", manifest(kDigest, R"(,"version":"v1.2.0")"), kDigest, ""},
      {"version of another type", manifest(kDigest, R"(,"version":12)"), kDigest, ""},
      {"notes", manifest(kDigest, R"(,"whatsNew":[{"since":"1.1.0","text":"x"}])"), kDigest, "", 1},
      {"upper-case digest serves nothing", manifest(std::string(64, 'A'), R"(,"version":"1.2.0")"),
       "", ""},
      {"short digest serves nothing", manifest(std::string(63, 'a')), "", ""},
      {"no entry for this build", R"({"data":{"vx-plan9-mips":")" + kDigest + R"("}})", "", ""},
      {"text after the first value", manifest(kDigest) + " trailing {", kDigest, ""},
      {"no data", R"({"version":"1.2.0"})", "", "", 0, false},
      {"data not an object", R"({"data":[]})", "", "", 0, false},
      {"a digest that is not text", R"({"data":{"x":1}})", "", "", 0, false},
      {"not an object", "[1]", "", "", 0, false},
      {"cut short", manifest(kDigest).substr(0, 40), "", "", 0, false},
      {"empty", "", "", "", 0, false},
  };
  for (const auto& c : cases) {
    auto got = decodeManifest(c.body);
    ASSERT_EQ(bool(got), c.ok) << c.name << (got ? "" : ": " + got.error().message());
    if (!got) continue;
    EXPECT_EQ(got->digest, c.digest) << c.name;
    EXPECT_EQ(got->version, c.version) << c.name;
    EXPECT_EQ(got->notes.size(), c.notes) << c.name;
  }
}

TEST(Manifest, WhatsNewDecodesOnlyAsAListOfNotes) {
  struct Case {
    const char* raw;
    size_t notes;
  } cases[] = {
      {R"([{"since":"1.1.0","text":"a"},{"since":"1.2.0"}])", 2},
      {R"([])", 0},
      {R"(null)", 0},
      {R"({"since":"1.1.0","text":"a"})", 0},
      {R"([{"since":"1.1.0","text":"a"},"b"])", 0},
      {R"([{"since":110,"text":"a"}])", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWhatsNew(json::parse(c.raw)).size(), c.notes) << c.raw;
  }
}

TEST(Manifest, UnseenNotes) {
  std::vector<whatsNewItem> notes = {
      {"1.0.0", "old"},  {"1.1.0", "eleven"}, {"1.2.0", "twelve\tand\nmore"},
      {"1.3.0", "next"}, {"next", "someday"}, {"1.1.5", "  \t "},
      {"1.1.9", ""},
  };
  auto since = [](const std::vector<whatsNewItem>& got) {
    std::string s;
    for (const auto& n : got) s += n.Since + "=" + n.Text + ";";
    return s;
  };
  struct Case {
    const char *seen, *latest, *want;
  } cases[] = {
      {"1.0.0", "1.2.0", "1.1.0=eleven;1.2.0=twelve and more;"},
      {"", "1.2.0", "1.0.0=old;1.1.0=eleven;1.2.0=twelve and more;"},
      {"garbage", "1.1.0", "1.0.0=old;1.1.0=eleven;"},
      {"1.2.0", "1.2.0", ""},
      {"1.0.0", "", ""},
      {"1.0.0", "1.2", ""},
      {"1.02.0", "1.10.0", "1.3.0=next;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(since(unseenNotes(notes, c.seen, c.latest)), c.want)
        << "seen " << c.seen << ", latest " << c.latest;
  }
}

TEST(Manifest, FetchAsksWithoutCredentialsWithinItsDeadline) {
  testing::TestContext t;
  t.http->on("GET", "/vx/manifest.json", 200, manifest(kDigest, R"(,"version":"1.2.0")"));
  auto got = fetchServed(t.ctx.http(), "https://api.test", std::chrono::seconds(2));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->digest, kDigest);
  ASSERT_EQ(t.http->seen.size(), 1u);
  const auto& req = t.http->seen[0];
  EXPECT_EQ(req.url, "https://api.test/vx/manifest.json");
  EXPECT_TRUE(req.headers.empty());
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(req.maxBody, kMaxManifestBytes);

  t.http->on("GET", "/vx/manifest.json", 503, "busy");
  got = fetchServed(t.ctx.http(), "https://api.test", std::chrono::seconds(2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "manifest.json returned HTTP 503");
}

// --- the daily check ---

TEST(Notice, Wording) {
  EXPECT_EQ(updateNotice("999.0.0"),
            fmt::format("vx: version 999.0.0 is available (you have {}). Run `vx update`.",
                        currentVersion()));
  for (std::string_view v : {std::string_view(currentVersion()), std::string_view(""),
                             std::string_view("0.0.1"), std::string_view("2.0")}) {
    EXPECT_EQ(updateNotice(v), "vx: an update is available. Run `vx update`.") << v;
  }
}

// The context's executable: a file of the test's own, so that the check
// touches nothing beside the test binary.
std::string giveExecutable(testing::TestContext& t, const TempDir& dir) {
  std::string exe = dir.file("vx", "this build");
  t.ctx.executablePath = [exe]() -> Result<std::string> { return exe; };
  return exe;
}

// The build an update kept goes on the next run, even with the check switched
// off; it is found beside the executable the context names.
TEST(Notice, RemovesThePreviousBuildBesideTheExecutable) {
  TempDir dir;
  testing::TestContext t;
  t.env.set("VX_CONFIG_DIR", dir.path.string());
  t.env.set("VX_NO_UPDATE_CHECK", "1");
  std::string old = dir.file("vx.old", "previous build");
  noticeUpdate(t.ctx);  // no executable known: nothing to look beside
  EXPECT_TRUE(platform::fileExists(old));
  std::string exe = giveExecutable(t, dir);
  noticeUpdate(t.ctx);
  EXPECT_FALSE(platform::fileExists(old));
  EXPECT_TRUE(platform::fileExists(exe));
  EXPECT_EQ(t.err.str(), "");
}

// The daily check as a terminal's command runs it, on a fixed clock, with a
// configuration directory and an executable of its own.
struct NoticeCheck : ::testing::Test {
  TempDir dir;
  testing::TestContext t;
  TimePoint now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + std::chrono::hours(9);
  void SetUp() override {
    t.env.set("VX_CONFIG_DIR", dir.path.string());
    giveExecutable(t, dir);
    t.ctx.stderrIsTerminal = true;
    t.ctx.now = [this] { return now; };
  }
};

// One scripted day after another: which runs ask for the manifest, what they
// leave in update.json and whether the notice appears.
TEST_F(NoticeCheck, ChecksOnceADayPerAPIBaseAndNoticesWhilePending) {
  using namespace std::chrono;
  t.env.set("NO_COLOR", "1");
  auto self = selfHash(t.ctx);
  ASSERT_TRUE(self);
  const std::string other(64, '0');
  const std::string newer = updateNotice("999.0.0") + "\n", generic = updateNotice("") + "\n";

  struct Step {
    const char* name;
    Duration later;
    const char* api;
    int status;        // the manifest's answer; 0: no request expected
    std::string body;  // its body
    std::string err;   // what standard error shows
  } steps[] = {
      {"first run checks", 0s, "https://api.test", 200, manifest(other, R"(,"version":"999.0.0")"),
       newer},
      {"within the day: no request, still pending", 23h, "https://api.test", 0, "", newer},
      {"another API base checks at once", 1min, "https://other.test", 200, manifest(*self), ""},
      {"back to the first base checks again", 1min, "https://api.test", 503, "", ""},
      {"a failed check is not repeated that day", 23h, "https://api.test", 0, "", ""},
      {"a day later it is", 2h, "https://api.test", 200, manifest(other), generic},
  };
  for (const auto& s : steps) {
    now += s.later;
    t.env.set("VX_API_URL", s.api);
    if (s.status != 0) t.http->on("GET", "/vx/manifest.json", s.status, s.body);
    t.err.str("");
    size_t asked = t.http->seen.size();
    noticeUpdate(t.ctx);
    EXPECT_EQ(t.http->seen.size() - asked, s.status != 0 ? 1u : 0u) << s.name;
    EXPECT_EQ(t.err.str(), s.err) << s.name;
    updateState st = loadUpdateState(t.env);
    EXPECT_EQ(st.API, s.api) << s.name;
    if (s.status != 0) {
      EXPECT_EQ(st.Checked, now) << s.name;
    }
  }
}

TEST_F(NoticeCheck, StateEdgeCases) {
  using namespace std::chrono;
  t.env.set("NO_COLOR", "1");
  auto self = selfHash(t.ctx);
  ASSERT_TRUE(self);
  const std::string other(64, '0');

  // Replaced since the last check (the running build is the served one now):
  // no notice, and the new digest is remembered.
  saveUpdateState(t.env, {now - 1h, "https://api.test", other, *self, "999.0.0", "1.0.0"});
  noticeUpdate(t.ctx);
  EXPECT_EQ(t.err.str(), "");
  updateState st = loadUpdateState(t.env);
  EXPECT_EQ(st.Current, *self);
  EXPECT_EQ(st.SeenNotes, "1.0.0");

  // A check time in the future is not due.
  saveUpdateState(t.env, {now + 100h, "https://api.test", "", "", "", ""});
  noticeUpdate(t.ctx);
  EXPECT_EQ(loadUpdateState(t.env).Checked, now + 100h);

  // Switched off, or standard error not a terminal: no request, no notice,
  // the state untouched.
  saveUpdateState(t.env, {now - 1h, "https://api.test", *self, other, "", ""});
  std::string before = encodeUpdateState(loadUpdateState(t.env));
  t.env.set("VX_API_URL", "https://changed.test");
  t.env.set("VX_NO_UPDATE_CHECK", "1");
  noticeUpdate(t.ctx);
  t.env.set("VX_NO_UPDATE_CHECK", "");
  t.ctx.stderrIsTerminal = false;
  noticeUpdate(t.ctx);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(encodeUpdateState(loadUpdateState(t.env)), before);

  // A due check carries the notes already seen and drops the old digests.
  t.ctx.stderrIsTerminal = true;
  saveUpdateState(t.env, {now - 25h, "https://api.test", *self, other, "2.0.0", "1.1.0"});
  t.env.set("VX_API_URL", "https://api.test");
  t.http->on("GET", "/vx/manifest.json", 200, R"({"data":{}})");
  noticeUpdate(t.ctx);
  st = loadUpdateState(t.env);
  EXPECT_EQ(encodeUpdateState(st).substr(encodeUpdateState(st).find(",\"api\"")),
            R"(,"api":"https://api.test","current":"","latest":"","seen_notes":"1.1.0"})");
  EXPECT_EQ(t.err.str(), "");
}

// update.json as found on disk: the zero time (what vx writes for an unset
// time) and other times before 1678 must not make the check never due again.
TEST_F(NoticeCheck, CheckedTimesAtTheEdgesOfTheClock) {
  using namespace std::chrono;
  t.env.set("VX_API_URL", "https://api.test");
  struct Case {
    const char* checked;
    bool due;
  } cases[] = {
      {"0001-01-01T00:00:00Z", true},
      {"1600-06-01T12:00:00+01:00", true},
      {"1677-09-21T00:12:43Z", true},  // the first second past the clock's low end
      {"2025-03-06T08:59:59Z", true},
      {"2025-03-06T09:00:01Z", false},
      {"2025-03-08T09:00:00Z", false},
      {"9999-12-31T23:59:59Z", false},  // in the future: not before 24 hours after it
  };
  for (const auto& c : cases) {
    std::ofstream(updateStatePath(t.env)) << fmt::format(
        R"({{"checked":"{}","api":"https://api.test","current":"","latest":""}})", c.checked);
    if (c.due) t.http->on("GET", "/vx/manifest.json", 200, R"({"data":{}})");
    size_t asked = t.http->seen.size();
    noticeUpdate(t.ctx);
    EXPECT_EQ(t.http->seen.size() - asked, c.due ? 1u : 0u) << c.checked;
    if (c.due) {
      EXPECT_EQ(loadUpdateState(t.env).Checked, now) << c.checked;
    }
  }
}

}  // namespace
}  // namespace vx::update
